// A disk served from a file descriptor: a disk-image file or a Linux block
// device, opened read-only.
#pragma once

#include <memory>
#include <string>

#include <win32compat/device.h>
#include <win32compat/disk.h>

namespace win32compat {

class file_device : public device {
public:
    // Opens path read-only; sector_size 0 means the device's own (block
    // devices) or 512 (images). Null with a Win32 error code on failure.
    static std::shared_ptr<file_device> open(const std::string& path, std::uint32_t sector_size, DWORD& error);
    ~file_device() override;

    std::uint32_t sector_size() const override { return facts_.sector_size; }
    io_result read(std::uint64_t offset, void* buffer, DWORD length) override;
    io_result control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) override;

    std::uint64_t size() const { return facts_.size; }
    bool is_block_device() const { return block_; }

private:
    file_device(int fd, int direct_fd, bool block, disk_facts facts);
    bool read_fully(int fd, std::uint64_t offset, void* buffer, DWORD length, DWORD& done, int& error_number);

    int fd_;         // buffered
    int direct_fd_;  // O_DIRECT, or -1 where the file system refuses it
    bool block_;
    disk_facts facts_;
};

// Maps an errno value of open/read to the Win32 code Windows would report.
DWORD win32_error_from_errno(int error_number);

}  // namespace win32compat
