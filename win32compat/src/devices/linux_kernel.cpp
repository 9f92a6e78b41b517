/*
 * Puts the system calls, block-device ioctls and sysfs lookups behind one class, and turns a
 * failed call's errno into a negative result that callers negate before asking for a Win32 code.
 * The sysfs helpers append a relative path to root_, so they work alike over any directory tree. A
 * process-wide slot, guarded by its own lock, holds the shared kernel that current_kernel hands
 * out and creates on demand.
 */
#include "linux_kernel.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace win32compat {

// Expects the positive errno, so results of linux_kernel's calls must be negated first. Zero is
// not treated as success: it falls to the default and becomes ERROR_IO_DEVICE.
DWORD win32_error_from_errno(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EISDIR:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBUSY:
        return ERROR_SHARING_VIOLATION;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOMEDIUM:
        return ERROR_NOT_READY;
    default:
        return ERROR_IO_DEVICE;
    }
}

namespace {

// Resets info first, so a reused structure keeps nothing from an earlier file. The numbers come
// from st_rdev, the device a node stands for, not the one that stores the node. A block device
// keeps size 0 here; its capacity comes from block_size.
int fill_info(const struct stat& st, file_info& info) {
    info = file_info{};
    if (S_ISREG(st.st_mode)) {
        info.type = file_info::kind::regular;
        info.size = static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        info.type = file_info::kind::block;
        info.major = ::major(st.st_rdev);
        info.minor = ::minor(st.st_rdev);
    }
    return 0;
}

// errno must still be that of the call passed as the argument, so nothing may run in between. A
// failed open with ENOENT (2) gives -2.
int result_of(int r) { return r < 0 ? -errno : r; }

}  // namespace

linux_kernel::linux_kernel(std::string sysfs_root) : root_(std::move(sysfs_root)) {}

linux_kernel::~linux_kernel() = default;

int linux_kernel::open(const std::string& path, int flags) { return result_of(::open(path.c_str(), flags)); }

void linux_kernel::close(int fd) { ::close(fd); }

int linux_kernel::stat(const std::string& path, file_info& info) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -errno;
    return fill_info(st, info);
}

int linux_kernel::fstat(int fd, file_info& info) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -errno;
    return fill_info(st, info);
}

int linux_kernel::fcntl_setfl(int fd, int flags) { return result_of(::fcntl(fd, F_SETFL, flags)); }

// Retries only when a signal interrupts the call before any byte was read. A short count is
// returned as it is, and 0 means the end, so a caller that needs the full length has to loop.
long linux_kernel::pread(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
    for (;;) {
        ssize_t n = ::pread(fd, buffer, length, static_cast<off_t>(offset));
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -errno;
    }
}

int linux_kernel::block_size(int fd, std::uint64_t& bytes) { return result_of(::ioctl(fd, BLKGETSIZE64, &bytes)); }

int linux_kernel::logical_sector_size(int fd, std::uint32_t& bytes) {
    // BLKSSZGET writes an int, so it gets one of its own; bytes changes only once the value is
    // known to be positive.
    int size = 0;
    if (::ioctl(fd, BLKSSZGET, &size) != 0) return -errno;
    if (size <= 0) return -EINVAL;
    bytes = static_cast<std::uint32_t>(size);
    return 0;
}

int linux_kernel::sg_io(int fd, sg_io_hdr& request) { return result_of(::ioctl(fd, SG_IO, &request)); }

int linux_kernel::ata_drive_cmd(int fd, std::uint8_t* args) { return result_of(::ioctl(fd, HDIO_DRIVE_CMD, args)); }

// Nullopt means the file could not be opened, while an empty file gives an empty string. Only one
// final newline is dropped: "0\n" becomes "0", and other padding stays.
std::optional<std::string> linux_kernel::attribute(const std::string& path) const {
    std::ifstream in(root_ + "/" + path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

bool linux_kernel::exists(const std::string& path) const {
    std::error_code ec;
    return fs::exists(root_ + "/" + path, ec);
}

// A directory that cannot be read gives an empty list, and an error midway ends the list early
// instead of throwing. Sorting makes the order repeatable, but by bytes: loop10 comes before
// loop2.
std::vector<std::string> linux_kernel::list(const std::string& path) const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root_ + "/" + path, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string linux_kernel::resolve(const std::string& path) const {
    std::error_code ec;
    fs::path root;
    {
        std::lock_guard guard(root_lock_);
        // On failure canonical yields an empty path, so the cache stays empty and the next call
        // tries again.
        if (canonical_root_.empty()) canonical_root_ = fs::canonical(root_, ec).string();
        if (ec) return {};
        root = canonical_root_;
    }
    fs::path target = fs::canonical(root_ + "/" + path, ec);
    if (ec) return {};
    // Both paths are canonical by now, so comparing their text is enough: /sys and
    // /sys/devices/x/block/sda give devices/x/block/sda.
    fs::path relative = target.lexically_relative(root);
    std::string text = relative.string();
    if (text.empty() || text == "." || text.rfind("..", 0) == 0) return {};
    return text;
}

std::string linux_kernel::block_name(unsigned major, unsigned minor) const {
    // dev/block/M:m links to the device's directory, which bears its name:
    // one readlink, where resolving the whole path reads every component.
    std::string link = "dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
    std::error_code ec;
    // The link's text is used only for its last components, so it need not be made absolute. For
    // 8:1 it may end in block/sda/sda1; the partition file then moves dir up to block/sda, and the
    // result is "sda".
    fs::path dir = fs::read_symlink(root_ + "/" + link, ec).lexically_normal();
    if (ec) {
        dir = resolve(link);
        if (dir.empty()) return {};
    }
    // A trailing slash leaves an empty last component, which would otherwise be taken for the
    // name.
    if (!dir.has_filename()) dir = dir.parent_path();
    // A partition's directory sits inside its disk's.
    if (exists(link + "/partition")) dir = dir.parent_path();
    std::string name = dir.filename().string();
    if (name.empty() || name == "." || name == "..") return {};
    return exists("block/" + name) ? name : std::string();
}

namespace {

struct kernel_slot {
    std::mutex lock;
    std::shared_ptr<linux_kernel> kernel;
};

kernel_slot& slot() {
    static kernel_slot* s = new kernel_slot;  // outlives every static destructor
    return *s;
}

}  // namespace

std::shared_ptr<linux_kernel> current_kernel() {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    // Also runs after set_current_kernel(nullptr), which leaves the slot empty until the next
    // request.
    if (!s.kernel) s.kernel = std::make_shared<linux_kernel>();
    return s.kernel;
}

void set_current_kernel(std::shared_ptr<linux_kernel> kernel) {
    auto& s = slot();
    std::lock_guard guard(s.lock);
    s.kernel = std::move(kernel);
}

}  // namespace win32compat
