// The device model of the layer: what stands behind a handle.
//
// A handle opened on \\.\PhysicalDriveN (or on a disk interface's device
// path) refers to one device object. The kernel32 functions pass reads and
// control requests to it and turn its answers into Win32 results.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <windows.h>

namespace win32compat {

// The answer of a device to one request: a Win32 error code (0 for success)
// and the number of bytes transferred or returned.
struct io_result {
    DWORD error = ERROR_SUCCESS;
    DWORD bytes = 0;
    // Reads only: how many alertable waits of the issuing thread pass before
    // the completion is delivered (a read still in flight while other
    // asynchronous calls wake the thread). 0: at the next alertable wait.
    std::uint32_t deliver_after_waits = 0;
};

class WIN32COMPAT_API device {
public:
    virtual ~device();

    // Logical sector size: the unit of unbuffered reads on this device.
    virtual std::uint32_t sector_size() const = 0;

    // Reads length bytes at a device byte offset. A read that reaches past
    // the end delivers the bytes up to the end; one that starts at or past
    // the end fails with ERROR_SECTOR_NOT_FOUND.
    virtual io_result read(std::uint64_t offset, void* buffer, DWORD length) = 0;

    // Asked by ReadFileEx before it starts a read: a non-zero Win32 code makes
    // ReadFileEx itself fail with it, and nothing is read or queued.
    virtual DWORD accept_read(std::uint64_t offset, DWORD length);

    // Answers a DeviceIoControl request. The output buffer holds out_size
    // bytes; on success bytes is what was written to it.
    virtual io_result control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size) = 0;

    // The disk number IOCTL_STORAGE_GET_DEVICE_NUMBER reports: the drive map
    // index the device was opened under.
    DWORD device_number() const { return device_number_; }
    void set_device_number(DWORD number) { device_number_ = number; }

private:
    DWORD device_number_ = 0;
};

// One entry of the drive map: something that can be opened as a disk.
class WIN32COMPAT_API device_source {
public:
    virtual ~device_source();

    // Opens the device for one handle. On failure returns null and sets
    // error to the Win32 code CreateFile reports.
    virtual std::shared_ptr<device> open(DWORD& error) = 0;

    // The friendly name Windows' device installation would record for the
    // disk (UTF-16), read without opening the device.
    virtual std::u16string friendly_name() const = 0;

    // Whether SetupAPI lists a disk interface for this entry.
    virtual bool has_disk_interface() const { return true; }

    // Whether the disk is there at this moment: only a present disk's
    // interface is listed under DIGCF_PRESENT. A disk that is there but
    // refuses to be opened (no rights to it) is present, as on Windows.
    virtual bool present() const { return true; }

    // Tests only: CreateFile hands out a null handle for this entry.
    virtual bool hands_out_null_handle() const { return false; }

    // What the entry is, for messages ("disk.img", "/dev/loop0", ...).
    virtual std::string description() const = 0;

    // The Win32 code CreateFile reported the last time it opened this entry
    // (ERROR_SUCCESS when that open succeeded or none was tried): what the
    // system answered the open with (EACCES as ERROR_ACCESS_DENIED, EBUSY as
    // ERROR_SHARING_VIOLATION ...), kept for a host that says why a drive it
    // lists cannot be read, as GetLastError is gone by then.
    DWORD last_open_error() const { return last_open_error_.load(std::memory_order_relaxed); }
    void set_last_open_error(DWORD error) { last_open_error_.store(error, std::memory_order_relaxed); }

private:
    std::atomic<DWORD> last_open_error_{ERROR_SUCCESS};
};

}  // namespace win32compat
