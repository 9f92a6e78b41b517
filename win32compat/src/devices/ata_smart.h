// SMART_GET_VERSION and SMART_RCV_DRIVE_DATA on ATA disks, carried out with
// the kernel's ATA command path (HDIO_DRIVE_CMD).
#pragma once

#include <win32compat/device.h>

#include "linux_kernel.h"

namespace win32compat {

// GETVERSIONINPARAMS of an ATA disk: version 1.1, the IDE device map given,
// IDENTIFY DEVICE and SMART commands supported (no ATAPI device is served).
WIN32COMPAT_API io_result smart_get_version(BYTE ide_device_map, void* out, DWORD out_size);

// IDENTIFY DEVICE (ECh) and the SMART READ DATA, READ THRESHOLDS and READ
// LOG commands (B0h with features D0h, D1h, D5h). The reply is
// SENDCMDOUTPARAMS: cBufferSize and the data on success; when the drive
// aborts the command, no data, DriverStatus.bDriverError SMART_IDE_ERROR and
// bIDEError the drive's error register (ABRT when the kernel did not report
// it). Other commands are refused with ERROR_INVALID_PARAMETER, an output
// buffer too small for the data with ERROR_INSUFFICIENT_BUFFER.
WIN32COMPAT_API io_result smart_rcv_drive_data(linux_kernel& kernel, int fd, const void* in, DWORD in_size, void* out,
                                               DWORD out_size);

}  // namespace win32compat
