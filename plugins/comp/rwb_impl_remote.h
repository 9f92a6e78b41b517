// A drive reached through the host's disk service (IRemoteDisk) in the COM
// Global Interface Table instead of being opened locally.
#pragma once

#include <cstdint>
#include <vector>

#include "cached_rwb.h"

namespace comp {

// Describes itself once at construction; every read and layout query goes to
// the service afresh, which is fetched from the table on the calling thread
// for each operation and released right after it. A drive that got no
// description has size 0 and refuses every service operation.
class rwb_impl_remote final : public cached_rwb {
public:
    rwb_impl_remote(std::uint32_t index, plugin_context* context);

    void destroy() override;
    const char* name() override;
    std::uint64_t size() override;
    std::uint32_t sector_size() override;
    bool drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;
    bool drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) override;
    bool read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) override;

    static constexpr std::uint32_t no_cookie = 0xFFFFFFFF;

private:
    ~rwb_impl_remote() = default;

    // The operations at positions 7 and 8, which differ only in the method.
    bool layout(bool ex, void* buffer, std::uint32_t capacity, std::uint64_t* count);
    bool service_usable() const;

    std::uint32_t cookie_ = no_cookie;
    std::uint64_t size_ = 0;
    std::uint32_t sector_size_ = 512;
    std::vector<std::uint8_t> name_;
    std::uint32_t index_ = 0;
};

}  // namespace comp
