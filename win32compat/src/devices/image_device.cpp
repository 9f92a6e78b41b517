#include "image_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include <fcntl.h>

namespace win32compat {

bool valid_sector_size(std::uint32_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }

namespace {

// KALO_CACHED_IMAGES=1: image files are read through the page cache, as a
// server of images wants: clients that read the same bytes share them, and
// a client's random reads find what the others brought in. The page cache
// of a file is the file, so nothing stale is read. Block devices stay
// unbuffered whatever it says: theirs does not see what a file system
// mounted on them writes.
bool cached_images() {
    const char* value = std::getenv("KALO_CACHED_IMAGES");
    return value && std::string_view(value) == "1";
}

}  // namespace

std::shared_ptr<image_device> image_device::open(std::shared_ptr<linux_kernel> kernel, const std::string& path,
                                                 std::uint32_t sector_size, DWORD& error) {
    if (sector_size == 0) sector_size = 512;
    if (!valid_sector_size(sector_size)) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer; the type check
    // below refuses it. Reads of a regular file do not look at the flag.
    int fd = kernel->open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = win32_error_from_errno(-fd);
        return nullptr;
    }
    file_info info;
    if (kernel->fstat(fd, info) != 0 || info.type != file_info::kind::regular) {
        kernel->close(fd);
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    disk_facts facts;
    facts.bus_type = BusTypeFileBackedVirtual;
    // Windows' virtual disk driver answers with these strings.
    facts.vendor = "Msft    ";
    facts.product = "Virtual Disk    ";
    facts.revision = "1.0 ";
    facts.sector_size = sector_size;
    // A disk holds whole sectors: a partial last sector of an image is not part of it.
    facts.size = info.size - info.size % sector_size;

    int direct = cached_images() ? -1 : kernel->open(path, O_RDONLY | O_CLOEXEC | O_DIRECT);
    error = ERROR_SUCCESS;
    return std::shared_ptr<image_device>(new image_device(std::move(kernel), fd, direct < 0 ? -1 : direct, facts));
}

image_device::image_device(std::shared_ptr<linux_kernel> kernel, int fd, int direct_fd, disk_facts facts)
    : kernel_(std::move(kernel)), fd_(fd), direct_fd_(direct_fd), facts_(std::move(facts)) {
    facts_.read_sectors = sector_reader(*this, facts_);
}

image_device::~image_device() {
    kernel_->close(fd_);
    if (direct_fd_ >= 0) kernel_->close(direct_fd_);
}

bool image_device::read_fully(int fd, std::uint64_t offset, void* buffer, DWORD length, DWORD& done,
                              int& error_number) {
    auto* p = static_cast<char*>(buffer);
    while (done < length) {
        long n = kernel_->pread(fd, p + done, length - done, offset + done);
        if (n < 0) {
            error_number = static_cast<int>(-n);
            return false;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    return true;
}

io_result image_device::read(std::uint64_t offset, void* buffer, DWORD length) {
    if (length == 0) return io_result{ERROR_SUCCESS, 0};
    if (offset >= facts_.size) return io_result{ERROR_SECTOR_NOT_FOUND, 0};
    DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(length, facts_.size - offset));
    DWORD done = 0;
    int error_number = 0;
    bool ok = false;
    if (direct_fd_ >= 0) {
        ok = read_fully(direct_fd_, offset, buffer, wanted, done, error_number);
        // The file system may want another alignment than the sector size;
        // the buffered descriptor serves then.
        if (!ok && error_number == EINVAL) ok = read_fully(fd_, offset, buffer, wanted, done, error_number);
    } else {
        ok = read_fully(fd_, offset, buffer, wanted, done, error_number);
    }
    if (!ok) return io_result{win32_error_from_errno(error_number), done};
    return io_result{ERROR_SUCCESS, done};
}

io_result image_device::control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    facts_.device_number = device_number();
    return disk_control(facts_, code, in, in_size, out, out_size);
}

}  // namespace win32compat
