#include "file_device.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace win32compat {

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

bool valid_sector_size(std::uint32_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }

}  // namespace

std::shared_ptr<file_device> file_device::open(const std::string& path, std::uint32_t sector_size, DWORD& error) {
    if (sector_size != 0 && !valid_sector_size(sector_size)) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = win32_error_from_errno(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        // Directories, FIFOs, sockets and character devices are no disks.
        ::close(fd);
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    // Reads must block until the data is there.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);

    disk_facts facts;
    bool block = S_ISBLK(st.st_mode);
    std::uint64_t bytes = static_cast<std::uint64_t>(st.st_size);
    if (block) {
        int logical = 0;
        if (ioctl(fd, BLKGETSIZE64, &bytes) != 0 || ioctl(fd, BLKSSZGET, &logical) != 0 || logical <= 0) {
            ::close(fd);
            error = ERROR_NOT_READY;
            return nullptr;
        }
        if (sector_size == 0) sector_size = static_cast<std::uint32_t>(logical);
        facts.bus_type = BusTypeUnknown;
    } else {
        if (sector_size == 0) sector_size = 512;
        facts.bus_type = BusTypeFileBackedVirtual;
    }
    facts.sector_size = sector_size;
    // A disk holds whole sectors: a partial last sector of an image is not part of it.
    facts.size = bytes - bytes % sector_size;

    int direct = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    auto dev = std::shared_ptr<file_device>(new file_device(fd, direct, block, facts));
    error = ERROR_SUCCESS;
    return dev;
}

file_device::file_device(int fd, int direct_fd, bool block, disk_facts facts)
    : fd_(fd), direct_fd_(direct_fd), block_(block), facts_(std::move(facts)) {
    facts_.read_sectors = [this](std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
        std::uint64_t bytes = static_cast<std::uint64_t>(count) * facts_.sector_size;
        if (bytes > 0xFFFFFFFFu || lba > facts_.size / facts_.sector_size) return false;
        io_result r = read(lba * facts_.sector_size, out, static_cast<DWORD>(bytes));
        return r.error == ERROR_SUCCESS && r.bytes == bytes;
    };
}

file_device::~file_device() {
    ::close(fd_);
    if (direct_fd_ >= 0) ::close(direct_fd_);
}

bool file_device::read_fully(int fd, std::uint64_t offset, void* buffer, DWORD length, DWORD& done,
                             int& error_number) {
    auto* p = static_cast<char*>(buffer);
    while (done < length) {
        ssize_t n = ::pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            error_number = errno;
            return false;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    return true;
}

io_result file_device::read(std::uint64_t offset, void* buffer, DWORD length) {
    if (length == 0) return io_result{ERROR_SUCCESS, 0};
    if (offset >= facts_.size) return io_result{ERROR_SECTOR_NOT_FOUND, 0};
    DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(length, facts_.size - offset));
    DWORD done = 0;
    int error_number = 0;
    bool ok = false;
    if (direct_fd_ >= 0) {
        ok = read_fully(direct_fd_, offset, buffer, wanted, done, error_number);
        // The file system may want another alignment than the sector size
        // (or none at all for O_DIRECT); the buffered descriptor serves then.
        if (!ok && error_number == EINVAL) {
            ok = read_fully(fd_, offset, buffer, wanted, done, error_number);
        }
    } else {
        ok = read_fully(fd_, offset, buffer, wanted, done, error_number);
    }
    if (!ok) return io_result{win32_error_from_errno(error_number), done};
    return io_result{ERROR_SUCCESS, done};
}

io_result file_device::control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    facts_.device_number = device_number();
    return disk_control(facts_, code, in, in_size, out, out_size);
}

}  // namespace win32compat
