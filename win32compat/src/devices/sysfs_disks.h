// The whole disks of the machine, as Windows would number them: the block
// devices of sysfs that stand for a disk.
#pragma once

#include <string>
#include <vector>

#include "linux_kernel.h"

namespace win32compat {

// Names under block/ in natural order (loop2 before loop10): disks of every
// bus, and attached loop devices. Left out: RAM disks, zram, device-mapper
// and md composites, optical and floppy drives, eMMC boot and RPMB areas,
// hidden disks (NVMe multipath paths), unattached loop devices, other
// virtual devices without hardware behind them, and disks of size 0 unless
// their medium is removable (an empty card reader is a disk on Windows).
WIN32COMPAT_API std::vector<std::string> whole_disks(const linux_kernel& kernel);

// Orders names with their digit runs compared as numbers.
WIN32COMPAT_API bool natural_less(const std::string& a, const std::string& b);

}  // namespace win32compat
