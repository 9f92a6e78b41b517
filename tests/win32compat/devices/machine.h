// A made-up machine: a sysfs tree with disks of every kind (and block
// devices that are no disks), and a kernel double that serves their device
// nodes. The drive map lists its disks while a test's machine lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace devtest {

struct machine {
    machine();

    temp_dir dir;
    fake_sysfs sysfs;
    std::shared_ptr<fake_kernel> kernel;
    kernel_scope scope;

    // The disks the drive map must list, in its order.
    static const std::vector<std::string>& disks();
    // The drive index of a disk of disks().
    static DWORD index_of(const std::string& name);

private:
    void build();
    void add_device(const std::string& name, unsigned major, unsigned minor, std::size_t sectors,
                    std::uint32_t sector_size = 512, int open_errno = 0);
};

// Opens \\.\PhysicalDrive<index> as the plug-in does (read and write access,
// unbuffered, overlapped).
HANDLE open_drive(DWORD index, DWORD flags = FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED);

}  // namespace devtest
