// GPT disks: the headers, their entry arrays and the listed entries (gpt.cpp).
#pragma once

#include <cstdint>

#include "disklayout/layout.h"
#include "sectors.h"

namespace disklayout::detail {

inline constexpr std::uint32_t gpt_min_header_size = 92;

// Whether header (room bytes, one sector) starts with the "EFI PART"
// signature and holds a header size from 92 to room and a matching CRC32.
bool gpt_header_checksum_valid(const std::uint8_t* header, std::uint32_t room);

enum class gpt_outcome { found, absent, read_failed };

// Reads the GPT into out: the primary header at LBA 1 when it and its array
// are valid, else the backup header at the last LBA (gpt_backup_used set).
// absent when neither is valid, read_failed when a header or array that is
// looked at cannot be read; out is then left as it was.
gpt_outcome read_gpt(const sector_reader& r, parsed_layout& out);

}  // namespace disklayout::detail
