// A drive's partition table as kalo layout shows it: the text with its bar
// and table, and the JSON document.
#pragma once

#include <cstdint>

#include "base/output.h"
#include "drives/drive_layout.h"
#include "drives/plugin_host.h"

namespace host {

// The heading, the bar and the partitions of drive d (drive n).
void print_layout_text(const drive_entry& d, std::uint32_t n, const layout_view& view);

// The document of kalo layout --json.
json layout_json(const drive_entry& d, std::uint32_t n, const layout_view& view);

}  // namespace host
