// Buffers on a 4096-byte boundary: a local drive reads straight into them
// (its unbuffered reads need sector-aligned addresses) instead of into an
// aligned place inside and moving the bytes afterwards. A buffer of 2 MiB
// or more is laid on huge pages where the system has them: a direct read
// of several MiB into 4 KiB pages needs one scatter-gather segment per
// page, more than a device takes in one request (a virtio disk: 254), so
// the kernel splits it into many small requests; on huge pages it goes in
// a few large segments (by hand, 1 GiB in 8 MiB direct reads from a virtio
// disk: 0.2 s against 1.1 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace host {

constexpr std::size_t buffer_alignment = 4096;

struct aligned_delete {
    std::size_t alignment = buffer_alignment;
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(alignment)); }
};

using aligned_buffer = std::unique_ptr<std::uint8_t[], aligned_delete>;

inline aligned_buffer make_aligned_buffer(std::size_t size) {
    constexpr std::size_t huge = platform::huge_page_bytes;
    if (size < huge)
        return aligned_buffer(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t(buffer_alignment))));
    const std::size_t whole = (size + huge - 1) / huge * huge;
    auto* memory = static_cast<std::uint8_t*>(::operator new[](whole, std::align_val_t(huge)));
    platform::prefer_huge_pages(memory, whole);
    return aligned_buffer(memory, aligned_delete{huge});
}

}  // namespace host
