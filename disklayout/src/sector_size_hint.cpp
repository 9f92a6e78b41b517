// Whether a disk read with the wrong logical sector size holds a GPT made for
// the other one: a GPT's primary header is at LBA 1 (UEFI 2.10, section
// 5.3.1), so a disk partitioned on 4096-byte sectors has it at byte 4096, one
// partitioned on 512-byte sectors at byte 512. Read with the other sector
// size, such a disk shows as RAW (its protective MBR finds no header at its
// LBA 1 nor at its last LBA).
#include <optional>
#include <vector>

#include "disklayout/layout.h"
#include "gpt.h"
#include "sectors.h"

namespace disklayout {

std::optional<std::uint32_t> gpt_sector_size_hint(const disk& d) {
    if (!detail::valid_sector_size(d.sector_size) || !d.read) return std::nullopt;
    if (d.sector_size != 512 && d.sector_size != 4096) return std::nullopt;
    const std::uint32_t other = d.sector_size == 512 ? 4096 : 512;

    // The header of the other sector size fills its LBA 1: bytes other to 2 x other.
    const std::uint64_t first = other / d.sector_size;
    const std::uint64_t end = (2 * other + d.sector_size - 1) / d.sector_size;
    std::vector<std::uint8_t> bytes;
    const detail::sector_reader r(d);
    if (r.read(first, static_cast<std::uint32_t>(end - first), bytes) != detail::read_outcome::ok) return std::nullopt;
    const std::uint8_t* header = bytes.data() + (other - first * d.sector_size);
    if (!detail::gpt_header_checksum_valid(header, other)) return std::nullopt;
    return other;
}

}  // namespace disklayout
