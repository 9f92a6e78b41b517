// Offsets: a boot record keeps its disk signature at 440 and four 16-byte
// slots from 446 (boot flag, CHS start, type, CHS end, first LBA, sector
// count), 55h AAh at 510. A GPT header starts "EFI PART": revision 8, header
// size 12, header CRC32 16, its own LBA 24, the other header's 32, first and
// last usable LBA 40 and 48, disk GUID 56, entry array LBA 72, entry count
// 80, entry size 84, entry array CRC32 88.
#include "views/boot_record_view.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/text.h"
#include "drives/drive_layout.h"

namespace host {

namespace {

std::uint64_t little_endian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = v << 8 | p[i];
    return v;
}

json field(const char* name, std::size_t offset, std::size_t size, json value) {
    return {{"name", name}, {"offset", offset}, {"size", size}, {"value", std::move(value)}};
}

json number_field(const std::uint8_t* s, const char* name, std::size_t offset, std::size_t size) {
    return field(name, offset, size, little_endian(s + offset, size));
}

std::string hex_byte(std::uint8_t b) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

// Cylinder, head, sector as the slot packs them: head, then sector in the
// low six bits with the cylinder's top two bits above, then the cylinder's
// low byte.
std::string chs_text(const std::uint8_t* p) {
    const unsigned head = p[0], sector = p[1] & 0x3F, cylinder = (p[1] & 0xC0) << 2 | p[2];
    return std::to_string(cylinder) + "/" + std::to_string(head) + "/" + std::to_string(sector);
}

json slot_json(const std::uint8_t* s, std::size_t slot) {
    const std::size_t at = 446 + 16 * slot;
    const std::uint8_t* e = s + at;
    json fields = json::array();
    fields.push_back(field("boot_indicator", at, 1, hex_byte(e[0])));
    fields.push_back(field("chs_start", at + 1, 3, chs_text(e + 1)));
    fields.push_back(field("type", at + 4, 1, hex_byte(e[4])));
    fields.push_back(field("chs_end", at + 5, 3, chs_text(e + 5)));
    fields.push_back(number_field(s, "first_lba", at + 8, 4));
    fields.push_back(number_field(s, "sector_count", at + 12, 4));
    std::string name = mbr_type_name(e[4]);
    return {{"slot", slot}, {"type_name", name}, {"fields", std::move(fields)}};
}

json boot_record(const std::uint8_t* s, std::uint64_t lba) {
    json fields = json::array();
    fields.push_back(field("disk_signature", 440, 4, hex32(static_cast<std::uint32_t>(little_endian(s + 440, 4)))));
    fields.push_back(field("boot_signature", 510, 2, "0x55AA"));
    json slots = json::array();
    for (std::size_t slot = 0; slot < 4; ++slot) slots.push_back(slot_json(s, slot));
    return {{"kind", lba == 0 ? "mbr" : "ebr"}, {"fields", std::move(fields)}, {"slots", std::move(slots)}};
}

json gpt_header(const std::uint8_t* s) {
    guid_bytes disk{};
    std::memcpy(disk.data(), s + 56, disk.size());
    const auto revision = static_cast<std::uint32_t>(little_endian(s + 8, 4));
    json fields = json::array();
    fields.push_back(field("signature", 0, 8, "EFI PART"));
    fields.push_back(field("revision", 8, 4, std::to_string(revision >> 16) + "." + std::to_string(revision & 0xFFFF)));
    fields.push_back(number_field(s, "header_size", 12, 4));
    fields.push_back(field("header_crc32", 16, 4, hex32(static_cast<std::uint32_t>(little_endian(s + 16, 4)))));
    fields.push_back(number_field(s, "my_lba", 24, 8));
    fields.push_back(number_field(s, "alternate_lba", 32, 8));
    fields.push_back(number_field(s, "first_usable_lba", 40, 8));
    fields.push_back(number_field(s, "last_usable_lba", 48, 8));
    fields.push_back(field("disk_guid", 56, 16, guid_text(disk)));
    fields.push_back(number_field(s, "entries_lba", 72, 8));
    fields.push_back(number_field(s, "entry_count", 80, 4));
    fields.push_back(number_field(s, "entry_size", 84, 4));
    fields.push_back(field("entries_crc32", 88, 4, hex32(static_cast<std::uint32_t>(little_endian(s + 88, 4)))));
    return {{"kind", "gpt_header"}, {"fields", std::move(fields)}};
}

}  // namespace

json boot_record_json(const std::uint8_t* data, std::size_t size, std::uint64_t lba) {
    if (size >= 92 && std::memcmp(data, "EFI PART", 8) == 0) return gpt_header(data);
    if (size >= 512 && data[510] == 0x55 && data[511] == 0xAA) return boot_record(data, lba);
    return nullptr;
}

}  // namespace host
