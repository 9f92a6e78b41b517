// The local physical drive: opening, size and geometry, layout pass-through
// and sector-aligned unbuffered reads.
#include "rwb_impl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <windows.h>
#include <winioctl.h>

#include "comp.h"
#include "drive_name.h"

namespace comp {

namespace {

constexpr std::uint64_t max_request = std::numeric_limits<DWORD>::max();
constexpr DWORD max_sector_size = std::numeric_limits<DWORD>::max() >> 1;

// A scratch buffer at a sector-aligned address, as unbuffered reads require.
// Sector sizes need not be powers of two, so it over-allocates and aligns by
// hand.
class sector_buffer {
public:
    sector_buffer(std::uint64_t length, std::uint64_t alignment)
        : storage_(new std::uint8_t[length + alignment - 1]) {
        const std::uint64_t misalign = reinterpret_cast<std::uintptr_t>(storage_.get()) % alignment;
        data_ = storage_.get() + (misalign ? alignment - misalign : 0);
    }
    std::uint8_t* data() const { return data_; }

private:
    std::unique_ptr<std::uint8_t[]> storage_;
    std::uint8_t* data_;
};

// How a read at a sector-aligned offset splits: the direct part goes to
// buffer + pad, the first sector-aligned address inside the buffer; it is
// shortened by at most one sector so that it stays inside the buffer.
struct read_plan {
    std::uint64_t pad;
    std::uint64_t direct;
};

read_plan plan_read(const std::uint8_t* buffer, std::uint64_t length, std::uint64_t sector) {
    const std::uint64_t misalign = reinterpret_cast<std::uintptr_t>(buffer) % sector;
    const std::uint64_t pad = misalign ? sector - misalign : 0;
    std::uint64_t direct = length - length % sector;
    while (direct > 0 && length - direct < pad) direct -= sector;
    return {pad, direct};
}

}  // namespace

VOID WINAPI read_completed(DWORD, DWORD bytes_transferred, LPOVERLAPPED overlapped) {
    // A failed read shows as a byte count short of the request, so the error
    // code is not needed.
    if (!overlapped || !overlapped->hEvent) return;
    auto* drive = static_cast<rwb_impl*>(overlapped->hEvent);
    drive->bytes_transferred_ = bytes_transferred;
    for (rwb_impl::pending_read* p = drive->pending_; p; p = p->outer) {
        if (p->overlapped == overlapped) {
            p->bytes_transferred = bytes_transferred;
            p->completed = true;
            return;
        }
    }
}

rwb_impl::rwb_impl(std::uint32_t index, plugin_context* context) : cached_rwb(context) {
    // The enumerator tries every drive number up to the last one, most of
    // them absent: the name is put together without a formatter's streams.
    const std::string path = "\\\\.\\PhysicalDrive" + std::to_string(index);
    HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return;  // no such drive or no access: a closed drive
    handle_.install(handle);

    context_scope scope(context);

    PARTITION_INFORMATION partition;
    std::memset(&partition, 0, sizeof partition);
    DWORD returned = 0;
    if (DeviceIoControl(handle_.get(), IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &partition,
                        static_cast<DWORD>(sizeof partition), &returned, nullptr) &&
        returned == sizeof partition && partition.PartitionLength.QuadPart > 0) {
        size_ = static_cast<std::uint64_t>(partition.PartitionLength.QuadPart);
    }

    DISK_GEOMETRY geometry;
    std::memset(&geometry, 0, sizeof geometry);
    returned = 0;
    if (!DeviceIoControl(handle_.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                         static_cast<DWORD>(sizeof geometry), &returned, nullptr)) {
        close();
        return;
    }
    if (geometry.BytesPerSector > max_sector_size) throw std::runtime_error("too big sector size");
    if (geometry.BytesPerSector == 0) {
        // Nothing could be read in units of no bytes: treated as no geometry.
        close();
        return;
    }
    sector_size_ = geometry.BytesPerSector;
    if (size_ == 0) {
        size_ = static_cast<std::uint64_t>(geometry.Cylinders.QuadPart) * geometry.TracksPerCylinder *
                geometry.SectorsPerTrack * geometry.BytesPerSector;
    }

    // The handle is open, size and sector size are set and the scope is
    // open, so a log line of the friendly-name lookup goes to this context.
    name_drive(handle_.get(), index, name_);
}

void rwb_impl::destroy() { delete this; }

const char* rwb_impl::name() { return name_.c_str(); }

std::uint64_t rwb_impl::size() { return size_; }

std::uint32_t rwb_impl::sector_size() { return sector_size_; }

void rwb_impl::close() {
    handle_.reset();
    size_ = 0;
    sector_size_ = 512;
}

bool rwb_impl::drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    return layout_query(IOCTL_DISK_GET_DRIVE_LAYOUT, buffer, capacity, count);
}

bool rwb_impl::drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    return layout_query(IOCTL_DISK_GET_DRIVE_LAYOUT_EX, buffer, capacity, count);
}

// The driver's layout goes to the caller as it was written; the count is
// what the driver reported, also when the request failed.
bool rwb_impl::layout_query(DWORD code, void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    if (size_ == 0) return false;
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle_.get(), code, nullptr, 0, buffer, capacity, &returned, nullptr);
    if (count) *count = returned;
    return ok != FALSE;
}

bool rwb_impl::read_sectors(std::uint64_t offset, void* destination, DWORD length) {
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    overlapped.hEvent = static_cast<HANDLE>(this);
    pending_read request{&overlapped, pending_};
    // Calls nest, so the innermost request is the one that leaves first.
    struct unlink {
        pending_read*& head;
        pending_read& request;
        ~unlink() { head = request.outer; }
    } listed{pending_, request};
    pending_ = &request;
    if (!ReadFileEx(handle_.get(), destination, length, &overlapped, read_completed)) return false;
    // An alertable wait also ends after other completion routines or APCs of
    // this thread, an outer read's included; wait on until this request's own
    // routine has run, so that the OVERLAPPED and the destination outlive
    // the read.
    while (!request.completed) {
        if (SleepEx(INFINITE, TRUE) != WAIT_IO_COMPLETION) return false;
    }
    return request.bytes_transferred == length;
}

bool rwb_impl::read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    context_scope scope(context());
    auto* out = static_cast<std::uint8_t*>(buffer);
    const std::uint64_t sector = sector_size_;
    const std::uint64_t head = offset % sector;
    if (head == 0 || length == 0) return read_aligned(offset, out, length);

    // An offset inside a sector: the sector holding the first byte is read
    // whole into a scratch sector and its part from the offset on (or the
    // whole request, when it ends in that sector) is copied out. The rest
    // then starts on a sector boundary and is read as any aligned request:
    // bulk into the buffer, the last partial piece through a scratch buffer.
    // Every byte delivered is the device byte at its position, and only the
    // sectors covering the request are read.
    const std::uint64_t lead = std::min(length, sector - head);
    if (plan_read(out + lead, length - lead, sector).direct > max_request) return false;
    sector_buffer first(sector, sector);
    if (!read_sectors(offset - head, first.data(), static_cast<DWORD>(sector))) return false;
    std::memcpy(out, first.data() + head, lead);
    return read_aligned(offset + lead, out + lead, length - lead);
}

bool rwb_impl::read_aligned(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length) {
    const std::uint64_t sector = sector_size_;
    const read_plan plan = plan_read(buffer, length, sector);
    if (plan.direct > 0) {
        if (plan.direct > max_request) return false;  // one request at most, never split
        if (!read_sectors(offset, buffer + plan.pad, static_cast<DWORD>(plan.direct))) return false;
        if (plan.pad) std::memmove(buffer, buffer + plan.pad, plan.direct);
    }
    if (plan.direct == length) return true;

    // The last partial piece, 1 to 2S - 1 bytes, through one or two sectors.
    const std::uint64_t tail = length - plan.direct;
    const DWORD tail_length = static_cast<DWORD>(tail <= sector ? sector : 2 * sector);
    sector_buffer scratch(tail_length, sector);
    if (!read_sectors(offset + plan.direct, scratch.data(), tail_length)) return false;
    std::memcpy(buffer + plan.direct, scratch.data(), tail);
    return true;
}

}  // namespace comp
