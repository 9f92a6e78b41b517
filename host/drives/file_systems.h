// The partitions of a drive with what lies in them, as lsblk -f shows it:
// the partition table, Linux's name of each partition and its file system
// (type, version, label, UUID), probed through the drive. Where the build
// has no prober (Windows), the partition's type is all that is known and
// stands for the file system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drives/drive_layout.h"
#include "drives/layout_notes.h"
#include "drives/plugin_host.h"

namespace host {

class remote_publication;

struct file_system_view {
    bool known = false;               // the prober recognised one, or the partition's type names one
    bool from_partition_type = false; // known from the type alone: no label, no UUID
    std::string type, version, label, uuid;
    std::string error;                // why the probe could not be made; empty when it ran
};

struct drive_partitions {
    layout_view layout;
    layout_notes notes;                           // what the layout leaves unsaid
    std::vector<std::string> linux_names;         // one per partition of layout
    std::vector<std::string> device_nodes;        // one per partition: "/dev/sda5" on a block device, else empty
    std::vector<file_system_view> file_systems;   // one per partition; empty for containers
};

// The partition table of drive d (drive n) and, with probe, the file system
// of each partition that is not a container. Throws host::failure when the
// drive has no readable partition table.
drive_partitions read_partitions(const drive_entry& d, std::uint32_t n, remote_publication* remote, bool probe);

// The file system of the partition from start, length bytes long, probed
// through the drive.
file_system_view probe_partition(const drive_entry& d, std::uint64_t start, std::uint64_t length,
                                 remote_publication* remote);

}  // namespace host
