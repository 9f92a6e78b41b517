// Sector reads through the disk's callback, shared by the parts of the
// reader (MBR, GPT, boot sector, the sector-size hint).
#pragma once

#include <cstdint>
#include <vector>

#include "disklayout/layout.h"

namespace disklayout::detail {

inline bool valid_sector_size(std::uint32_t s) { return s >= 512 && s <= 65536 && (s & (s - 1)) == 0; }

// A range outside the disk is not asked for (outside); a read the callback
// refuses or that throws is failed.
enum class read_outcome { ok, outside, failed };

class sector_reader {
public:
    explicit sector_reader(const disk& d) : d_(d), total_(d.size_bytes / d.sector_size) {}

    std::uint64_t total() const { return total_; }
    std::uint32_t sector_size() const { return d_.sector_size; }

    read_outcome read(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& buf) const {
        if (count == 0 || lba >= total_ || count > total_ - lba) return read_outcome::outside;
        buf.assign(static_cast<std::size_t>(count) * d_.sector_size, 0);
        try {
            return d_.read(lba, count, buf.data()) ? read_outcome::ok : read_outcome::failed;
        } catch (...) {
            return read_outcome::failed;
        }
    }

private:
    const disk& d_;
    std::uint64_t total_;
};

inline bool has_boot_signature(const std::vector<std::uint8_t>& sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

inline parsed_layout failed_layout() {
    parsed_layout out;
    out.code = status::read_error;
    return out;
}

}  // namespace disklayout::detail
