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
#include "disklayout/windows_layout.h"

namespace disklayout {
namespace {

using detail::put16;
using detail::put32;
using detail::put64;

// The offsets written (disklayout/windows_layout.h).
namespace pie = offsets::partition_information_ex;
namespace dlx = offsets::drive_layout_information_ex;
namespace pi = offsets::partition_information;
namespace dl = offsets::drive_layout_information;

// The declarations with fixed-width members, to check the offsets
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
static_assert(offsetof(wire::partition_information_ex, style) == pie::style);
static_assert(offsetof(wire::partition_information_ex, starting_offset) == pie::starting_offset);
static_assert(offsetof(wire::partition_information_ex, length) == pie::length);
static_assert(offsetof(wire::partition_information_ex, number) == pie::number);
static_assert(offsetof(wire::partition_information_ex, rewrite) == pie::rewrite);
static_assert(offsetof(wire::partition_information_ex, service) == pie::service);
static_assert(offsetof(wire::partition_information_ex, mbr.type) == pie::mbr_type);
static_assert(offsetof(wire::partition_information_ex, mbr.boot) == pie::mbr_boot);
static_assert(offsetof(wire::partition_information_ex, mbr.recognized) == pie::mbr_recognized);
static_assert(offsetof(wire::partition_information_ex, mbr.hidden) == pie::mbr_hidden);
static_assert(offsetof(wire::partition_information_ex, mbr.id) == pie::mbr_id);
static_assert(offsetof(wire::partition_information_ex, gpt.type) == pie::gpt_type);
static_assert(offsetof(wire::partition_information_ex, gpt.id) == pie::gpt_id);
static_assert(offsetof(wire::partition_information_ex, gpt.attributes) == pie::gpt_attributes);
static_assert(offsetof(wire::partition_information_ex, gpt.name) == pie::gpt_name);
static_assert(sizeof(wire::partition_information_gpt::name) / sizeof(char16_t) == pie::gpt_name_units);
static_assert(offsetof(wire::drive_layout_information_ex, style) == dlx::style);
static_assert(offsetof(wire::drive_layout_information_ex, count) == dlx::count);
static_assert(offsetof(wire::drive_layout_information_ex, mbr.signature) == dlx::mbr_signature);
static_assert(offsetof(wire::drive_layout_information_ex, mbr.checksum) == dlx::mbr_checksum);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.disk_id) == dlx::gpt_disk_id);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.usable_offset) == dlx::gpt_usable_offset);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.usable_length) == dlx::gpt_usable_length);
static_assert(offsetof(wire::drive_layout_information_ex, gpt.max_count) == dlx::gpt_max_count);
static_assert(offsetof(wire::drive_layout_information_ex, entries) == dlx::entries);
static_assert(dlx::entries == drive_layout_ex_header_size);
static_assert(sizeof(wire::drive_layout_information_ex) == 192);
static_assert(sizeof(wire::partition_information) == partition_information_size);
static_assert(offsetof(wire::partition_information, starting_offset) == pi::starting_offset);
static_assert(offsetof(wire::partition_information, length) == pi::length);
static_assert(offsetof(wire::partition_information, hidden) == pi::hidden);
static_assert(offsetof(wire::partition_information, number) == pi::number);
static_assert(offsetof(wire::partition_information, type) == pi::type);
static_assert(offsetof(wire::partition_information, boot) == pi::boot);
static_assert(offsetof(wire::partition_information, recognized) == pi::recognized);
static_assert(offsetof(wire::partition_information, rewrite) == pi::rewrite);
static_assert(offsetof(wire::drive_layout_information, count) == dl::count);
static_assert(offsetof(wire::drive_layout_information, signature) == dl::signature);
static_assert(offsetof(wire::drive_layout_information, entries) == dl::entries);
static_assert(dl::entries == drive_layout_header_size);
static_assert(sizeof(wire::drive_layout_information) == 40);

void put_guid(std::uint8_t* p, const guid& g) { std::memcpy(p, g.bytes.data(), g.bytes.size()); }

void put_entry_ex(std::uint8_t* p, const partition& part, partition_style style) {
    put32(p + pie::style, static_cast<std::uint32_t>(style));
    put64(p + pie::starting_offset, part.starting_offset);
    put64(p + pie::length, part.length);
    put32(p + pie::number, part.number);
    p[pie::rewrite] = 0;
    p[pie::service] = 0;
    if (style == partition_style::mbr) {
        p[pie::mbr_type] = part.mbr_type;
        p[pie::mbr_boot] = part.boot_indicator ? 1 : 0;
        p[pie::mbr_recognized] = part.recognized ? 1 : 0;
        put32(p + pie::mbr_hidden, part.hidden_sectors);
    } else {
        put_guid(p + pie::gpt_type, part.type_guid);
        put_guid(p + pie::gpt_id, part.unique_guid);
        put64(p + pie::gpt_attributes, part.attributes);
        for (std::size_t k = 0; k < part.name.size(); ++k)
            put16(p + pie::gpt_name + 2 * k, static_cast<std::uint16_t>(part.name[k]));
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
    put32(out + dlx::style, static_cast<std::uint32_t>(layout.style));
    put32(out + dlx::count, static_cast<std::uint32_t>(count));
    if (layout.style == partition_style::mbr) {
        put32(out + dlx::mbr_signature, layout.mbr_signature);
        put32(out + dlx::mbr_checksum, layout.mbr_checksum);
    } else if (layout.style == partition_style::gpt) {
        put_guid(out + dlx::gpt_disk_id, layout.disk_id);
        put64(out + dlx::gpt_usable_offset, layout.starting_usable_offset);
        put64(out + dlx::gpt_usable_length, layout.usable_length);
        put32(out + dlx::gpt_max_count, layout.max_partition_count);
    }
    for (std::size_t i = 0; i < layout.partitions.size(); ++i)
        put_entry_ex(out + dlx::entries + partition_information_ex_size * i, layout.partitions[i], layout.style);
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
    put32(out + dl::count, static_cast<std::uint32_t>(count));
    put32(out + dl::signature, layout.mbr_signature);
    for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
        const partition& part = layout.partitions[i];
        std::uint8_t* p = out + dl::entries + partition_information_size * i;
        put64(p + pi::starting_offset, part.starting_offset);
        put64(p + pi::length, part.length);
        put32(p + pi::hidden, part.hidden_sectors);
        put32(p + pi::number, part.number);
        p[pi::type] = part.mbr_type;
        p[pi::boot] = part.boot_indicator ? 1 : 0;
        p[pi::recognized] = part.recognized ? 1 : 0;
        p[pi::rewrite] = 0;
    }
    return {status::ok, static_cast<std::uint32_t>(size)};
}

}  // namespace disklayout
