// A Linux block device as a disk: opened read-only with O_DIRECT, size and
// logical sector size from the kernel, identity from sysfs, SCSI
// pass-through with SG_IO and SMART with the kernel's ATA command path where
// the device's driver offers them.
#pragma once

#include <memory>
#include <string>

#include <win32compat/device.h>
#include <win32compat/disk.h>

#include "block_identity.h"
#include "block_identity_cache.h"
#include "linux_kernel.h"

namespace win32compat {

class block_device : public device {
public:
    // Opens the device node at path; its identity comes from the cache (or
    // straight from sysfs without one). sector_size 0 means the device's
    // own, any other value must be a multiple of it. Null with a Win32 error
    // code on failure.
    static std::shared_ptr<block_device> open(std::shared_ptr<linux_kernel> kernel, const std::string& path,
                                              std::uint32_t sector_size, DWORD& error,
                                              block_identity_cache* identities = nullptr);
    ~block_device() override;

    std::uint32_t sector_size() const override { return facts_.sector_size; }
    io_result read(std::uint64_t offset, void* buffer, DWORD length) override;
    io_result control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) override;

    const block_identity& identity() const { return identity_; }

private:
    block_device(std::shared_ptr<linux_kernel> kernel, int fd, std::uint32_t device_sector_size,
                 block_identity identity, disk_facts facts);
    bool read_direct(std::uint64_t offset, BYTE* buffer, DWORD length, DWORD& done, int& error_number);
    bool read_bounced(std::uint64_t offset, BYTE* buffer, DWORD length, DWORD& done, int& error_number);
    bool no_medium() const { return facts_.size == 0; }

    std::shared_ptr<linux_kernel> kernel_;
    int fd_;
    std::uint32_t device_sector_size_;  // the kernel's: the unit O_DIRECT reads need
    block_identity identity_;
    disk_facts facts_;
};

}  // namespace win32compat
