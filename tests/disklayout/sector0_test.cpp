// What sector 0 makes of a disk: a protective MBR (the EEh slot alone) sends
// the reader to the GPT, a hybrid MBR (an EEh slot beside other used slots)
// is an MBR disk listed as stored, with its GPT still to be had from
// read_hybrid_gpt; a file system's boot sector whose slots form a valid
// table with a used slot is read as that table, any other boot sector is a
// superfloppy. Hand-built disks, one change each.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>

#include "support.h"

namespace {

using namespace dltest;
using disklayout::parsed_layout;
using disklayout::partition_style;
using disklayout::read_hybrid_gpt;
using disklayout::read_layout;
using disklayout::status;

constexpr const char* linux_fs = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

// 8 MiB, a GPT of two partitions (2048-4095, 4096-8191) behind a protective
// MBR, as write_gpt leaves it.
memory_disk gpt_disk() {
    memory_disk d(8u << 20, 512);
    write_gpt(d, "7C3A1E52-0B9D-4F6E-A1C8-3D5E7F9B2A40",
              {{basic_data, "11111111-2222-3333-4444-555555555555", 2048, 4095, 0, u"win", 0},
               {linux_fs, "66666666-7777-8888-9999-AAAAAAAAAAAA", 4096, 8191, 0, u"linux", 1}});
    return d;
}

// The slots of a hybrid MBR as sgdisk -h writes them: an EEh slot over the
// GPT's own sectors and the two partitions mirrored.
void make_hybrid(memory_disk& d, int gpt_slot) {
    for (int s = 0; s < 4; ++s) set_mbr_slot(d, 0, s, 0, 0, 0, 0);
    int next = gpt_slot == 0 ? 1 : 0;
    set_mbr_slot(d, 0, gpt_slot, 0, 0xEE, 1, 2047);
    set_mbr_slot(d, 0, next++, 0x80, 0x07, 2048, 2048);
    if (next == gpt_slot) ++next;
    set_mbr_slot(d, 0, next, 0, 0x83, 4096, 4096);
}

void destroy_headers(memory_disk& d) {
    d.sector(1)[0] ^= 0xFF;
    d.sector(d.sectors() - 1)[0] ^= 0xFF;
}

struct stored_slot {
    std::uint8_t type;
    bool boot;
    std::uint32_t start;
    std::uint32_t count;
};

struct sector0_case {
    const char* name;
    std::function<void(memory_disk&)> change;  // applied to gpt_disk()
    partition_style style;
    bool hybrid;
    std::array<stored_slot, 4> slots;          // for MBR answers: sector 0's slots as they must be listed
    int gpt_behind;                            // read_hybrid_gpt's partitions, -1 for RAW
    bool gpt_backup;                           // read_hybrid_gpt took the backup header
};

void PrintTo(const sector0_case& c, std::ostream* os) { *os << c.name; }

class sector0 : public testing::TestWithParam<sector0_case> {};

TEST_P(sector0, decides_the_style_and_keeps_the_gpt_view) {
    const sector0_case& c = GetParam();
    memory_disk d = gpt_disk();
    c.change(d);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.code, status::ok);
    ASSERT_EQ(l.style, c.style);
    EXPECT_EQ(l.hybrid_mbr, c.hybrid);
    if (c.style == partition_style::gpt) {
        EXPECT_EQ(l.partitions.size(), 2u);
    } else if (c.style == partition_style::mbr) {
        EXPECT_EQ(d.reads, 1u);  // sector 0 alone: the GPT is not the layout's business
        ASSERT_EQ(l.partitions.size(), 4u);
        std::uint32_t number = 0;
        for (std::uint32_t s = 0; s < 4; ++s) {
            SCOPED_TRACE("slot " + std::to_string(s));
            const auto& p = l.partitions[s];
            const stored_slot& want = c.slots[s];
            EXPECT_EQ(p.slot, s);
            EXPECT_EQ(p.mbr_type, want.type);
            EXPECT_EQ(p.boot_indicator, want.boot);
            EXPECT_EQ(p.starting_offset, std::uint64_t{want.start} * 512);
            EXPECT_EQ(p.length, std::uint64_t{want.count} * 512);
            EXPECT_EQ(p.hidden_sectors, want.start);
            EXPECT_EQ(p.number, want.type != 0 ? ++number : 0u);
        }
    }

    const parsed_layout g = read_hybrid_gpt(d.view());
    ASSERT_EQ(g.code, status::ok);
    if (c.gpt_behind < 0) {
        EXPECT_EQ(g.style, partition_style::raw);
        EXPECT_TRUE(g.partitions.empty());
    } else {
        ASSERT_EQ(g.style, partition_style::gpt);
        ASSERT_EQ(g.partitions.size(), static_cast<std::size_t>(c.gpt_behind));
        EXPECT_EQ(g.partitions[0].starting_offset, 2048u * 512);
        EXPECT_EQ(g.partitions[1].length, 4096u * 512);
        EXPECT_EQ(g.partitions[1].name_utf8(), "linux");
        EXPECT_EQ(g.gpt_backup_used, c.gpt_backup);
    }
    EXPECT_FALSE(d.out_of_range);
}

constexpr stored_slot none{0, false, 0, 0};
constexpr stored_slot gpt_slot{0xEE, false, 1, 2047};
constexpr stored_slot ntfs{0x07, true, 2048, 2048};
constexpr stored_slot linux_slot{0x83, false, 4096, 4096};

INSTANTIATE_TEST_SUITE_P(
    slots, sector0,
    testing::Values(
        sector0_case{"ProtectiveMbr", [](memory_disk&) {}, partition_style::gpt, false, {}, -1, false},
        sector0_case{"ProtectiveSlotLast",
                     [](memory_disk& d) {
                         set_mbr_slot(d, 0, 0, 0, 0, 0, 0);
                         set_mbr_slot(d, 0, 3, 0, 0xEE, 1, 16383);
                     },
                     partition_style::gpt, false, {}, -1, false},
        // An unused slot is zero whatever its other bytes hold.
        sector0_case{"ProtectiveWithBytesInAnUnusedSlot",
                     [](memory_disk& d) { set_mbr_slot(d, 0, 2, 0x80, 0x00, 2048, 2048); }, partition_style::gpt,
                     false, {}, -1, false},
        sector0_case{"HybridGptSlotFirst", [](memory_disk& d) { make_hybrid(d, 0); }, partition_style::mbr, true,
                     {gpt_slot, ntfs, linux_slot, none}, 2, false},
        sector0_case{"HybridGptSlotLast", [](memory_disk& d) { make_hybrid(d, 2); }, partition_style::mbr, true,
                     {ntfs, linux_slot, gpt_slot, none}, 2, false},
        sector0_case{"HybridOneOtherSlot",
                     [](memory_disk& d) {
                         make_hybrid(d, 0);
                         set_mbr_slot(d, 0, 2, 0, 0, 0, 0);
                     },
                     partition_style::mbr, true, {gpt_slot, ntfs, none, none}, 2, false},
        sector0_case{"HybridThreeOtherSlots",
                     [](memory_disk& d) {
                         make_hybrid(d, 3);
                         set_mbr_slot(d, 0, 2, 0, 0x0C, 100, 1000);
                     },
                     partition_style::mbr, true, {{ntfs, linux_slot, {0x0C, false, 100, 1000}, gpt_slot}}, 2, false},
        sector0_case{"TwoGptSlots",
                     [](memory_disk& d) { set_mbr_slot(d, 0, 1, 0, 0xEE, 1, 2047); }, partition_style::mbr, true,
                     {{{0xEE, false, 1, 16383}, gpt_slot, none, none}}, 2, false},
        sector0_case{"HybridPrimaryHeaderDamaged",
                     [](memory_disk& d) {
                         make_hybrid(d, 0);
                         d.sector(1)[0] ^= 0xFF;
                     },
                     partition_style::mbr, true, {gpt_slot, ntfs, linux_slot, none}, 2, true},
        sector0_case{"HybridBothHeadersGone",
                     [](memory_disk& d) {
                         make_hybrid(d, 0);
                         destroy_headers(d);
                     },
                     partition_style::mbr, true, {gpt_slot, ntfs, linux_slot, none}, -1, false},
        sector0_case{"ProtectiveMbrBothHeadersGone", [](memory_disk& d) { destroy_headers(d); },
                     partition_style::raw, false, {}, -1, false},
        sector0_case{"PlainMbr",
                     [](memory_disk& d) {
                         set_mbr_slot(d, 0, 0, 0x80, 0x07, 2048, 2048);
                         set_mbr_slot(d, 0, 1, 0, 0x83, 4096, 4096);
                     },
                     partition_style::mbr, false, {ntfs, linux_slot, none, none}, -1, false}),
    [](const testing::TestParamInfo<sector0_case>& info) { return std::string(info.param.name); });

// A hybrid's extended partition is followed like any MBR's.
TEST(hybrid_mbr, follows_its_extended_partition) {
    memory_disk d = gpt_disk();
    make_hybrid(d, 0);
    set_mbr_slot(d, 0, 3, 0, 0x05, 10240, 4096);
    set_mbr_slot(d, 10240, 0, 0, 0x0B, 63, 1000);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.style, partition_style::mbr);
    EXPECT_TRUE(l.hybrid_mbr);
    ASSERT_EQ(l.partitions.size(), 8u);
    EXPECT_EQ(l.partitions[4].mbr_type, 0x0B);
    EXPECT_EQ(l.partitions[4].starting_offset, (10240u + 63u) * 512);
    EXPECT_EQ(l.partitions[4].number, 4u);  // after EEh, 07h and 83h
}

// The GPT view reads what it needs and fails as the layout would; the
// layout of the same disk never depends on the GPT's sectors.
TEST(hybrid_mbr, gpt_view_fails_on_a_read_error_the_layout_never_sees) {
    for (std::uint64_t bad : {std::uint64_t{1}, std::uint64_t{2}}) {
        SCOPED_TRACE("LBA " + std::to_string(bad) + " unreadable");
        memory_disk d = gpt_disk();
        make_hybrid(d, 0);
        d.fails = [bad](std::uint64_t lba) { return lba == bad; };
        const parsed_layout l = read_layout(d.view());
        EXPECT_EQ(l.code, status::ok);
        EXPECT_EQ(l.style, partition_style::mbr);
        const parsed_layout g = read_hybrid_gpt(d.view());
        EXPECT_EQ(g.code, status::read_error);
        EXPECT_TRUE(g.partitions.empty());
    }
    memory_disk d = gpt_disk();
    make_hybrid(d, 0);
    d.fails = [](std::uint64_t lba) { return lba == 0; };
    EXPECT_EQ(read_hybrid_gpt(d.view()).code, status::read_error);
}

// On a disk of one or two sectors no GPT fits: nothing to read behind a hybrid.
TEST(hybrid_mbr, tiny_disk_has_no_gpt_view) {
    memory_disk d(2 * 512, 512);
    set_mbr_slot(d, 0, 0, 0, 0xEE, 1, 1);
    set_mbr_slot(d, 0, 1, 0, 0x83, 1, 1);
    EXPECT_TRUE(read_layout(d.view()).hybrid_mbr);
    const parsed_layout g = read_hybrid_gpt(d.view());
    EXPECT_EQ(g.code, status::ok);
    EXPECT_EQ(g.style, partition_style::raw);
    EXPECT_EQ(d.reads, 2u);  // sector 0, once for each call
    EXPECT_FALSE(d.out_of_range);
}

// ---- Boot sectors ----

// A FAT16 boot sector (jump, BPB) on a 1 MiB disk, disk signature 0x12345678.
memory_disk boot_sector_disk() {
    memory_disk d(1u << 20, 512);
    std::uint8_t* s = d.sector(0);
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'm', 'k', 'f', 's', '.', 'f', 'a', 't',
                                 0x00, 0x02, 4, 1, 0, 2, 0x00, 0x02, 0x00, 0x08, 0xF8, 2, 0};
    std::memcpy(s, boot, sizeof boot);
    s[440] = 0x78, s[441] = 0x56, s[442] = 0x34, s[443] = 0x12;
    s[510] = 0x55;
    s[511] = 0xAA;
    return d;
}

struct boot_case {
    const char* name;
    std::function<void(memory_disk&)> slots;
    bool superfloppy;
    stored_slot first;  // slot 0 as listed, when not a superfloppy
};

void PrintTo(const boot_case& c, std::ostream* os) { *os << c.name; }

class boot_sector : public testing::TestWithParam<boot_case> {};

TEST_P(boot_sector, keeps_a_valid_table_and_is_a_superfloppy_otherwise) {
    const boot_case& c = GetParam();
    memory_disk d = boot_sector_disk();
    c.slots(d);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.code, status::ok);
    ASSERT_EQ(l.style, partition_style::mbr);
    EXPECT_EQ(l.superfloppy, c.superfloppy);
    if (c.superfloppy) {
        ASSERT_EQ(l.partitions.size(), 1u);
        EXPECT_EQ(l.partitions[0].length, 1u << 20);
        EXPECT_EQ(l.partitions[0].mbr_type, 0x01);  // FAT12 by its cluster count
        EXPECT_FALSE(l.partitions[0].boot_indicator);
        EXPECT_EQ(l.mbr_signature, 0u);
        return;
    }
    ASSERT_EQ(l.partitions.size(), 4u);
    EXPECT_EQ(l.mbr_signature, 0x12345678u);
    const auto& p = l.partitions[0];
    EXPECT_EQ(p.mbr_type, c.first.type);
    EXPECT_EQ(p.boot_indicator, c.first.boot);
    EXPECT_EQ(p.starting_offset, std::uint64_t{c.first.start} * 512);
    EXPECT_EQ(p.length, std::uint64_t{c.first.count} * 512);
    EXPECT_EQ(p.hidden_sectors, c.first.start);
    EXPECT_EQ(p.number, 1u);
    EXPECT_TRUE(p.recognized);
    for (std::size_t s = 1; s < 4; ++s) EXPECT_TRUE(l.partitions[s].is_unused());
}

INSTANTIATE_TEST_SUITE_P(
    slots, boot_sector,
    testing::Values(
        // mkfs.fat --mbr=y and mformat: 80h, the FAT's type, from LBA 0 over the volume.
        boot_case{"OneSlotOverTheVolume", [](memory_disk& d) { set_mbr_slot(d, 0, 0, 0x80, 0x06, 0, 2048); }, false,
                  {0x06, true, 0, 2048}},
        boot_case{"SlotLongerThanTheDisk", [](memory_disk& d) { set_mbr_slot(d, 0, 0, 0x00, 0x0C, 0, 4096); },
                  false, {0x0C, false, 0, 4096}},
        boot_case{"SlotPastSector0", [](memory_disk& d) { set_mbr_slot(d, 0, 0, 0x00, 0x83, 1024, 1024); }, false,
                  {0x83, false, 1024, 1024}},
        boot_case{"SlotsEmpty", [](memory_disk&) {}, true, {}},
        boot_case{"UnusedSlotWithBytes", [](memory_disk& d) { set_mbr_slot(d, 0, 1, 0x80, 0x00, 0, 2048); }, true,
                  {}},
        boot_case{"InvalidBootIndicator",
                  [](memory_disk& d) {
                      set_mbr_slot(d, 0, 0, 0x80, 0x06, 0, 2048);
                      set_mbr_slot(d, 0, 3, 0x4F, 0x20, 0x6F6D6552, 0x20726F);  // text of boot code
                  },
                  true, {}}),
    [](const testing::TestParamInfo<boot_case>& info) { return std::string(info.param.name); });

}  // namespace
