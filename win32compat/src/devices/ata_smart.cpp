#include "ata_smart.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <winioctl.h>

namespace win32compat {

namespace {

constexpr BYTE smart_cmd = 0xB0;
constexpr BYTE read_attributes = 0xD0;
constexpr BYTE read_thresholds = 0xD1;
constexpr BYTE smart_read_log = 0xD5;
constexpr BYTE smart_ide_error = 1;  // DRIVERSTATUS.bDriverError: the drive reported an error
constexpr BYTE ata_abort = 0x04;     // ABRT in the error register

constexpr DWORD in_size_needed = offsetof(SENDCMDINPARAMS, bBuffer);     // 32
constexpr DWORD out_header_size = offsetof(SENDCMDOUTPARAMS, bBuffer);  // 16

io_result fail(DWORD error) { return io_result{error, 0}; }

}  // namespace

io_result smart_get_version(BYTE ide_device_map, void* out, DWORD out_size) {
    if (!out || out_size < sizeof(GETVERSIONINPARAMS)) return fail(ERROR_INSUFFICIENT_BUFFER);
    GETVERSIONINPARAMS v;
    std::memset(&v, 0, sizeof v);
    v.bVersion = 1;
    v.bRevision = 1;
    v.bIDEDeviceMap = ide_device_map;
    v.fCapabilities = CAP_ATA_ID_CMD | CAP_SMART_CMD;
    std::memcpy(out, &v, sizeof v);
    return io_result{ERROR_SUCCESS, sizeof v};
}

io_result smart_rcv_drive_data(linux_kernel& kernel, int fd, const void* in, DWORD in_size, void* out,
                               DWORD out_size) {
    if (!in || in_size < in_size_needed) return fail(ERROR_INVALID_PARAMETER);
    SENDCMDINPARAMS request;
    std::memcpy(&request, in, in_size_needed);
    const IDEREGS& regs = request.irDriveRegs;

    unsigned sectors = 0;
    if (regs.bCommandReg == ID_CMD) {
        sectors = 1;
    } else if (regs.bCommandReg == smart_cmd) {
        if (regs.bFeaturesReg == read_attributes || regs.bFeaturesReg == read_thresholds)
            sectors = 1;
        else if (regs.bFeaturesReg == smart_read_log)
            sectors = regs.bSectorCountReg;
    }
    if (sectors == 0) return fail(ERROR_INVALID_PARAMETER);
    const DWORD data_size = sectors * IDENTIFY_BUFFER_SIZE;
    if (!out || out_size < out_header_size + data_size) return fail(ERROR_INSUFFICIENT_BUFFER);

    // The command, the sector number (LBA low: the log address of READ LOG),
    // the feature and the number of sectors to read; the data follows.
    std::vector<std::uint8_t> args(4 + data_size, 0);
    args[0] = regs.bCommandReg;
    args[1] = regs.bSectorNumberReg;
    args[2] = regs.bFeaturesReg;
    args[3] = static_cast<std::uint8_t>(sectors);
    int r = kernel.ata_drive_cmd(fd, args.data());

    SENDCMDOUTPARAMS reply;
    std::memset(&reply, 0, sizeof reply);
    if (r == -EIO) {
        // The drive aborted the command. The kernel leaves the status and
        // error registers in the first two bytes when it learnt them.
        reply.DriverStatus.bDriverError = smart_ide_error;
        reply.DriverStatus.bIDEError = args[0] != regs.bCommandReg && args[1] ? args[1] : ata_abort;
        std::memcpy(out, &reply, out_header_size);
        return io_result{ERROR_SUCCESS, out_header_size};
    }
    if (r < 0) {
        int e = -r;
        return fail(e == ENOTTY || e == EINVAL || e == ENOSYS ? ERROR_INVALID_FUNCTION : win32_error_from_errno(e));
    }
    reply.cBufferSize = data_size;
    std::memcpy(out, &reply, out_header_size);
    std::memcpy(static_cast<BYTE*>(out) + out_header_size, args.data() + 4, data_size);
    return io_result{ERROR_SUCCESS, out_header_size + data_size};
}

}  // namespace win32compat
