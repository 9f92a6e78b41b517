#include "block_device.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <ntddscsi.h>
#include <winioctl.h>

#include "ata_smart.h"
#include "image_device.h"
#include "scsi_pass_through.h"

namespace win32compat {

namespace {

// Reads that O_DIRECT cannot take as they come go through a buffer of this size.
constexpr std::size_t bounce_size = 1u << 20;

struct free_deleter {
    void operator()(void* p) const { std::free(p); }
};

io_result fail(DWORD error) { return io_result{error, 0}; }

}  // namespace

std::shared_ptr<block_device> block_device::open(std::shared_ptr<linux_kernel> kernel, const std::string& path,
                                                 std::uint32_t sector_size, DWORD& error,
                                                 block_identity_cache* identities) {
    if (sector_size != 0 && !valid_sector_size(sector_size)) {
        error = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    // O_NONBLOCK lets a drive without a medium open, as Windows opens an
    // empty card reader; reads then fail with ERROR_NOT_READY.
    int fd = kernel->open(path, O_RDONLY | O_CLOEXEC | O_DIRECT | O_NONBLOCK);
    if (fd < 0) {
        error = win32_error_from_errno(-fd);
        return nullptr;
    }
    auto refuse = [&](DWORD code) {
        kernel->close(fd);
        error = code;
        return nullptr;
    };
    file_info info;
    if (kernel->fstat(fd, info) != 0 || info.type != file_info::kind::block) return refuse(ERROR_FILE_NOT_FOUND);
    // Reads wait for their data.
    if (kernel->fcntl_setfl(fd, O_DIRECT) != 0) return refuse(ERROR_IO_DEVICE);
    std::uint64_t bytes = 0;
    std::uint32_t logical = 0;
    if (kernel->block_size(fd, bytes) != 0 || kernel->logical_sector_size(fd, logical) != 0 ||
        !valid_sector_size(logical))
        return refuse(ERROR_NOT_READY);
    if (sector_size == 0) sector_size = logical;
    if (sector_size % logical != 0) return refuse(ERROR_INVALID_PARAMETER);

    block_identity identity = identity_of(*kernel, info.major, info.minor, identities);

    disk_facts facts;
    facts.size = bytes - bytes % sector_size;
    facts.sector_size = sector_size;
    facts.bus_type = identity.bus_type;
    facts.device_type = identity.device_type;
    facts.vendor = identity.vendor;
    facts.product = identity.product;
    facts.revision = identity.revision;
    facts.serial = identity.serial;
    facts.removable = identity.removable;
    error = ERROR_SUCCESS;
    return std::shared_ptr<block_device>(
        new block_device(std::move(kernel), fd, logical, std::move(identity), std::move(facts)));
}

block_device::block_device(std::shared_ptr<linux_kernel> kernel, int fd, std::uint32_t device_sector_size,
                           block_identity identity, disk_facts facts)
    : kernel_(std::move(kernel)),
      fd_(fd),
      device_sector_size_(device_sector_size),
      identity_(std::move(identity)),
      facts_(std::move(facts)) {
    facts_.read_sectors = sector_reader(*this, facts_);
}

block_device::~block_device() { kernel_->close(fd_); }

bool block_device::read_direct(std::uint64_t offset, BYTE* buffer, DWORD length, DWORD& done, int& error_number) {
    while (done < length) {
        long n = kernel_->pread(fd_, buffer + done, length - done, offset + done);
        if (n < 0) {
            error_number = static_cast<int>(-n);
            return false;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    return true;
}

// Reads the sectors that cover the range into an aligned buffer and copies
// the range out.
bool block_device::read_bounced(std::uint64_t offset, BYTE* buffer, DWORD length, DWORD& done, int& error_number) {
    const std::uint64_t s = device_sector_size_;
    const std::size_t alignment = std::max<std::size_t>(4096, s);
    const std::size_t size = std::max<std::size_t>(bounce_size, s);
    std::unique_ptr<BYTE, free_deleter> bounce(static_cast<BYTE*>(std::aligned_alloc(alignment, size)));
    if (!bounce) {
        error_number = ENOMEM;
        return false;
    }
    const std::uint64_t end = offset + length;
    while (done < length) {
        std::uint64_t position = offset + done;
        std::uint64_t first = position - position % s;
        std::uint64_t span = std::min<std::uint64_t>(size, (end - first + s - 1) / s * s);
        DWORD got = 0;
        if (!read_direct(first, bounce.get(), static_cast<DWORD>(span), got, error_number)) return false;
        std::uint64_t skip = position - first;
        if (got <= skip) break;
        std::uint64_t n = std::min<std::uint64_t>(got - skip, end - position);
        std::memcpy(buffer + done, bounce.get() + skip, n);
        done += static_cast<DWORD>(n);
        if (got < span) break;
    }
    return true;
}

io_result block_device::read(std::uint64_t offset, void* buffer, DWORD length) {
    if (length == 0) return io_result{ERROR_SUCCESS, 0};
    if (no_medium()) return fail(ERROR_NOT_READY);
    if (offset >= facts_.size) return fail(ERROR_SECTOR_NOT_FOUND);
    DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(length, facts_.size - offset));
    auto* bytes = static_cast<BYTE*>(buffer);
    const std::uint64_t s = device_sector_size_;
    bool aligned = offset % s == 0 && wanted % s == 0 && reinterpret_cast<std::uintptr_t>(buffer) % s == 0;
    DWORD done = 0;
    int error_number = 0;
    bool ok = false;
    if (aligned) {
        ok = read_direct(offset, bytes, wanted, done, error_number);
        // The device may want more memory alignment than one sector.
        if (!ok && error_number == EINVAL) ok = read_bounced(offset, bytes, wanted, done, error_number);
    } else {
        ok = read_bounced(offset, bytes, wanted, done, error_number);
    }
    if (!ok) return io_result{win32_error_from_errno(error_number), done};
    return io_result{ERROR_SUCCESS, done};
}

io_result block_device::control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) {
    switch (code) {
    case IOCTL_SCSI_PASS_THROUGH:
        if (!identity_.scsi_commands) return fail(ERROR_INVALID_FUNCTION);
        return scsi_pass_through(*kernel_, fd_, in, in_size, out, out_size);
    case SMART_GET_VERSION:
        if (!identity_.ata_commands) return fail(ERROR_INVALID_FUNCTION);
        return smart_get_version(identity_.ide_device_map, out, out_size);
    case SMART_RCV_DRIVE_DATA:
        if (!identity_.ata_commands) return fail(ERROR_INVALID_FUNCTION);
        return smart_rcv_drive_data(*kernel_, fd_, in, in_size, out, out_size);
    case IOCTL_DISK_GET_DRIVE_GEOMETRY:
    case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX:
    case IOCTL_DISK_GET_PARTITION_INFO:
    case IOCTL_DISK_GET_PARTITION_INFO_EX:
    case IOCTL_DISK_GET_LENGTH_INFO:
    case IOCTL_DISK_GET_DRIVE_LAYOUT:
    case IOCTL_DISK_GET_DRIVE_LAYOUT_EX:
        if (no_medium()) return fail(ERROR_NOT_READY);
        break;
    default:
        break;
    }
    facts_.device_number = device_number();
    return disk_control(facts_, code, in, in_size, out, out_size);
}

}  // namespace win32compat
