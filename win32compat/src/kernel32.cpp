// Handles, the last error, CreateFile, DeviceIoControl and the overlapped
// reads with completion routines, as kernel32 documents them.
#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <win32compat/device.h>
#include <win32compat/drive_map.h>

#include "hooks.h"
#include "unicode_util.h"

namespace win32compat {

device::~device() = default;
// By default no read is refused up front, and a failure shows only in the result of read.
DWORD device::accept_read(std::uint64_t, DWORD) { return ERROR_SUCCESS; }
device_source::~device_source() = default;

namespace {

// Kept per thread, so a failure on one thread cannot overwrite the code another is about to fetch.
thread_local DWORD last_error = ERROR_SUCCESS;

// access and flags are kept as given to CreateFile, because the rights and the overlapped and
// unbuffered modes are checked at each request, not at open.
struct handle_entry {
    std::shared_ptr<device> dev;
    DWORD access = 0;
    DWORD flags = 0;
};

// Handle values are never reused, so a closed handle stays invalid for good
// instead of silently naming a later device.
struct handle_table {
    std::mutex lock;
    std::unordered_map<std::uintptr_t, handle_entry> entries;
    // Starts above zero, so no table entry can have the null handle as its value. Guarded by lock,
    // like entries.
    std::uintptr_t next = 0x1000;
};

handle_table& handles() {
    static handle_table* table = new handle_table;  // outlives every static destructor
    return *table;
}

// Copies the entry out, so the request runs without the table lock and the copied pointer keeps
// the device alive even if another thread closes the handle meanwhile.
bool find_handle(HANDLE h, handle_entry& out) {
    auto& t = handles();
    std::lock_guard guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.entries.end()) return false;
    out = it->second;
    return true;
}

// A completion routine waiting for an alertable wait of the thread that
// issued the read.
// A user APC has no OVERLAPPED and runs apc(parameter) instead.
struct completion {
    LPOVERLAPPED_COMPLETION_ROUTINE routine;
    DWORD error;
    DWORD bytes;
    LPOVERLAPPED overlapped;
    // How many more alertable waits pass before delivery; at 0 the routine runs in the next one.
    std::uint32_t waits_left;
    PAPCFUNC apc = nullptr;
    ULONG_PTR parameter = 0;
};

// Per thread, because routines must run on the thread that issued the read; this also spares the
// queue a lock.
thread_local std::deque<completion> completions;

// Matches b at pos and ignores whatever follows it, so callers check the length themselves. Only
// ASCII letters are folded, whatever the locale.
bool equals_ignoring_case(const std::string& a, std::size_t pos, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() < pos + n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char x = a[pos + i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Parses a decimal drive number at pos; end receives the position after it.
bool parse_number(const std::string& s, std::size_t pos, std::size_t& value, std::size_t& end) {
    // Stops after nine digits, which keeps value below 1,000,000,000. A tenth digit is then found
    // at i and makes the parse fail instead of being cut off.
    std::size_t i = pos;
    value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - pos < 9) value = value * 10 + static_cast<std::size_t>(s[i++] - '0');
    end = i;
    return i > pos && (i == s.size() || s[i] < '0' || s[i] > '9');
}

// \\.\PhysicalDriveN, or a disk interface path \\?\kalo#disk#N#{guid}.
bool drive_index_of(const std::string& path, std::size_t& index) {
    std::size_t end = 0;
    if (equals_ignoring_case(path, 0, "\\\\.\\PhysicalDrive")) {
        // The prefix is 17 characters long. The number must end the path, so PhysicalDrive0
        // followed by a backslash names no drive.
        return parse_number(path, 17, index, end) && end == path.size();
    }
    if (equals_ignoring_case(path, 0, "\\\\?\\kalo#disk#")) {
        if (!parse_number(path, 14, index, end)) return false;
        // Builds the one valid path for this index and compares the whole of it, which checks the
        // GUID too. It also refuses leading zeros: #01# parses as 1, but the path built has #1#.
        std::string expected = utf16_to_utf8_lossy(disk_interface_path(index));
        return path.size() == expected.size() && equals_ignoring_case(path, 0, expected.c_str());
    }
    return false;
}

// Both CreateFile variants end here. The hook sees the arguments before any check, so refused
// calls are reported too. The device is opened before the table lock is taken, so a slow open does
// not hold up other handles.
HANDLE open_device(const std::string& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    hooks::file_opened(path, access, share, disposition, flags);
    std::size_t index = 0;
    if (!drive_index_of(path, index)) {
        last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING) {
        // A disk can only be opened, never created or truncated.
        last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    auto source = drive_source(index);
    if (!source) {
        last_error = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    // This counts as success although nothing is opened or entered in the table, so later calls
    // with the null handle fail with ERROR_INVALID_HANDLE.
    if (source->hands_out_null_handle()) {
        last_error = ERROR_SUCCESS;
        return nullptr;
    }
    // Preset for a source that returns null without setting a code; the check below also replaces
    // ERROR_SUCCESS, so a failed open never reports success.
    DWORD error = ERROR_FILE_NOT_FOUND;
    std::shared_ptr<device> dev = source->open(error);
    if (!dev) {
        last_error = error != ERROR_SUCCESS ? error : ERROR_FILE_NOT_FOUND;
        source->set_last_open_error(last_error);
        return INVALID_HANDLE_VALUE;
    }
    source->set_last_open_error(ERROR_SUCCESS);
    // Set before the handle enters the table, so no request can reach the device without its
    // number.
    dev->set_device_number(static_cast<DWORD>(index));
    auto& t = handles();
    std::lock_guard guard(t.lock);
    std::uintptr_t value = t.next;
    // Values are multiples of four, as on Windows: 0x1000, then 0x1004.
    t.next += 4;
    t.entries.emplace(value, handle_entry{std::move(dev), access, flags});
    last_error = ERROR_SUCCESS;
    return reinterpret_cast<HANDLE>(value);
}

// Ends the process with a message, so that a wait nothing can end shows up as a failure, not as a
// hang.
[[noreturn]] void wait_forever(const char* what) {
    std::fprintf(stderr,
                 "win32compat: %s would wait forever: no I/O completion is pending on this thread and nothing "
                 "else can wake it; stopping the process\n",
                 what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace

std::size_t open_handle_count() {
    auto& t = handles();
    std::lock_guard guard(t.lock);
    return t.entries.size();
}

}  // namespace win32compat

using namespace win32compat;

extern "C" {

DWORD WINAPI GetLastError(void) { return last_error; }

VOID WINAPI SetLastError(DWORD code) { last_error = code; }

HANDLE WINAPI CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
    if (!name) {
        last_error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    return open_device(name, access, share, disposition, flags);
}

HANDLE WINAPI CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                          DWORD flags, HANDLE) {
    if (!name) {
        last_error = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    return open_device(utf16_to_utf8_lossy(name), access, share, disposition, flags);
}

BOOL WINAPI CloseHandle(HANDLE h) {
    // Locals are destroyed in reverse order, so this has to stay declared before guard: the lock
    // is then released before the device's destructor can run.
    std::shared_ptr<device> released;  // destroyed outside the lock
    auto& t = handles();
    std::lock_guard guard(t.lock);
    auto it = t.entries.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == t.entries.end()) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    released = std::move(it->second.dev);
    t.entries.erase(it);
    return TRUE;
}

BOOL WINAPI DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                            LPDWORD returned, LPOVERLAPPED overlapped) {
    handle_entry entry;
    if (!find_handle(h, entry)) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    // Without an OVERLAPPED, returned is the only place for the byte count, so it is required.
    if (!overlapped && !returned) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if ((in_size && !in) || (out_size && !out)) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    // The access bits of the control code name the rights the handle needs.
    DWORD required = (code >> 14) & 3;
    // IOCTL_DISK_GET_DRIVE_GEOMETRY (0x70000) gives 0 and works on a handle opened with no access,
    // while IOCTL_SCSI_PASS_THROUGH (0x4D004) gives 3 and needs both read and write.
    if (((required & FILE_READ_ACCESS) && !(entry.access & (GENERIC_READ | GENERIC_ALL))) ||
        ((required & FILE_WRITE_ACCESS) && !(entry.access & (GENERIC_WRITE | GENERIC_ALL)))) {
        last_error = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    io_result r = entry.dev->control(code, in, in_size, out, out_size);
    // Stored on failure too, so a caller can learn how much output came with an error.
    if (returned) *returned = r.bytes;
    if (overlapped) {
        // Requests complete before the call returns; the OVERLAPPED only
        // receives the outcome.
        overlapped->Internal = r.error;
        overlapped->InternalHigh = r.bytes;
    }
    if (r.error != ERROR_SUCCESS) {
        last_error = r.error;
        return FALSE;
    }
    return TRUE;
}

// The data is read before the call returns; only the routine is put off until SleepEx. Bad
// arguments and refusals fail the call and queue nothing, while an error from the read itself
// still returns TRUE and reaches the caller through the routine.
BOOL WINAPI ReadFileEx(HANDLE h, LPVOID buffer, DWORD length, LPOVERLAPPED overlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    handle_entry entry;
    if (!find_handle(h, entry)) {
        last_error = ERROR_INVALID_HANDLE;
        return FALSE;
    }
    if (!overlapped || !routine || (length && !buffer) || !(entry.flags & FILE_FLAG_OVERLAPPED)) {
        last_error = ERROR_INVALID_PARAMETER;
        return FALSE;
    }
    if (!(entry.access & (GENERIC_READ | GENERIC_ALL))) {
        last_error = ERROR_ACCESS_DENIED;
        return FALSE;
    }
    // The cast has to come before the shift, since a 32-bit value cannot be shifted by 32.
    // OffsetHigh 1 and Offset 0x200 give 0x100000200.
    std::uint64_t offset = (static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset;
    if (entry.flags & FILE_FLAG_NO_BUFFERING) {
        // Unbuffered I/O moves whole sectors between sector-aligned memory
        // and sector-aligned device offsets; anything else is refused.
        std::uint64_t s = entry.dev->sector_size();
        // Zero is tested first because the remainders would divide by it. With 4096-byte sectors,
        // an offset of 512 is refused.
        if (s == 0 || offset % s || length % s || reinterpret_cast<std::uintptr_t>(buffer) % s) {
            last_error = ERROR_INVALID_PARAMETER;
            return FALSE;
        }
    }
    DWORD refusal = entry.dev->accept_read(offset, length);
    if (refusal != ERROR_SUCCESS) {
        last_error = refusal;
        return FALSE;
    }
    io_result r = entry.dev->read(offset, buffer, length);
    overlapped->Internal = r.error;
    overlapped->InternalHigh = r.bytes;
    // The queue keeps the caller's OVERLAPPED pointer, so that structure must live until the
    // routine has run. Closing the handle does not remove the entry.
    completions.push_back(completion{routine, r.error, r.bytes, overlapped, r.deliver_after_waits});
    last_error = ERROR_SUCCESS;
    return TRUE;
}

DWORD WINAPI SleepEx(DWORD milliseconds, BOOL alertable) {
    if (alertable && !completions.empty()) {
        // Runs every routine that is due, as an alertable wait does. Reads
        // still in flight stay queued; when nothing at all is due, the wait
        // lasts until the earliest of them completes.
        bool any_due = false;
        for (const completion& c : completions) any_due = any_due || c.waits_left == 0;
        // With waits of 2 and 1 queued, the first is made due and runs now; the second drops to 0
        // and runs in the next alertable wait.
        if (!any_due) completions.front().waits_left = 0;
        std::deque<completion> due, later;
        for (completion& c : completions) {
            if (c.waits_left == 0) {
                due.push_back(c);
            } else {
                --c.waits_left;
                later.push_back(c);
            }
        }
        // The queue is replaced before any routine runs, so a routine may issue another read or
        // call SleepEx without disturbing the loop below. What it queues waits for a later
        // alertable wait.
        completions.swap(later);
        for (const completion& c : due) {
            if (c.apc) {
                c.apc(c.parameter);
            } else {
                c.routine(c.error, c.bytes, c.overlapped);
            }
        }
        // Returns at once, without sleeping for the rest of the time given.
        return WAIT_IO_COMPLETION;
    }
    // Reached only when the wait is not alertable or this thread's queue is empty, so an infinite
    // wait could never end.
    if (milliseconds == INFINITE) wait_forever(alertable ? "SleepEx(INFINITE, TRUE)" : "SleepEx(INFINITE, FALSE)");
    if (milliseconds) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return 0;
}

// A fixed value that means the calling thread on whichever thread it is used; it is not in the
// handle table.
HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }

DWORD WINAPI QueueUserAPC(PAPCFUNC apc, HANDLE thread, ULONG_PTR parameter) {
    // Only the calling thread can be a target, because its queue is thread-local and other
    // threads' queues are out of reach.
    if (thread != GetCurrentThread()) {
        last_error = ERROR_INVALID_HANDLE;
        return 0;
    }
    if (!apc) {
        last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    // Zero waits left makes it due at the next alertable wait, ahead of reads still counting down;
    // among due entries the queue order holds.
    completions.push_back(completion{nullptr, 0, 0, nullptr, 0, apc, parameter});
    return 1;
}

}  // extern "C"
