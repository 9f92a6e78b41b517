#include "ui/jobs_folder.h"

#include <algorithm>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"

namespace host::ui {

namespace fs = std::filesystem;

namespace {

// Whether path is root or lies below it (both canonical).
bool below(const fs::path& path, const fs::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A trailing separator gives an empty last element.
        if (r->empty() && std::next(r) == root.end()) return true;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

failure refused(const std::string& name, const std::string& why) {
    return failure(trf("%1%: %2%", name, why), exit_usage);
}

}  // namespace

jobs_folder::jobs_folder(const std::string& dir) {
    std::error_code ec;
    root_ = fs::canonical(utf8_path(dir), ec);
    if (ec || !fs::is_directory(root_, ec))
        throw failure(trf("--jobs-dir %1%: not a folder", dir), exit_usage);
    held_ = platform::folder_handle::open(path_utf8(root_));
    if (!held_) throw failure(trf("--jobs-dir %1%: not a folder", dir), exit_usage);
}

resolved_path jobs_folder::resolve(const std::string& name) const {
    if (name.empty() || name.find('\0') != std::string::npos)
        throw refused(name, tr("a file name is needed"));
    const fs::path given = utf8_path(name);
    for (const fs::path& part : given)
        if (part == "..") throw refused(name, tr("\"..\" is not allowed: name a file inside the jobs folder"));
    const fs::path full = given.is_absolute() ? given : root_ / given;
    const fs::path file_name = full.filename();
    if (file_name.empty() || file_name == ".") throw refused(name, tr("a file name is needed"));
    std::error_code ec;
    // The folder with its links followed must still be the jobs folder or
    // one below it.
    const fs::path folder = fs::canonical(full.parent_path(), ec);
    if (ec) throw refused(name, trf("its folder cannot be used: %1%", error_code_text(ec)));
    if (!below(folder, root_)) throw refused(name, trf("only files inside %1% can be written", path_utf8(root_)));
    const fs::path target = folder / file_name;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (fs::is_symlink(status)) throw refused(name, tr("a symbolic link is not written through"));
    if (fs::exists(status) && !fs::is_regular_file(status)) throw refused(name, tr("not a regular file"));
    // The folder as it was checked, opened below the held one: it fails
    // when a folder on the way became a link since.
    auto held = held_->open_below(path_utf8(folder.lexically_relative(root_)));
    if (!held) throw refused(name, trf("its folder cannot be used: %1%", errno_text()));
    const platform::entry_kind kind = held->kind(path_utf8(file_name));
    if (kind == platform::entry_kind::link) throw refused(name, tr("a symbolic link is not written through"));
    if (kind == platform::entry_kind::other) throw refused(name, tr("not a regular file"));
    return {path_utf8(target), kind == platform::entry_kind::regular, std::move(held), path_utf8(file_name)};
}

}  // namespace host::ui
