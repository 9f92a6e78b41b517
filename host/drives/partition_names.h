// Naming one partition of a drive: by Windows' partition number, as the
// drive's layout gives it and kalo layout shows it, or by the name Linux
// gives its block device (p1 to p4 for the MBR's four slots, p5, p6, ...
// for the logical drives in the order of their chain; on a GPT disk the
// entry's index in the partition array plus one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drives/drive_layout.h"
#include "drives/plugin_host.h"

namespace host {

class remote_publication;

// One partition as the command line chose it.
struct partition_choice {
    std::uint32_t number = 0;  // Windows' PartitionNumber
    std::string linux_name;    // "p5"; empty when Linux gives it none
    std::uint64_t start = 0;   // bytes
    std::uint64_t length = 0;  // bytes
};

// Linux's name of each partition of view, in view's order: empty for a
// link of the logical drives' chain, for the one partition of a disk
// formatted whole and where the GPT's entry array cannot be read. On a GPT
// disk the array is read through the drive: the layout says nothing of
// unused entries between the used ones.
std::vector<std::string> linux_partition_names(const drive_entry& d, const layout_view& view,
                                               remote_publication* remote);

// The partition that text ("5", "p5") names on drive n. Throws
// host::failure (bad usage) for a container or a partition that does not
// exist, listing those that do.
partition_choice choose_partition(const layout_view& view, const std::vector<std::string>& linux_names,
                                  std::uint32_t n, const std::string& text);

// The number in a Linux name ("p5": 5), or 0 for none.
std::uint32_t linux_number(const std::string& linux_name);

// "1 (p1), 2 (p2), 3 (p5)": the partitions a choice can name.
std::string partition_list(const layout_view& view, const std::vector<std::string>& linux_names);

}  // namespace host
