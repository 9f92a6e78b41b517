// A disk served from a disk-image file, opened read-only. Windows would see
// it as a file-backed virtual disk (an attached VHD).
#pragma once

#include <memory>
#include <string>

#include <win32compat/device.h>
#include <win32compat/disk.h>

#include "linux_kernel.h"

namespace win32compat {

class image_device : public device {
public:
    // sector_size 0 means 512. Null with a Win32 error code on failure.
    static std::shared_ptr<image_device> open(std::shared_ptr<linux_kernel> kernel, const std::string& path,
                                              std::uint32_t sector_size, DWORD& error);
    ~image_device() override;

    std::uint32_t sector_size() const override { return facts_.sector_size; }
    io_result read(std::uint64_t offset, void* buffer, DWORD length) override;
    io_result control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) override;

private:
    image_device(std::shared_ptr<linux_kernel> kernel, int fd, int direct_fd, disk_facts facts);
    bool read_fully(int fd, std::uint64_t offset, void* buffer, DWORD length, DWORD& done, int& error_number);

    std::shared_ptr<linux_kernel> kernel_;
    int fd_;         // buffered
    int direct_fd_;  // O_DIRECT, or -1 where the file system refuses it
    disk_facts facts_;
};

// Logical sector sizes a disk may have: powers of two from 512 to 65536.
bool valid_sector_size(std::uint32_t size);

}  // namespace win32compat
