// IOCTL_SCSI_PASS_THROUGH carried out with SG_IO.
#pragma once

#include <win32compat/device.h>

#include "linux_kernel.h"

namespace win32compat {

// Checks the caller's SCSI_PASS_THROUGH (x64 layout) against the buffers it
// came in, sends its command with SG_IO on fd, and answers as Windows' port
// drivers do. Input and output work as one buffer, as for every buffered
// control code: the reply is the structure with ScsiStatus, SenseInfoLength
// and DataTransferLength updated, the sense bytes and the data received,
// and the byte count returned ends after the data transferred (after the
// structure or the sense bytes when no data came in).
//
// Refused with ERROR_INVALID_PARAMETER: a Length other than the x64
// structure's, a CDB length outside 1..16, an unknown direction, a time-out
// above 30 hours, or a data or sense area that overlaps the structure or
// does not lie inside the buffer it is read from or written to. A driver
// without SG_IO answers ERROR_INVALID_FUNCTION, as Windows' drivers do for a
// control code they do not handle.
WIN32COMPAT_API io_result scsi_pass_through(linux_kernel& kernel, int fd, const void* in, DWORD in_size, void* out,
                                            DWORD out_size);

}  // namespace win32compat
