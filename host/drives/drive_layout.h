// The partition table of a drive as the plug-in hands it out: byte images of
// Windows' DRIVE_LAYOUT_INFORMATION_EX and DRIVE_LAYOUT_INFORMATION (x64
// layouts), decoded at the offsets of disklayout/windows_layout.h, so that
// the host needs no platform header.
// Also the names of partition types and GPT attributes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace host {

using guid_bytes = std::array<std::uint8_t, 16>;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" from a GUID in Windows' memory
// layout (first three fields little-endian).
std::string guid_text(const guid_bytes& guid);

enum class layout_style { mbr, gpt, raw };

struct partition_view {
    std::size_t slot = 0;        // index in the PartitionEntry array
    std::uint32_t number = 0;    // PartitionNumber; 0 for containers
    std::uint64_t start = 0;     // bytes
    std::uint64_t length = 0;    // bytes
    // MBR
    std::uint8_t mbr_type = 0;
    bool boot = false;
    bool recognized = false;
    std::uint32_t hidden_sectors = 0;
    // GPT
    guid_bytes type_guid{};
    guid_bytes id{};
    std::uint64_t attributes = 0;
    std::string name;            // UTF-8
    bool past_end = false;       // runs past the end of the disk (as stored; see mark_past_end)

    // An extended partition or a link of the logical drives' chain.
    bool container() const { return mbr_type == 0x05 || mbr_type == 0x0F; }
};

struct layout_view {
    layout_style style = layout_style::raw;
    bool extended_form = true;   // from DRIVE_LAYOUT_INFORMATION_EX
    std::uint32_t signature = 0; // MBR disk signature
    guid_bytes disk_id{};        // GPT
    std::uint64_t usable_start = 0;
    std::uint64_t usable_length = 0;
    std::uint32_t max_partitions = 0;
    std::uint32_t entry_count = 0;          // PartitionCount as given
    std::vector<partition_view> partitions; // used entries only (MBR slots of type 0 left out)
};

// Nothing, with a reason in error, when the bytes are not a well-formed image.
std::optional<layout_view> decode_layout_ex(const std::uint8_t* data, std::size_t size, std::string& error);
std::optional<layout_view> decode_layout(const std::uint8_t* data, std::size_t size, std::string& error);

// Marks the partitions that end past disk_size bytes. The drive lists them
// as their tables store them; the host shows that they run past the end.
void mark_past_end(layout_view& view, std::uint64_t disk_size);

// "Linux", "NTFS/exFAT/HPFS", ... or empty when unknown.
std::string mbr_type_name(std::uint8_t type);
std::string gpt_type_name(const guid_bytes& type);
// Names of the set attribute bits ("required", "no-block-io", "legacy-boot",
// "read-only", "hidden", "no-automount", "bit 48" ...).
std::vector<std::string> gpt_attribute_names(std::uint64_t attributes, const guid_bytes& type);

}  // namespace host
