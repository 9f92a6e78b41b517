// Windows: the folder is held by its path, and every call names the file by
// that path, as the rest of kalo does there.
#include "platform/folder_handle.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace host::platform {

namespace fs = std::filesystem;

namespace {

fs::path u8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string text_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace

std::shared_ptr<folder_handle> folder_handle::open(const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(u8(path), ec)) {
        errno = ENOTDIR;
        return nullptr;
    }
    return std::shared_ptr<folder_handle>(new folder_handle(path, -1));
}

std::shared_ptr<folder_handle> folder_handle::open_below(const std::string& relative) const {
    for (const fs::path& part : u8(relative))
        if (part == "..") {
            errno = EPERM;
            return nullptr;
        }
    return open(relative.empty() ? path_ : path_of(relative));
}

folder_handle::~folder_handle() = default;

std::string folder_handle::path_of(const std::string& name) const {
    return path_.empty() || path_.back() == '\\' || path_.back() == '/' ? path_ + name : path_ + "\\" + name;
}

entry_kind folder_handle::kind(const std::string& name) const {
    std::error_code ec;
    const fs::file_status s = fs::symlink_status(u8(path_of(name)), ec);
    if (!fs::exists(s)) return entry_kind::none;
    if (fs::is_symlink(s)) return entry_kind::link;
    return fs::is_regular_file(s) ? entry_kind::regular : entry_kind::other;
}

std::FILE* folder_handle::create_new(const std::string& name) const { return create_new_file(path_of(name)); }

std::FILE* folder_handle::open_in_place(const std::string& name, bool& created) const {
    const entry_kind k = kind(name);
    if (k == entry_kind::link || k == entry_kind::other) {
        created = false;
        errno = EINVAL;
        return nullptr;
    }
    return platform::open_in_place(path_of(name), created);
}

std::FILE* folder_handle::open_read(const std::string& name) const {
    if (kind(name) != entry_kind::regular) {
        errno = EINVAL;
        return nullptr;
    }
    return open_file(path_of(name), "rb");
}

bool folder_handle::remove(const std::string& name) const {
    std::error_code ec;
    return fs::remove(u8(path_of(name)), ec);
}

bool folder_handle::remove_if_abandoned(const std::string& name) const {
    return platform::remove_if_abandoned(path_of(name));
}

publish_result folder_handle::publish(const std::string& from, const std::string& to, bool replace) const {
    return publish_file(path_of(from), path_of(to), replace);
}

std::vector<std::string> folder_handle::names() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(u8(path_), ec), end; !ec && it != end; it.increment(ec))
        found.push_back(text_of(it->path().filename()));
    return found;
}

std::size_t folder_handle::longest_name() const { return longest_file_name(path_); }

}  // namespace host::platform
