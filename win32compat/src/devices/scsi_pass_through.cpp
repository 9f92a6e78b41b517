#include "scsi_pass_through.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <ntddscsi.h>

namespace win32compat {

namespace {

constexpr DWORD structure_size = sizeof(SCSI_PASS_THROUGH);
constexpr ULONG max_timeout_seconds = 30 * 60 * 60;  // what Windows' port drivers accept

// Win32 codes Windows reports for requests its adapter could not carry out.
constexpr DWORD error_sem_timeout = 121;
constexpr DWORD error_bus_reset = 1111;
constexpr DWORD error_device_not_connected = 1167;

// sg_io_hdr host and driver codes (<scsi/scsi.h> names).
constexpr unsigned short did_ok = 0x00, did_no_connect = 0x01, did_time_out = 0x03, did_bad_target = 0x04,
                         did_reset = 0x08;
constexpr unsigned short driver_timeout = 0x06, driver_sense = 0x08;

io_result fail(DWORD error) { return io_result{error, 0}; }

// Whether [offset, offset + length) lies inside a buffer of size bytes and
// after the structure.
bool area_fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
    return offset >= structure_size && offset <= size && length <= size - offset;
}

DWORD error_from_sg_errno(int e) {
    switch (e) {
    case ENOTTY:
    case ENOSYS:
    case 515:  // ENOIOCTLCMD, as some drivers leak it
        return ERROR_INVALID_FUNCTION;
    default:
        return win32_error_from_errno(e);
    }
}

// The adapter could not deliver the command, or it did not complete.
DWORD error_from_transport(const sg_io_hdr& h) {
    switch (h.host_status) {
    case did_ok:
        break;
    case did_time_out:
        return error_sem_timeout;
    case did_no_connect:
    case did_bad_target:
        return error_device_not_connected;
    case did_reset:
        return error_bus_reset;
    default:
        return ERROR_IO_DEVICE;
    }
    unsigned driver = h.driver_status & 0x0F;
    if (driver == driver_timeout) return error_sem_timeout;
    if (driver != 0 && driver != driver_sense) return ERROR_IO_DEVICE;
    return ERROR_SUCCESS;
}

}  // namespace

io_result scsi_pass_through(linux_kernel& kernel, int fd, const void* in, DWORD in_size, void* out, DWORD out_size) {
    if (!in || !out || in_size < structure_size || out_size < structure_size) return fail(ERROR_INVALID_PARAMETER);
    SCSI_PASS_THROUGH spt;
    std::memcpy(&spt, in, structure_size);
    if (spt.Length != structure_size || spt.CdbLength == 0 || spt.CdbLength > sizeof spt.Cdb ||
        spt.DataIn > SCSI_IOCTL_DATA_UNSPECIFIED || spt.TimeOutValue > max_timeout_seconds)
        return fail(ERROR_INVALID_PARAMETER);

    const std::uint64_t data_offset = spt.DataBufferOffset;
    const std::uint64_t data_length = spt.DataTransferLength;
    if (data_length) {
        // Data in lands in the output, data out comes from the input; a
        // request of unspecified direction may do both.
        std::uint64_t limit = spt.DataIn == SCSI_IOCTL_DATA_IN    ? out_size
                              : spt.DataIn == SCSI_IOCTL_DATA_OUT ? in_size
                                                                  : std::min(in_size, out_size);
        if (!area_fits(data_offset, data_length, limit)) return fail(ERROR_INVALID_PARAMETER);
    }
    if (spt.SenseInfoLength && !area_fits(spt.SenseInfoOffset, spt.SenseInfoLength, out_size))
        return fail(ERROR_INVALID_PARAMETER);

    // One buffer for input and output, as the I/O manager gives a buffered
    // request: the input, then zero.
    std::vector<BYTE> system;
    try {
        system.assign(std::max(in_size, out_size), 0);
    } catch (const std::bad_alloc&) {
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(system.data(), in, in_size);

    unsigned char cdb[16];
    std::memcpy(cdb, spt.Cdb, sizeof cdb);
    unsigned char sense[255] = {};

    sg_io_hdr h;
    std::memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    if (data_length == 0)
        h.dxfer_direction = SG_DXFER_NONE;
    else if (spt.DataIn == SCSI_IOCTL_DATA_IN)
        h.dxfer_direction = SG_DXFER_FROM_DEV;
    else if (spt.DataIn == SCSI_IOCTL_DATA_OUT)
        h.dxfer_direction = SG_DXFER_TO_DEV;
    else
        h.dxfer_direction = SG_DXFER_TO_FROM_DEV;
    h.cmd_len = spt.CdbLength;
    h.cmdp = cdb;
    h.mx_sb_len = spt.SenseInfoLength;
    h.sbp = sense;
    h.dxfer_len = static_cast<unsigned>(data_length);
    h.dxferp = data_length ? system.data() + data_offset : nullptr;
    h.timeout = spt.TimeOutValue * 1000u;

    int r = kernel.sg_io(fd, h);
    if (r < 0) return fail(error_from_sg_errno(-r));
    if (DWORD e = error_from_transport(h)) return fail(e);

    std::uint64_t resid = h.resid > 0 ? static_cast<std::uint64_t>(h.resid) : 0;
    std::uint64_t transferred = data_length - std::min(resid, data_length);
    BYTE sense_length = std::min<BYTE>(h.sb_len_wr, spt.SenseInfoLength);
    if (sense_length) std::memcpy(system.data() + spt.SenseInfoOffset, sense, sense_length);

    spt.ScsiStatus = h.status;
    spt.SenseInfoLength = sense_length;
    spt.DataTransferLength = static_cast<ULONG>(transferred);
    std::memcpy(system.data(), &spt, structure_size);

    std::uint64_t returned = structure_size;
    if (sense_length) returned = std::max<std::uint64_t>(returned, spt.SenseInfoOffset + sense_length);
    if (data_length && spt.DataIn != SCSI_IOCTL_DATA_OUT) returned = std::max(returned, data_offset + transferred);
    std::memcpy(out, system.data(), returned);
    return io_result{ERROR_SUCCESS, static_cast<DWORD>(returned)};
}

}  // namespace win32compat
