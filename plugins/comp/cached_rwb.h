// The base of both kinds of drive: block size, block reads and the read cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "kalo/interfaces.h"

namespace comp {

// Cache storage at a 4096-byte boundary, so that a fill of whole sectors of
// up to 4096 bytes reaches the device as one unbuffered request (into
// storage off the sector grid a drive must read the last sector apart).
// Growing the storage leaves the new bytes uninitialized: a fill overwrites
// them anyway.
template <typename T>
struct sector_aligned_allocator {
    using value_type = T;
    static constexpr std::size_t alignment = 4096;

    sector_aligned_allocator() noexcept = default;
    template <typename U>
    sector_aligned_allocator(const sector_aligned_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignment})); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, std::align_val_t{alignment}); }

    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0) {
            ::new (static_cast<void*>(p)) U;
        } else {
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        }
    }

    template <typename U>
    bool operator==(const sector_aligned_allocator<U>&) const noexcept { return true; }
};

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
    std::vector<std::uint8_t, sector_aligned_allocator<std::uint8_t>> cache_;
    std::uint64_t cache_offset_ = 0;
    plugin_context* context_;
};

}  // namespace comp
