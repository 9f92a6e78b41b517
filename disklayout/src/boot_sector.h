// Sector 0 as a file system's boot sector, and the superfloppy layout that
// such a disk gets when its slots hold no table (boot_sector.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "disklayout/layout.h"
#include "sectors.h"

namespace disklayout::detail {

// Whether the sector is a file system's boot sector (a volume boot record).
bool is_volume_boot_record(const std::vector<std::uint8_t>& sector);

// The layout of a disk whose file system starts at sector 0: one partition
// over the whole disk.
parsed_layout superfloppy(const sector_reader& r, const std::vector<std::uint8_t>& sector0);

}  // namespace disklayout::detail
