// Checks a disk's drive layout, read through DeviceIoControl, against
// libblkid's probe of the same contents.
#pragma once

#include <windows.h>

#include "support.h"

namespace devtest {

// IOCTL_DISK_GET_DRIVE_LAYOUT_EX, and for MBR disks IOCTL_DISK_GET_DRIVE_LAYOUT,
// against the oracle: every partition's start, length, type, boot flag, GUIDs,
// attributes and name, and the disk's signature or GUID.
void check_layout_against(HANDLE disk, const kalo_test::oracle_table& oracle);

}  // namespace devtest
