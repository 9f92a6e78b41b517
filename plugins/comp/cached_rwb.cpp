// Block size, block reads and the read cache shared by both kinds of drive.
#include "cached_rwb.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>

namespace comp {

cached_rwb::cached_rwb(plugin_context* context) : context_(context) {}

std::uint64_t cached_rwb::block_size() { return block_size_; }

// Any value is stored, 0 included; read_blocks refuses to work with 0. The
// cache is addressed by byte offsets, so it stays valid.
void cached_rwb::set_block_size(std::uint64_t size) { block_size_ = size; }

bool cached_rwb::read_blocks(std::uint64_t first, void* destination, std::uint64_t count) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t b = block_size_;
    if (b == 0) return false;

    if (first > max / b) return false;
    std::uint64_t start = first * b;
    if (first > max - count) return false;
    if (first + count > max / b) return false;
    const std::uint64_t end = (first + count) * b;
    if (end > size()) return false;

    auto* out = static_cast<std::uint8_t*>(destination);
    if (!cache_.empty()) {
        const std::uint64_t cache_end = cache_offset_ + cache_.size();
        if (cache_offset_ <= start && start < cache_end) {
            const std::uint64_t served = std::min(end, cache_end) - start;
            if (served) std::memcpy(out, cache_.data() + (start - cache_offset_), served);
            if (end <= cache_end) return true;
            out += served;
            start = cache_end;
        }
    }

    const std::uint64_t rest = end - start;
    if (rest > max_cached) return read_bytes(start, out, rest);

    try {
        cache_.clear();
        cache_.resize(rest);
        if (!read_bytes(start, cache_.data(), rest)) {
            cache_.clear();
            return false;
        }
        cache_offset_ = start;
        if (rest) std::memcpy(out, cache_.data(), rest);
        return true;
    } catch (const std::exception&) {
        // Out of memory for the cache, or the drive failed while filling it:
        // one more attempt, straight into the caller's buffer.
        cache_.clear();
    }
    return read_bytes(start, out, rest);
}

std::uint32_t cached_rwb::sector_size() { return 512; }

bool cached_rwb::drive_layout(void*, std::uint32_t, std::uint64_t*) { return false; }

bool cached_rwb::drive_layout_ex(void*, std::uint32_t, std::uint64_t*) { return false; }

}  // namespace comp
