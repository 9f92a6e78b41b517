// The host's operating-system services on Linux and other POSIX systems.
#include "platform/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <filesystem>
#include <system_error>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/mman.h>
#include <unistd.h>

namespace host::platform {

std::string executable_dir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string exe(path, static_cast<std::size_t>(n));
    auto slash = exe.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

namespace {

std::string library_dir_override;

}  // namespace

void set_library_dir(const std::string& directory) { library_dir_override = directory; }

std::string library_dir() {
    if (!library_dir_override.empty()) return library_dir_override;
    const std::filesystem::path bin = executable_dir().empty() ? std::string(".") : executable_dir();
    const std::filesystem::path installed = (bin / KALO_PKGLIBDIR_FROM_BIN).lexically_normal();
    if (access((installed / "libcomp.so").c_str(), F_OK) == 0) return installed.string();
    return (bin / "../lib").lexically_normal().string();
}

std::string default_plugin_path() { return library_dir() + "/libcomp.so"; }

void* open_library(const std::string& path, std::string& error) {
    dlerror();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* message = dlerror();
        error = message ? message : "cannot load library";
    }
    return library;
}

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

void close_library(void* library) {
    if (library) dlclose(library);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

bool write_console(std::FILE*, std::string_view) { return false; }

std::FILE* open_file(const std::string& path, const char* mode) { return std::fopen(path.c_str(), mode); }

std::string user_language() { return {}; }

bool running_as_root() { return geteuid() == 0; }

std::locale with_user_numbers(const std::locale& locale) { return locale; }

std::string error_text(int error_number) { return std::generic_category().message(error_number); }

bool terminal_takes_escapes(std::FILE* stream) { return is_terminal(stream); }

bool is_terminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

int terminal_columns(std::FILE* stream) {
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

bool write_descriptor(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool descriptor_writable(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    int mode = flags & O_ACCMODE;
    return mode == O_WRONLY || mode == O_RDWR;
}

void set_binary(std::FILE*) {}

void prefer_huge_pages(void* memory, std::size_t size) {
#ifdef MADV_HUGEPAGE
    ::madvise(memory, size, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)size;
#endif
}

bool sync_file(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    return fsync(fileno(file)) == 0;
}

void start_writeback(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    if (std::fflush(file) != 0) return;
    ::sync_file_range(fileno(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file;
    (void)offset;
    (void)length;
#endif
}

namespace {

// The descriptor as a stream, or null with errno as fdopen left it (and
// the descriptor closed).
std::FILE* stream_of(int fd, const char* mode) {
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, mode);
    if (!file) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

}  // namespace

std::FILE* create_new_file(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    return stream_of(fd, "w+b");
}

void hold_lock(std::FILE* file) { flock(fileno(file), LOCK_EX | LOCK_NB); }

bool renames_open_files() { return true; }

bool remove_if_abandoned(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat s {};
    // The lock is taken to learn that nobody holds one; held while the
    // name is removed, so that no writer can take the file meanwhile.
    const bool abandoned = fstat(fd, &s) == 0 && S_ISREG(s.st_mode) && s.st_uid == geteuid() &&
                           flock(fd, LOCK_EX | LOCK_NB) == 0;
    const bool removed = abandoned && unlink(path.c_str()) == 0;
    close(fd);
    return removed;
}

std::FILE* open_in_place(const std::string& path, bool& created) {
    created = false;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = fd >= 0;
    }
    return stream_of(fd, "r+b");
}

bool seek_file(std::FILE* file, std::uint64_t offset) {
    return offset <= static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) &&
           fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool file_length(std::FILE* file, std::uint64_t& length) {
    struct stat st {};
    if (std::fflush(file) != 0 || fstat(fileno(file), &st) != 0) return false;
    length = static_cast<std::uint64_t>(st.st_size);
    return true;
}

bool grow_file(std::FILE* file, std::uint64_t length) {
    if (std::fflush(file) != 0) return false;
    struct stat st {};
    if (fstat(fileno(file), &st) != 0) return false;
    if (static_cast<std::uint64_t>(st.st_size) >= length) return true;
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    return ftruncate(fileno(file), static_cast<off_t>(length)) == 0;
}

bool holds_data(std::FILE* file, std::uint64_t offset, std::uint64_t length) {
#ifdef SEEK_DATA
    if (std::fflush(file) != 0 || offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        return true;
    const off_t data = lseek(fileno(file), static_cast<off_t>(offset), SEEK_DATA);
    // ENXIO: no data from offset to the end of the file.
    if (data < 0) return errno != ENXIO;
    return static_cast<std::uint64_t>(data) < offset + length;
#else
    (void)file;
    (void)offset;
    (void)length;
    return true;
#endif
}

void prefer_sparse(std::FILE*) {}

publish_result publish_file(const std::string& from, const std::string& to, bool replace) {
    publish_result r;
    if (replace) {
        r.ok = std::rename(from.c_str(), to.c_str()) == 0;
    } else {
        r.ok = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
        // File systems without RENAME_NOREPLACE: a hard link fails just as
        // atomically when the name exists.
        if (!r.ok && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
            r.ok = link(from.c_str(), to.c_str()) == 0;
            if (r.ok) unlink(from.c_str());
        }
    }
    if (!r.ok) {
        r.exists = errno == EEXIST;
        r.error = std::strerror(errno);
    }
    return r;
}

std::size_t longest_file_name(const std::string& directory) {
    long n = pathconf(directory.empty() ? "." : directory.c_str(), _PC_NAME_MAX);
    return n > 0 ? static_cast<std::size_t>(n) : NAME_MAX;
}

}  // namespace host::platform
