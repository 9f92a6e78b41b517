// The base of both kinds of drive: block size, block reads and the read cache.
#pragma once

#include <cstdint>
#include <vector>

#include "kalo/interfaces.h"

namespace comp {

class cached_rwb : public kalo::rwb {
public:
    std::uint64_t block_size() override;
    void set_block_size(std::uint64_t size) override;
    // Serves a request that begins inside the cached range from memory, reads
    // a rest of at most 1 MiB into the cache and a larger rest directly.
    bool read_blocks(std::uint64_t first, void* destination, std::uint64_t count) override;
    std::uint32_t sector_size() override;
    bool drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;
    bool drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;

    static constexpr std::uint64_t max_cached = 0x100000;

protected:
    explicit cached_rwb(plugin_context* context);
    ~cached_rwb() = default;

    plugin_context* context() const { return context_; }

private:
    std::uint64_t block_size_ = 512;
    std::vector<std::uint8_t> cache_;
    std::uint64_t cache_offset_ = 0;
    plugin_context* context_;
};

}  // namespace comp
