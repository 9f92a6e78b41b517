// libblkid's view of a disk image's partition table: the oracle that the
// partition-table reader and the layer's layouts are checked against.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kalo_test {

// One partition as libblkid's partition probe reports it (start and size in
// 512-byte units, as libblkid counts them).
struct oracle_partition {
    int partno = 0;
    std::uint64_t start = 0;
    std::uint64_t size = 0;
    int type = 0;
    std::string type_string;
    std::string uuid;
    std::string name;
    std::uint64_t flags = 0;
    bool extended = false;
    bool logical = false;
};

struct oracle_table {
    std::string type;  // "dos", "gpt"; empty without a table
    std::string id;
    std::vector<oracle_partition> partitions;
};

// Probes an image file's partitions with libblkid, reading it with this
// sector size; nullopt when the probe cannot be set up, a table without
// partitions when libblkid finds none.
std::optional<oracle_table> probe_partitions(const std::filesystem::path& image, std::uint32_t sector_size);

}  // namespace kalo_test
