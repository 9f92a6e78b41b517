// The slots of an MBR or EBR and the MBR disk's layout with its chain of
// extended boot records (mbr.cpp).
#pragma once

#include <cstdint>
#include <vector>

#include "disklayout/layout.h"
#include "sectors.h"

namespace disklayout::detail {

inline constexpr std::uint8_t type_gpt_protective = 0xEE;

struct mbr_entry {
    std::uint8_t boot;
    std::uint8_t type;
    std::uint32_t start;
    std::uint32_t count;
};

inline bool is_container_type(std::uint8_t type) { return type == 0x05 || type == 0x0F; }

mbr_entry entry_at(const std::vector<std::uint8_t>& sector, std::uint32_t slot);

// Whether every slot's boot indicator is 00h or 80h.
bool slots_valid(const std::vector<std::uint8_t>& sector);

// Whether any slot is used (a type other than 0).
bool has_used_slot(const std::vector<std::uint8_t>& sector);

// What an EEh slot makes of sector 0: nothing (no EEh slot), a protective MBR
// (the EEh slot alone), or a hybrid MBR (an EEh slot beside other used slots).
enum class gpt_slots { none, protective, hybrid };
gpt_slots classify_gpt_slots(const std::vector<std::uint8_t>& sector0);

// The MBR disk's layout from sector 0 and the EBR chain; false when an EBR of
// the chain cannot be read.
bool read_mbr(const sector_reader& r, const std::vector<std::uint8_t>& mbr, parsed_layout& out);

}  // namespace disklayout::detail
