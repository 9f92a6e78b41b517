// Buffers on a 4096-byte boundary: a local drive reads straight into them
// (its unbuffered reads need sector-aligned addresses) instead of into an
// aligned place inside and moving the bytes afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace host {

constexpr std::size_t buffer_alignment = 4096;

struct aligned_delete {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(buffer_alignment)); }
};

using aligned_buffer = std::unique_ptr<std::uint8_t[], aligned_delete>;

inline aligned_buffer make_aligned_buffer(std::size_t size) {
    return aligned_buffer(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t(buffer_alignment))));
}

}  // namespace host
