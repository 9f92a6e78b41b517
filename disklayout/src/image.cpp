// Byte images of DRIVE_LAYOUT_INFORMATION_EX and DRIVE_LAYOUT_INFORMATION in
// their x64 layouts, little-endian, every byte not set below zero.
//
// Capacity: as the IOCTLs require, the buffer must hold at least the declared
// structure (one PartitionEntry included: 192 and 40 bytes) and the whole
// layout (48 + 144 n, 8 + 32 n bytes); otherwise nothing is written and the
// result is insufficient_buffer with the capacity needed. The bytes reported
// on success are the layout's size, which may be below the declared size.
//
// EX on GPT: IsServicePartition FALSE. EX on MBR: PartitionId zero. The
// legacy structure lists the same MBR slots as EX; a RAW disk gives a count of
// 0 and signature 0; a GPT disk fails with unsupported_style, as Windows fails
// the request for GPT disks.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "bytes.h"
#include "disklayout/layout.h"

namespace disklayout {
namespace {

using detail::put16;
using detail::put32;
using detail::put64;

// Offsets written, from the documented declarations.
namespace off {
// PARTITION_INFORMATION_EX
constexpr std::size_t pie_style = 0;
constexpr std::size_t pie_starting_offset = 8;
constexpr std::size_t pie_length = 16;
constexpr std::size_t pie_number = 24;
constexpr std::size_t pie_rewrite = 28;
constexpr std::size_t pie_service = 29;
constexpr std::size_t pie_mbr_type = 32;
constexpr std::size_t pie_mbr_boot = 33;
constexpr std::size_t pie_mbr_recognized = 34;
constexpr std::size_t pie_mbr_hidden = 36;
constexpr std::size_t pie_mbr_id = 40;
constexpr std::size_t pie_gpt_type = 32;
constexpr std::size_t pie_gpt_id = 48;
constexpr std::size_t pie_gpt_attributes = 64;
constexpr std::size_t pie_gpt_name = 72;
// DRIVE_LAYOUT_INFORMATION_EX
constexpr std::size_t dlx_style = 0;
constexpr std::size_t dlx_count = 4;
constexpr std::size_t dlx_mbr_signature = 8;
constexpr std::size_t dlx_mbr_checksum = 12;
constexpr std::size_t dlx_gpt_disk_id = 8;
constexpr std::size_t dlx_gpt_usable_offset = 24;
constexpr std::size_t dlx_gpt_usable_length = 32;
constexpr std::size_t dlx_gpt_max_count = 40;
constexpr std::size_t dlx_entries = 48;
// PARTITION_INFORMATION
constexpr std::size_t pi_starting_offset = 0;
constexpr std::size_t pi_length = 8;
constexpr std::size_t pi_hidden = 16;
constexpr std::size_t pi_number = 20;
constexpr std::size_t pi_type = 24;
constexpr std::size_t pi_boot = 25;
constexpr std::size_t pi_recognized = 26;
constexpr std::size_t pi_rewrite = 27;
// DRIVE_LAYOUT_INFORMATION
constexpr std::size_t dl_count = 0;
constexpr std::size_t dl_signature = 4;
constexpr std::size_t dl_entries = 8;
}  // namespace off

// The declarations with fixed-width members, to check the offsets above
// against the compiler's x64 layout.
namespace wire {
struct guid_t {
    std::uint32_t data1;
    std::uint16_t data2;
    std::uint16_t data3;
    std::uint8_t data4[8];
};
struct partition_information_mbr {
    std::uint8_t type;
    std::uint8_t boot;
    std::uint8_t recognized;
    std::uint32_t hidden;
    guid_t id;
};
struct partition_information_gpt {
    guid_t type;
    guid_t id;
    std::uint64_t attributes;
    char16_t name[36];
};
struct partition_information_ex {
    std::uint32_t style;
    std::int64_t starting_offset;
    std::int64_t length;
    std::uint32_t number;
    std::uint8_t rewrite;
    std::uint8_t service;
    union {
        partition_information_mbr mbr;
        partition_information_gpt gpt;
    };
};
struct drive_layout_information_mbr {
    std::uint32_t signature;
    std::uint32_t checksum;
};
struct drive_layout_information_gpt {
    guid_t disk_id;
    std::int64_t usable_offset;
    std::int64_t usable_length;
    std::uint32_t max_count;
};
struct drive_layout_information_ex {
    std::uint32_t style;
    std::uint32_t count;
    union {
        drive_layout_information_mbr mbr;
        drive_layout_information_gpt gpt;
    };
    partition_information_ex entries[1];
};
struct partition_information {
    std::int64_t starting_offset;
    std::int64_t length;
    std::uint32_t hidden;
    std::uint32_t number;
    std::uint8_t type;
    std::uint8_t boot;
    std::uint8_t recognized;
    std::uint8_t rewrite;
};
struct drive_layout_information {
    std::uint32_t count;
    std::uint32_t signature;
    partition_information entries[1];
};
}  // namespace wire

static_assert(sizeof(wire::guid_t) == 16);
static_assert(sizeof(wire::partition_information_ex) == partition_information_ex_size);
static_assert(offsetof(wire::partition_information_ex, style) == off::pie_style);
static_assert(offsetof(wire::partition_information_ex, starting_offset) == off::pie_starting_offset);
static_assert(offsetof(wire::partition_information_ex, length) == off::pie_length);
static_assert(offsetof(wire::partition_information_ex, number) == off::pie_number);
static_assert(offsetof(wire::partition_information_ex, rewrite) == off::pie_rewrite);
static_assert(offsetof(wire::partition_information_ex, service) == off::pie_service);
static_assert(offsetof(wire::partition_information_ex, mbr.type) == off::pie_mbr_type);
static_assert(offsetof(wire::partition_information_ex, mbr.boot) == off::pie_mbr_boot);
static_assert(offsetof(wire::partition_information_ex, mbr.recognized) == off::pie_mbr_recognized);
static_assert(offsetof(wire::partition_information_ex, mbr.hidden) == off::pie_mbr_hidden);
static_assert(offsetof(wire::partition_information_ex, mbr.id) == off::pie_mbr_id);
static_assert(offsetof(wire::partition_information_ex, gpt.type) == off::pie_gpt_type);
static_assert(offsetof(wire::partition_information_ex, gpt.id) == off::pie_gpt_id);
static_assert(offsetof(wire::partition_information_ex, gpt.attributes) == off::pie_gpt_attributes);
static_assert(offsetof(wire::partition_information_ex, gpt.name) == off::pie_gpt_name);
static_assert(offsetof(wire::drive_layout_information_ex, style) == off::dlx_style);
static_assert(offsetof(wire::drive_layout_information_ex, count) == off::dlx_count);
static_assert(offsetof(wire::drive_layout_information_ex, mbr.signature) == off::dlx_mbr_signature);
static_assert(offsetof(wire::drive_layout_information_ex, mbr.checksum) == off::dlx_mbr_checksum);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.disk_id) == off::dlx_gpt_disk_id);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.usable_offset) == off::dlx_gpt_usable_offset);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.usable_length) == off::dlx_gpt_usable_length);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.max_count) == off::dlx_gpt_max_count);
static_assert(offsetof(wire::drive_layout_information_ex, entries) == off::dlx_entries);
static_assert(off::dlx_entries == drive_layout_ex_header_size);
static_assert(sizeof(wire::drive_layout_information_ex) == 192);
static_assert(sizeof(wire::partition_information) == partition_information_size);
static_assert(offsetof(wire::partition_information, starting_offset) == off::pi_starting_offset);
static_assert(offsetof(wire::partition_information, length) == off::pi_length);
static_assert(offsetof(wire::partition_information, hidden) == off::pi_hidden);
static_assert(offsetof(wire::partition_information, number) == off::pi_number);
static_assert(offsetof(wire::partition_information, type) == off::pi_type);
static_assert(offsetof(wire::partition_information, boot) == off::pi_boot);
static_assert(offsetof(wire::partition_information, recognized) == off::pi_recognized);
static_assert(offsetof(wire::partition_information, rewrite) == off::pi_rewrite);
static_assert(offsetof(wire::drive_layout_information, count) == off::dl_count);
static_assert(offsetof(wire::drive_layout_information, signature) == off::dl_signature);
static_assert(offsetof(wire::drive_layout_information, entries) == off::dl_entries);
static_assert(off::dl_entries == drive_layout_header_size);
static_assert(sizeof(wire::drive_layout_information) == 40);

void put_guid(std::uint8_t* p, const guid& g) { std::memcpy(p, g.bytes.data(), g.bytes.size()); }

void put_entry_ex(std::uint8_t* p, const partition& part, partition_style style) {
    put32(p + off::pie_style, static_cast<std::uint32_t>(style));
    put64(p + off::pie_starting_offset, part.starting_offset);
    put64(p + off::pie_length, part.length);
    put32(p + off::pie_number, part.number);
    p[off::pie_rewrite] = 0;
    p[off::pie_service] = 0;
    if (style == partition_style::mbr) {
        p[off::pie_mbr_type] = part.mbr_type;
        p[off::pie_mbr_boot] = part.boot_indicator ? 1 : 0;
        p[off::pie_mbr_recognized] = part.recognized ? 1 : 0;
        put32(p + off::pie_mbr_hidden, part.hidden_sectors);
    } else {
        put_guid(p + off::pie_gpt_type, part.type_guid);
        put_guid(p + off::pie_gpt_id, part.unique_guid);
        put64(p + off::pie_gpt_attributes, part.attributes);
        for (std::size_t k = 0; k < part.name.size(); ++k)
            put16(p + off::pie_gpt_name + 2 * k, static_cast<std::uint16_t>(part.name[k]));
    }
}

}  // namespace

result write_drive_layout_ex(const disk& d, std::uint8_t* out, std::uint32_t capacity) {
    const parsed_layout layout = read_layout(d);
    if (layout.code != status::ok) return {layout.code, 0};

    const std::uint64_t count = layout.partitions.size();
    const std::uint64_t size = drive_layout_ex_header_size + partition_information_ex_size * count;
    const std::uint64_t needed = std::max<std::uint64_t>(size, sizeof(wire::drive_layout_information_ex));
    if (needed > capacity) return {status::insufficient_buffer, static_cast<std::uint32_t>(needed)};

    std::memset(out, 0, static_cast<std::size_t>(size));
    put32(out + off::dlx_style, static_cast<std::uint32_t>(layout.style));
    put32(out + off::dlx_count, static_cast<std::uint32_t>(count));
    if (layout.style == partition_style::mbr) {
        put32(out + off::dlx_mbr_signature, layout.mbr_signature);
        put32(out + off::dlx_mbr_checksum, layout.mbr_checksum);
    } else if (layout.style == partition_style::gpt) {
        put_guid(out + off::dlx_gpt_disk_id, layout.disk_id);
        put64(out + off::dlx_gpt_usable_offset, layout.starting_usable_offset);
        put64(out + off::dlx_gpt_usable_length, layout.usable_length);
        put32(out + off::dlx_gpt_max_count, layout.max_partition_count);
    }
    for (std::size_t i = 0; i < layout.partitions.size(); ++i)
        put_entry_ex(out + off::dlx_entries + partition_information_ex_size * i, layout.partitions[i], layout.style);
    return {status::ok, static_cast<std::uint32_t>(size)};
}

result write_drive_layout(const disk& d, std::uint8_t* out, std::uint32_t capacity) {
    const parsed_layout layout = read_layout(d);
    if (layout.code != status::ok) return {layout.code, 0};
    if (layout.style == partition_style::gpt) return {status::unsupported_style, 0};

    const std::uint64_t count = layout.partitions.size();
    const std::uint64_t size = drive_layout_header_size + partition_information_size * count;
    const std::uint64_t needed = std::max<std::uint64_t>(size, sizeof(wire::drive_layout_information));
    if (needed > capacity) return {status::insufficient_buffer, static_cast<std::uint32_t>(needed)};

    std::memset(out, 0, static_cast<std::size_t>(size));
    put32(out + off::dl_count, static_cast<std::uint32_t>(count));
    put32(out + off::dl_signature, layout.mbr_signature);
    for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
        const partition& part = layout.partitions[i];
        std::uint8_t* p = out + off::dl_entries + partition_information_size * i;
        put64(p + off::pi_starting_offset, part.starting_offset);
        put64(p + off::pi_length, part.length);
        put32(p + off::pi_hidden, part.hidden_sectors);
        put32(p + off::pi_number, part.number);
        p[off::pi_type] = part.mbr_type;
        p[off::pi_boot] = part.boot_indicator ? 1 : 0;
        p[off::pi_recognized] = part.recognized ? 1 : 0;
        p[off::pi_rewrite] = 0;
    }
    return {status::ok, static_cast<std::uint32_t>(size)};
}

}  // namespace disklayout
