#include "platform/folder_handle.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace host::platform {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The descriptor as a stream, or null with errno set (and the descriptor
// closed).
std::FILE* stream_of(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (!file) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

// The kernel's own walk below a folder that follows no link, where it has
// one; -1 with errno ENOSYS where it has none.
int open_beneath(int folder, const std::string& relative) {
#if defined(__linux__) && defined(SYS_openat2)
    open_how how{};
    how.flags = folder_flags | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, folder, relative.c_str(), &how, sizeof how);
    return static_cast<int>(fd);
#else
    (void)folder;
    (void)relative;
    errno = ENOSYS;
    return -1;
#endif
}

// The same walk, one folder at a time, none a link.
int walk_beneath(int folder, const std::string& relative) {
    int at = dup(folder);
    std::size_t start = 0;
    while (at >= 0 && start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        const std::string part = relative.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        const int next = openat(at, part.c_str(), folder_flags | O_NOFOLLOW);
        const int saved = errno;
        close(at);
        errno = saved;
        at = next;
    }
    return at;
}

}  // namespace

std::shared_ptr<folder_handle> folder_handle::open(const std::string& path) {
    const int fd = ::open(path.c_str(), folder_flags);
    if (fd < 0) return nullptr;
    return std::shared_ptr<folder_handle>(new folder_handle(path, fd));
}

std::shared_ptr<folder_handle> folder_handle::open_below(const std::string& relative) const {
    for (std::size_t start = 0; start <= relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        if (relative.compare(start, end - start, "..") == 0) {
            errno = EPERM;
            return nullptr;
        }
        start = end + 1;
    }
    int fd = relative.empty() ? dup(descriptor_) : open_beneath(descriptor_, relative);
    if (fd < 0 && (errno == ENOSYS || errno == EPERM || errno == EAGAIN))
        fd = walk_beneath(descriptor_, relative);
    if (fd < 0) return nullptr;
    return std::shared_ptr<folder_handle>(new folder_handle(relative.empty() ? path_ : path_of(relative), fd));
}

folder_handle::~folder_handle() {
    if (descriptor_ >= 0) close(descriptor_);
}

std::string folder_handle::path_of(const std::string& name) const {
    return path_.empty() || path_.back() == '/' ? path_ + name : path_ + "/" + name;
}

entry_kind folder_handle::kind(const std::string& name) const {
    struct stat s {};
    if (fstatat(descriptor_, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) return entry_kind::none;
    if (S_ISLNK(s.st_mode)) return entry_kind::link;
    return S_ISREG(s.st_mode) ? entry_kind::regular : entry_kind::other;
}

std::FILE* folder_handle::create_new(const std::string& name) const {
    const int fd = openat(descriptor_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return stream_of(fd, "w+b");
}

std::FILE* folder_handle::open_in_place(const std::string& name, bool& created) const {
    created = false;
    // Without blocking on a FIFO; the file is checked once it is open.
    int fd = openat(descriptor_, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = openat(descriptor_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
        created = fd >= 0;
    }
    struct stat s {};
    if (fd >= 0 && (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || fcntl(fd, F_SETFL, 0) != 0)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    return stream_of(fd, "r+b");
}

std::FILE* folder_handle::open_read(const std::string& name) const {
    const int fd = openat(descriptor_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat s {};
    if (fd >= 0 && (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || fcntl(fd, F_SETFL, 0) != 0)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    return stream_of(fd, "rb");
}

bool folder_handle::remove(const std::string& name) const { return unlinkat(descriptor_, name.c_str(), 0) == 0; }

bool folder_handle::remove_if_abandoned(const std::string& name) const {
    const int fd = openat(descriptor_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat s {};
    // Locked to learn that nobody holds a lock, and held while the name goes.
    const bool abandoned = fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_uid == geteuid() &&
                           flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool removed = abandoned && unlinkat(descriptor_, name.c_str(), 0) == 0;
    close(fd);
    return removed;
}

publish_result folder_handle::publish(const std::string& from, const std::string& to, bool replace) const {
    publish_result r;
    if (replace) {
        r.ok = renameat(descriptor_, from.c_str(), descriptor_, to.c_str()) == 0;
    } else {
        r.ok = renameat2(descriptor_, from.c_str(), descriptor_, to.c_str(), RENAME_NOREPLACE) == 0;
        // Without RENAME_NOREPLACE a hard link fails as atomically.
        if (!r.ok && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
            r.ok = linkat(descriptor_, from.c_str(), descriptor_, to.c_str(), 0) == 0;
            if (r.ok) unlinkat(descriptor_, from.c_str(), 0);
        }
    }
    if (!r.ok) {
        r.exists = errno == EEXIST;
        r.error = std::strerror(errno);
    }
    return r;
}

std::vector<std::string> folder_handle::names() const {
    std::vector<std::string> found;
    const int fd = openat(descriptor_, ".", folder_flags);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0) close(fd);
        return found;
    }
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") found.push_back(name);
    }
    closedir(dir);
    return found;
}

std::size_t folder_handle::longest_name() const {
    const long n = fpathconf(descriptor_, _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

}  // namespace host::platform
