// A drive's partition table as kalo layout shows it: the text with its bar
// and table, the partitions' Linux names and file systems, and the JSON
// document.
#pragma once

#include <cstdint>

#include "base/output.h"
#include "drives/drive_layout.h"
#include "drives/file_systems.h"
#include "drives/plugin_host.h"

namespace host {

// The heading, the bar and the partitions of drive d (drive n), then their
// file systems.
void print_layout_text(const drive_entry& d, std::uint32_t n, const drive_partitions& parts);

// The document of kalo layout --json.
json layout_json(const drive_entry& d, std::uint32_t n, const drive_partitions& parts);

// A partition's file system in the documents: {"type", "version", "label",
// "uuid", "source"} (source "probe" or "partition type"), or null when
// nothing is known; with "error" when the probe could not be made.
json file_system_json(const file_system_view& fs);

// The rows of a table of file systems as lsblk -f has them: Linux's name,
// type, version, label, UUID, after the columns the caller puts first.
std::vector<std::string> file_system_cells(const std::string& linux_name, const file_system_view& fs);

}  // namespace host
