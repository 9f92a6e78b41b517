#include "imaging/temporary_file.h"

#include <cerrno>
#include <random>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "platform/platform.h"

namespace host {

namespace fs = std::filesystem;

namespace {

// What the temporary name adds to the target's: ".", ".kalo-", 8 hex
// digits, ".part".
constexpr std::size_t temporary_name_bytes = 20;

}  // namespace

temporary_file::temporary_file(const fs::path& target, bool stream) {
    if (stream) {
        open_stream(target);
        return;
    }
    const fs::path dir = target.parent_path();
    const std::string prefix = temporary_prefix(target);
    remove_abandoned(dir, prefix);
    create(prefix, target, [&](const std::string& name) {
        path_ = dir / utf8_path(name);
        return platform::create_new_file(path_utf8(path_));
    });
}

temporary_file::temporary_file(std::shared_ptr<const platform::folder_handle> folder, const std::string& target_name)
    : folder_(std::move(folder)), target_name_(target_name) {
    const std::string prefix = temporary_prefix(target_name, folder_->longest_name());
    for (const std::string& name : abandoned(folder_->names(), prefix)) folder_->remove_if_abandoned(name);
    create(prefix, utf8_path(folder_->path_of(target_name)), [&](const std::string& name) {
        name_ = name;
        path_ = utf8_path(folder_->path_of(name));
        return folder_->create_new(name);
    });
}

// A new file by a name not taken yet, made by make.
void temporary_file::create(const std::string& prefix, const fs::path& target,
                            const std::function<std::FILE*(const std::string&)>& make) {
    std::random_device random;
    for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
        file_ = make("." + prefix + ".kalo-" + tag + ".part");
        if (!file_ && errno != EEXIST) break;
    }
    if (!file_) throw failure(trf("cannot create a file beside %1%: %2%", path_utf8(target), errno_text()));
    // Held until the file is renamed or removed: a kalo that finds it
    // unlocked knows its writer is gone.
    platform::hold_lock(file_);
}

// Of names, those a temporary file of this target has.
std::vector<std::string> temporary_file::abandoned(const std::vector<std::string>& names, const std::string& prefix) {
    const std::string head = "." + prefix + ".kalo-", tail = ".part";
    std::vector<std::string> found;
    for (const std::string& name : names) {
        if (name.size() != head.size() + 8 + tail.size() || name.compare(0, head.size(), head) != 0 ||
            name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        const std::string tag = name.substr(head.size(), 8);
        if (tag.find_first_not_of("0123456789abcdef") == std::string::npos) found.push_back(name);
    }
    return found;
}

// The temporary files of this target that an earlier kalo left behind
// when it was killed: named as this one names them, and locked by nobody.
void temporary_file::remove_abandoned(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(path_utf8(it->path().filename()));
    for (const std::string& name : abandoned(names, prefix)) platform::remove_if_abandoned(path_utf8(dir / utf8_path(name)));
}

temporary_file::temporary_file(std::FILE* open_stream)
    : path_("-"), file_(open_stream), kept_(true), stream_(true), borrowed_(true) {}

void temporary_file::open_stream(const fs::path& target) {
    path_ = target;
    stream_ = true;
    kept_ = true;
    file_ = platform::open_file(path_utf8(path_), "wb");
    if (!file_) throw failure(trf("cannot open %1% for writing: %2%", path_utf8(target), errno_text()));
}

temporary_file::~temporary_file() {
    if (file_ && !borrowed_) std::fclose(file_);
    if (!kept_ && folder_) {
        folder_->remove(name_);
    } else if (!kept_) {
        std::error_code ec;
        fs::remove(path_, ec);
    }
}

void temporary_file::commit_stream() {
    bool flushed = std::fflush(file_) == 0;
    std::string flush_error = flushed ? "" : errno_text();
    if (borrowed_) {
        file_ = nullptr;
        if (!flushed) throw failure(trf("cannot write to standard output: %1%", flush_error));
        return;
    }
    int closed = std::fclose(file_);
    file_ = nullptr;
    if (!flushed || closed != 0)
        throw failure(trf("cannot write %1%: %2%", path_utf8(path_), flushed ? errno_text() : flush_error));
}

void temporary_file::commit(const fs::path& target, bool replace) {
    if (stream_) return commit_stream();
    if (!platform::sync_file(file_)) {
        const std::string sync_error = errno_text();
        std::fclose(file_);
        file_ = nullptr;
        throw failure(trf("cannot write %1%: %2%", path_utf8(path_), sync_error));
    }
    // Renamed while still open, and so still locked, where the system
    // allows it: a kalo cleaning up can never take it for abandoned.
    if (platform::renames_open_files()) publish(target, replace);
    const int closed = std::fclose(file_);
    file_ = nullptr;
    if (closed != 0) throw failure(trf("cannot write %1%: %2%", path_utf8(kept_ ? target : path_), errno_text()));
    if (!kept_) publish(target, replace);
}

void temporary_file::publish(const fs::path& target, bool replace) {
    const platform::publish_result published = folder_ ? folder_->publish(name_, target_name_, replace)
                                                       : platform::publish_file(path_utf8(path_), path_utf8(target), replace);
    if (published.exists)
        throw failure(trf("%1% appeared while the image was made; use --force to replace it", path_utf8(target)));
    if (!published.ok)
        throw failure(trf("cannot rename %1% to %2%: %3%", path_utf8(path_), path_utf8(target), published.error));
    kept_ = true;
}

// As much of the target's name as leaves room for what the temporary name
// adds, cut where no UTF-8 sequence is split.
std::string temporary_file::temporary_prefix(const fs::path& target) {
    return temporary_prefix(path_utf8(target.filename()), platform::longest_file_name(path_utf8(target.parent_path())));
}

std::string temporary_file::temporary_prefix(std::string name, std::size_t longest) {
    const std::size_t room = longest > temporary_name_bytes ? longest - temporary_name_bytes : 0;
    if (name.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.resize(cut);
    }
    return name;
}

bool check_target(const fs::path& target, const std::string& name, bool force) {
    std::error_code ec;
    auto status = fs::status(target, ec);
    // A symbolic link that leads nowhere still holds the name.
    if (!fs::exists(status) && fs::is_symlink(fs::symlink_status(target, ec)) && !force)
        throw failure(trf("%1% already exists; use --force to replace it", name));
    bool stream = fs::is_character_file(status) || fs::is_fifo(status);
    if (fs::exists(status) && !stream) {
        if (fs::is_block_file(status)) throw failure(trf("%1% is a block device; kalo writes to no disk", name));
        if (!fs::is_regular_file(status))
            throw failure(trf("%1% exists and is not a regular file; not replacing it", name));
        if (!force) throw failure(trf("%1% already exists; use --force to replace it", name));
    }
    if (target.filename().empty()) throw failure(trf("%1% names a directory, not a file", name), exit_usage);
    const std::size_t longest = platform::longest_file_name(path_utf8(target.parent_path()));
    if (!stream && path_utf8(target.filename()).size() > longest)
        throw failure(trf("%1%: the file name is longer than %2% bytes", name, longest), exit_usage);
    return stream;
}

namespace {

// Where a name leads: made absolute, its symbolic links followed as far as
// they go (a link to a file not made yet leads to that file's name), with
// "." and ".." and the links of the folders on the way resolved.
fs::path destination(const fs::path& name) {
    std::error_code ec;
    fs::path p = fs::absolute(name, ec);
    if (ec) p = name;
    for (int hops = 0; hops < 40; ++hops) {
        if (!fs::is_symlink(fs::symlink_status(p, ec)) || ec) break;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec) break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    const fs::path resolved = fs::weakly_canonical(p, ec);
    return ec ? p.lexically_normal() : resolved;
}

}  // namespace

bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    if (fs::exists(a, ec) && fs::exists(b, ec) && fs::equivalent(a, b, ec)) return true;
    return destination(a) == destination(b);
}

}  // namespace host
