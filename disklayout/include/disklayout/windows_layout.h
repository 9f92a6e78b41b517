// Where the members of Windows' drive layout structures lie in their x64
// byte images (DRIVE_LAYOUT_INFORMATION_EX with PARTITION_INFORMATION_EX,
// DRIVE_LAYOUT_INFORMATION with PARTITION_INFORMATION), for code that writes
// the images (src/image.cpp, which checks them against the declarations) and
// code that reads them without a platform header. The structure sizes are in
// layout.h.
#pragma once

#include <cstddef>

namespace disklayout::offsets {

namespace partition_information_ex {
inline constexpr std::size_t style = 0;
inline constexpr std::size_t starting_offset = 8;
inline constexpr std::size_t length = 16;
inline constexpr std::size_t number = 24;
inline constexpr std::size_t rewrite = 28;
inline constexpr std::size_t service = 29;
// PARTITION_INFORMATION_MBR
inline constexpr std::size_t mbr_type = 32;
inline constexpr std::size_t mbr_boot = 33;
inline constexpr std::size_t mbr_recognized = 34;
inline constexpr std::size_t mbr_hidden = 36;
inline constexpr std::size_t mbr_id = 40;
// PARTITION_INFORMATION_GPT
inline constexpr std::size_t gpt_type = 32;
inline constexpr std::size_t gpt_id = 48;
inline constexpr std::size_t gpt_attributes = 64;
inline constexpr std::size_t gpt_name = 72;
inline constexpr std::size_t gpt_name_units = 36;  // UTF-16 units, zero-padded
}  // namespace partition_information_ex

namespace drive_layout_information_ex {
inline constexpr std::size_t style = 0;
inline constexpr std::size_t count = 4;
// DRIVE_LAYOUT_INFORMATION_MBR
inline constexpr std::size_t mbr_signature = 8;
inline constexpr std::size_t mbr_checksum = 12;
// DRIVE_LAYOUT_INFORMATION_GPT
inline constexpr std::size_t gpt_disk_id = 8;
inline constexpr std::size_t gpt_usable_offset = 24;
inline constexpr std::size_t gpt_usable_length = 32;
inline constexpr std::size_t gpt_max_count = 40;
inline constexpr std::size_t entries = 48;
}  // namespace drive_layout_information_ex

namespace partition_information {
inline constexpr std::size_t starting_offset = 0;
inline constexpr std::size_t length = 8;
inline constexpr std::size_t hidden = 16;
inline constexpr std::size_t number = 20;
inline constexpr std::size_t type = 24;
inline constexpr std::size_t boot = 25;
inline constexpr std::size_t recognized = 26;
inline constexpr std::size_t rewrite = 27;
}  // namespace partition_information

namespace drive_layout_information {
inline constexpr std::size_t count = 0;
inline constexpr std::size_t signature = 4;
inline constexpr std::size_t entries = 8;
}  // namespace drive_layout_information

}  // namespace disklayout::offsets
