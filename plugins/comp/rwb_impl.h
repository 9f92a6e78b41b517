// The local physical drive \\.\PhysicalDriveN: unbuffered, overlapped,
// sector-aligned reads on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include <windows.h>

#include "cached_rwb.h"
#include "scoped_handle.h"

namespace comp {

// The completion routine of every read request; the drive travels in the
// OVERLAPPED's hEvent, which ReadFileEx leaves to the caller.
VOID WINAPI read_completed(DWORD error, DWORD bytes_transferred, LPOVERLAPPED overlapped);

class rwb_impl final : public cached_rwb {
public:
    // Opens drive index as \\.\PhysicalDrive<index>. The drive ends up open,
    // or closed when it cannot be opened or answers no geometry. Raises
    // std::runtime_error for a sector size above 0x7FFFFFFF or a null handle.
    rwb_impl(std::uint32_t index, plugin_context* context);
    rwb_impl(const rwb_impl&) = delete;
    rwb_impl& operator=(const rwb_impl&) = delete;

    void destroy() override;
    const char* name() override;
    std::uint64_t size() override;
    std::uint32_t sector_size() override;
    bool drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;
    bool drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;
    bool read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

    // Closes the handle; the drive then answers size 0 and sector size 512.
    void close();

private:
    ~rwb_impl() = default;

    friend VOID WINAPI read_completed(DWORD error, DWORD bytes_transferred, LPOVERLAPPED overlapped);

    bool layout_query(DWORD code, void* buffer, std::uint32_t capacity, std::uint64_t* count);
    // One request of whole sectors at a sector-aligned offset into a
    // sector-aligned destination; true when all length bytes arrived.
    bool read_sectors(std::uint64_t offset, void* destination, DWORD length);
    // The byte read for an offset that is a multiple of the sector size.
    bool read_aligned(std::uint64_t offset, std::uint8_t* buffer, std::uint64_t length);

    // A read request of this drive that waits for its completion routine.
    // A read of the same drive from an APC that runs during the wait nests
    // inside it, so each request is marked complete on its own, never by a
    // flag that another request's routine would set.
    struct pending_read {
        const OVERLAPPED* overlapped;
        pending_read* outer;  // the request this one nests inside, if any
        DWORD bytes_transferred = 0;
        bool completed = false;
    };

    scoped_handle handle_;
    std::uint64_t size_ = 0;
    std::string name_;
    std::uint32_t sector_size_ = 512;
    DWORD bytes_transferred_ = 0;      // of the last routine that ran; written only by read_completed
    pending_read* pending_ = nullptr;  // innermost request in flight
};

}  // namespace comp
