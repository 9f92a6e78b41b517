// The disk drawn as one bar, as disk tools show it: each partition a
// segment as wide as its share of the disk, labelled with its number; free
// space blank; an extended partition (a container) outlined with ( and )
// around the logical drives it holds.
//
//   |         [==1===][==2===](       [==3===](       [==4===])|
//
// In plain characters the segments are [==N==]; in colour they are blocks
// of colour with the number in them, the outlines coloured alike.
#pragma once

#include <cstdint>
#include <string>

#include "drives/drive_layout.h"

namespace host {

enum class bar_style { plain, colour };

// The bar for a disk of disk_size bytes, `width` columns between the two
// '|' ends (at least 8), without a line end.
std::string layout_bar(const layout_view& view, std::uint64_t disk_size, unsigned width, bar_style style);

}  // namespace host
