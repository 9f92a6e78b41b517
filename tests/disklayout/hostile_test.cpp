// Damaged and hostile partition tables: each must end cleanly, with bounded
// reads, never asking for sectors outside the disk.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "support.h"

namespace {

using namespace dltest;
using disklayout::parsed_layout;
using disklayout::partition_style;
using disklayout::read_layout;
using disklayout::status;

constexpr const char* linux_fs = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
constexpr const char* basic_data = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr const char* disk_guid = "7C3A1E52-0B9D-4F6E-A1C8-3D5E7F9B2A40";

std::size_t count_logical(const parsed_layout& l) {
    std::size_t n = 0;
    for (const auto& p : l.partitions)
        if (p.table > 0 && p.recognized) ++n;
    return n;
}

// ---- MBR and the chain of extended boot records ----

constexpr std::uint32_t ext_start = 8192;

// A primary Linux partition and an extended partition at ext_start holding
// one logical drive in the EBR at ext_start, whose link slot is left to the test.
memory_disk mbr_with_extended(std::uint64_t size = 8u << 20) {
    memory_disk d(size, 512);
    set_mbr_slot(d, 0, 0, 0x80, 0x83, 2048, 2048);
    set_mbr_slot(d, 0, 1, 0, 0x05, ext_start, 8192);
    set_mbr_slot(d, ext_start, 0, 0, 0x83, 2048, 1024);
    return d;
}

struct chain_case {
    const char* name;
    std::function<void(memory_disk&)> build;
    std::size_t tables;  // EBRs listed
    std::uint64_t reads;  // sectors asked for, the MBR included
};

void PrintTo(const chain_case& c, std::ostream* os) { *os << c.name; }

class ebr_chain_test : public testing::TestWithParam<chain_case> {};

TEST_P(ebr_chain_test, ends_with_every_ebr_listed_once) {
    memory_disk d = mbr_with_extended();
    GetParam().build(d);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.code, status::ok);
    ASSERT_EQ(l.style, partition_style::mbr);
    EXPECT_EQ(l.partitions.size(), 4 + 4 * GetParam().tables);
    EXPECT_EQ(count_logical(l), GetParam().tables);
    EXPECT_EQ(d.reads, GetParam().reads);
    EXPECT_FALSE(d.out_of_range);
}

INSTANTIATE_TEST_SUITE_P(
    hostile, ebr_chain_test,
    testing::Values(
        chain_case{"LinkToItself", [](memory_disk& d) { set_mbr_slot(d, ext_start, 1, 0, 0x05, 0, 2048); }, 1, 2},
        chain_case{"TwoEbrsLinkingEachOther",
                   [](memory_disk& d) {
                       set_mbr_slot(d, ext_start, 1, 0, 0x05, 4096, 2048);
                       set_mbr_slot(d, ext_start + 4096, 0, 0, 0x07, 2048, 1024);
                       set_mbr_slot(d, ext_start + 4096, 1, 0, 0x0F, 0, 2048);
                   },
                   2, 3},
        chain_case{"ExtendedPartitionAtLba0",
                   [](memory_disk& d) { set_mbr_slot(d, 0, 1, 0, 0x05, 0, 8192); }, 0, 1},
        chain_case{"LinkPastTheDiskEnd",
                   [](memory_disk& d) { set_mbr_slot(d, ext_start, 1, 0, 0x05, 0x7FFFFFFF, 2048); }, 1, 2},
        chain_case{"ExtendedPartitionPastTheDiskEnd",
                   [](memory_disk& d) { set_mbr_slot(d, 0, 1, 0, 0x05, 0xFFFFFF00u, 8192); }, 0, 1},
        chain_case{"NextEbrWithoutSignature",
                   [](memory_disk& d) { set_mbr_slot(d, ext_start, 1, 0, 0x05, 4096, 2048); }, 1, 3},
        chain_case{"NextEbrWithInvalidBootIndicator",
                   [](memory_disk& d) {
                       set_mbr_slot(d, ext_start, 1, 0, 0x05, 4096, 2048);
                       set_mbr_slot(d, ext_start + 4096, 0, 0x20, 0x07, 2048, 1024);
                   },
                   1, 3},
        chain_case{"DiskTruncatedBeforeTheEbr", [](memory_disk& d) {
                       d.data.resize(ext_start * 512);
                       d.size_bytes = d.data.size();
                   }, 0, 1}),
    [](const testing::TestParamInfo<chain_case>& info) { return std::string(info.param.name); });

TEST(ebr_chain, link_past_the_disk_end_is_listed_but_not_followed) {
    memory_disk d = mbr_with_extended();
    set_mbr_slot(d, ext_start, 1, 0, 0x05, 0x7FFFFFFF, 2048);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.partitions.size(), 8u);
    const auto& link = l.partitions[5];
    EXPECT_EQ(link.mbr_type, 0x05);
    EXPECT_EQ(link.number, 0u);
    EXPECT_FALSE(link.recognized);
    EXPECT_EQ(link.starting_offset, (std::uint64_t{ext_start} + 0x7FFFFFFF) * 512);
    EXPECT_EQ(d.reads, 2u);
}

TEST(mbr, partition_past_the_disk_end_is_listed_as_stored) {
    memory_disk d(1u << 20, 512);  // 2048 sectors
    set_mbr_slot(d, 0, 0, 0, 0x83, 1024, 4096);
    set_mbr_slot(d, 0, 1, 0, 0x07, 0x7FFFFFFF, 16);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.style, partition_style::mbr);
    ASSERT_EQ(l.partitions.size(), 4u);
    EXPECT_EQ(l.partitions[0].starting_offset, 1024u * 512);
    EXPECT_EQ(l.partitions[0].length, 4096u * 512);
    EXPECT_EQ(l.partitions[0].number, 1u);
    EXPECT_EQ(l.partitions[1].starting_offset, std::uint64_t{0x7FFFFFFF} * 512);
    EXPECT_EQ(l.partitions[1].number, 2u);
    EXPECT_EQ(d.reads, 1u);
}

TEST(ebr_chain, long_chain_is_capped) {
    constexpr std::uint32_t ebrs = 200, step = 16;
    memory_disk d(std::uint64_t{ext_start + ebrs * step + 64} * 512, 512);
    set_mbr_slot(d, 0, 0, 0, 0x83, 2048, 2048);
    set_mbr_slot(d, 0, 1, 0, 0x05, ext_start, ebrs * step);
    for (std::uint32_t i = 0; i < ebrs; ++i) {
        set_mbr_slot(d, ext_start + i * step, 0, 0, 0x83, 8, 8);
        set_mbr_slot(d, ext_start + i * step, 1, 0, 0x05, (i + 1) * step, step);
    }
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.code, status::ok);
    const std::size_t cap = disklayout::max_extended_boot_records;
    EXPECT_EQ(l.partitions.size(), 4 + 4 * cap);
    EXPECT_EQ(count_logical(l), cap);
    EXPECT_EQ(d.reads, 1 + cap);
    EXPECT_EQ(l.partitions.back().table, cap);
    EXPECT_EQ(l.partitions[4 * cap].number, cap + 1);  // the last logical drive
}

// ---- GPT ----

memory_disk gpt_disk() {
    memory_disk d(4u << 20, 512);  // 8192 sectors; arrays of 32 sectors
    write_gpt(d, disk_guid,
              {{linux_fs, "11111111-2222-3333-4444-555555555555", 2048, 4095, 1, u"one", 0},
               {basic_data, "66666666-7777-8888-9999-AAAAAAAAAAAA", 4096, 6143, 0, u"two", 1}});
    return d;
}

std::uint64_t backup_lba(const memory_disk& d) { return d.sectors() - 1; }

void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// New entry count and size over the same array sectors, with the array's
// CRC32 made to match them, so that only the count and size are at stake.
void set_entries(memory_disk& d, std::uint8_t* h, std::uint32_t count, std::uint32_t size) {
    std::uint64_t array = 0;
    for (int i = 7; i >= 0; --i) array = (array << 8) | h[72 + i];
    put32(h + 80, count);
    put32(h + 84, size);
    put32(h + 88, disklayout::crc32(d.sector(array), std::size_t{count} * size));
}

struct header_damage {
    const char* name;
    std::function<void(memory_disk&, std::uint8_t* header)> damage;
    bool fix_crc;  // recompute the header CRC so only the damage itself is wrong
};

void PrintTo(const header_damage& c, std::ostream* os) { *os << c.name; }

class gpt_damage : public testing::TestWithParam<header_damage> {
protected:
    void damage(memory_disk& d, std::uint64_t lba) {
        std::uint8_t* h = d.sector(lba);
        GetParam().damage(d, h);
        if (GetParam().fix_crc) fix_gpt_header_crc(h);
    }
};

// Whatever the damage, the reads stay within the two headers, the two arrays
// of 16 KiB and sector 0.
constexpr std::uint64_t read_bound = 3 * 512 + 2 * 16384;

TEST_P(gpt_damage, primary_damaged_uses_backup) {
    memory_disk intact = gpt_disk();
    const parsed_layout expected = read_layout(intact.view());
    ASSERT_EQ(expected.style, partition_style::gpt);
    ASSERT_EQ(expected.partitions.size(), 2u);

    memory_disk d = gpt_disk();
    damage(d, 1);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.code, status::ok);
    ASSERT_EQ(l.style, partition_style::gpt);
    EXPECT_TRUE(l.gpt_backup_used);
    EXPECT_EQ(l.disk_id, expected.disk_id);
    EXPECT_EQ(l.max_partition_count, expected.max_partition_count);
    EXPECT_EQ(l.usable_length, expected.usable_length);
    ASSERT_EQ(l.partitions.size(), expected.partitions.size());
    for (std::size_t i = 0; i < l.partitions.size(); ++i) {
        EXPECT_EQ(l.partitions[i].starting_offset, expected.partitions[i].starting_offset);
        EXPECT_EQ(l.partitions[i].unique_guid, expected.partitions[i].unique_guid);
        EXPECT_EQ(l.partitions[i].name, expected.partitions[i].name);
    }
    EXPECT_LE(d.bytes_read, read_bound);
    EXPECT_FALSE(d.out_of_range);
}

TEST_P(gpt_damage, both_damaged_is_raw) {
    memory_disk d = gpt_disk();
    damage(d, 1);
    damage(d, backup_lba(d));
    const parsed_layout l = read_layout(d.view());
    EXPECT_EQ(l.code, status::ok);
    EXPECT_EQ(l.style, partition_style::raw);
    EXPECT_TRUE(l.partitions.empty());
    EXPECT_LE(d.bytes_read, read_bound);
    EXPECT_FALSE(d.out_of_range);

    std::uint8_t out[256];
    const auto r = disklayout::write_drive_layout_ex(d.view(), out, sizeof out);
    ASSERT_EQ(r.code, status::ok);
    EXPECT_EQ(r.bytes, disklayout::drive_layout_ex_header_size);
    EXPECT_EQ(out[0], 2);  // PARTITION_STYLE_RAW
    EXPECT_EQ(out[4], 0);
}

INSTANTIATE_TEST_SUITE_P(
    hostile, gpt_damage,
    testing::Values(
        header_damage{"HeaderCrcMismatch", [](memory_disk&, std::uint8_t* h) { h[60] ^= 0x01; }, false},
        header_damage{"NoSignature", [](memory_disk&, std::uint8_t* h) { h[0] = 'X'; }, true},
        header_damage{"HeaderSizeBelow92", [](memory_disk&, std::uint8_t* h) { put32(h + 12, 91); }, true},
        header_damage{"HeaderSizeAboveSector", [](memory_disk&, std::uint8_t* h) { put32(h + 12, 516); }, true},
        header_damage{"WrongMyLba", [](memory_disk&, std::uint8_t* h) { put64(h + 24, 7); }, true},
        header_damage{"LastUsablePastDiskEnd", [](memory_disk&, std::uint8_t* h) { put64(h + 48, 1u << 20); },
                      true},
        header_damage{"EntryCount2Pow32Minus1", [](memory_disk&, std::uint8_t* h) { put32(h + 80, 0xFFFFFFFFu); },
                      true},
        header_damage{"EntryArrayOverTheCap", [](memory_disk&, std::uint8_t* h) { put32(h + 80, 0x10000); }, true},
        header_damage{"EntrySizeBelow128", [](memory_disk&, std::uint8_t* h) { put32(h + 84, 64); }, true},
        header_damage{"EntrySizeZero", [](memory_disk&, std::uint8_t* h) { put32(h + 84, 0); }, true},
        header_damage{"EntrySizeNotMultipleOf8", [](memory_disk&, std::uint8_t* h) { put32(h + 84, 132); }, true},
        header_damage{"EntrySizeOverflowingCount",
                      [](memory_disk&, std::uint8_t* h) {
                          put32(h + 80, 0xFFFFFFFFu);
                          put32(h + 84, 0xFFFFFFF8u);
                      },
                      true},
        // UEFI's own rules on the header's fields and where things lie.
        header_damage{"FirstUsableLba0", [](memory_disk&, std::uint8_t* h) { put64(h + 40, 0); }, true},
        header_damage{"FirstUsableOverTheArrays", [](memory_disk&, std::uint8_t* h) { put64(h + 40, 20); }, true},
        header_damage{"LastUsableOverTheBackupArray",
                      [](memory_disk& d, std::uint8_t* h) { put64(h + 48, d.sectors() - 2); }, true},
        header_damage{"EntrySize136", [](memory_disk& d, std::uint8_t* h) { set_entries(d, h, 120, 136); }, true},
        header_damage{"EntrySize384NotAPowerOfTwo",
                      [](memory_disk& d, std::uint8_t* h) { set_entries(d, h, 32, 384); }, true},
        header_damage{"EntryArrayInsideTheUsableRange",
                      [](memory_disk& d, std::uint8_t* h) {
                          // Its own array, copied into the middle of the disk.
                          std::uint64_t array = 0;
                          for (int i = 7; i >= 0; --i) array = (array << 8) | h[72 + i];
                          std::memcpy(d.sector(7000), d.sector(array), 32 * 512);
                          put64(h + 72, 7000);
                      },
                      true},
        header_damage{"EntryArrayPastDiskEnd",
                      [](memory_disk& d, std::uint8_t* h) { put64(h + 72, d.sectors() - 8); }, true},
        header_damage{"EntryArrayOverHeader", [](memory_disk&, std::uint8_t* h) { put64(h + 72, 1); }, true},
        header_damage{"EntryArrayCrcMismatch",
                      [](memory_disk& d, std::uint8_t* h) {
                          std::uint64_t array = 0;
                          for (int i = 7; i >= 0; --i) array = (array << 8) | h[72 + i];
                          d.sector(array)[56] ^= 0x20;  // a letter of the first name
                      },
                      false}),
    [](const testing::TestParamInfo<header_damage>& info) { return std::string(info.param.name); });

TEST(gpt, used_entries_numbered_in_order_and_bad_ranges_skipped) {
    memory_disk d(4u << 20, 512);
    gpt_geometry g;
    g.entry_size = 256;  // a valid larger stride
    g.entry_count = 16;
    write_gpt(d, disk_guid,
              {{linux_fs, "00000000-0000-0000-0000-000000000001", 100, 199, 0, u"a", 1},
               {linux_fs, "00000000-0000-0000-0000-000000000002", 300, 299 - 100, 0, u"reversed", 3},
               {linux_fs, "00000000-0000-0000-0000-000000000003", 500, 1u << 20, 0, u"past last usable", 4},
               {basic_data, "00000000-0000-0000-0000-000000000004", 600, 699, 0x8000000000000000u, u"b", 9}},
              g);
    const parsed_layout l = read_layout(d.view());
    ASSERT_EQ(l.style, partition_style::gpt);
    EXPECT_EQ(l.max_partition_count, 16u);
    ASSERT_EQ(l.partitions.size(), 2u);
    EXPECT_EQ(l.partitions[0].number, 1u);
    EXPECT_EQ(l.partitions[0].gpt_entry_index, 1u);
    EXPECT_EQ(l.partitions[0].name_utf8(), "a");
    EXPECT_EQ(l.partitions[1].number, 2u);
    EXPECT_EQ(l.partitions[1].gpt_entry_index, 9u);
    EXPECT_EQ(l.partitions[1].starting_offset, 600u * 512);
    EXPECT_EQ(l.partitions[1].length, 100u * 512);
    EXPECT_EQ(l.partitions[1].attributes, 0x8000000000000000u);
}

TEST(gpt, truncated_disk_is_raw_as_for_libblkid) {
    memory_disk d = gpt_disk();
    d.data.resize(d.data.size() / 2);
    d.size_bytes = d.data.size();
    const parsed_layout l = read_layout(d.view());
    EXPECT_EQ(l.code, status::ok);
    EXPECT_EQ(l.style, partition_style::raw);
    EXPECT_FALSE(d.out_of_range);

    temp_dir dir;
    write_file(dir.path() / "cut.img", d.data);
    const auto oracle = probe_partitions(dir.path() / "cut.img", 512);
    ASSERT_TRUE(oracle);
    EXPECT_TRUE(oracle->partitions.empty());
}

TEST(gpt, hand_built_fixture_is_what_libblkid_sees) {
    memory_disk d = gpt_disk();
    temp_dir dir;
    write_file(dir.path() / "gpt.img", d.data);
    const auto oracle = probe_partitions(dir.path() / "gpt.img", 512);
    ASSERT_TRUE(oracle);
    EXPECT_EQ(oracle->type, "gpt");
    EXPECT_EQ(lower(oracle->id), lower(disk_guid));
    ASSERT_EQ(oracle->partitions.size(), 2u);
    EXPECT_EQ(oracle->partitions[1].uuid, "66666666-7777-8888-9999-aaaaaaaaaaaa");
    EXPECT_EQ(oracle->partitions[1].name, "two");
}

// ---- Read failures and disks without a table ----

struct read_case {
    const char* name;
    std::function<memory_disk()> make;
    status code;
    partition_style style;
    bool backup_used;
};

void PrintTo(const read_case& c, std::ostream* os) { *os << c.name; }

class reads_test : public testing::TestWithParam<read_case> {};

TEST_P(reads_test, end_as_expected) {
    memory_disk d = GetParam().make();
    const parsed_layout l = read_layout(d.view());
    EXPECT_EQ(l.code, GetParam().code);
    if (l.code == status::ok) {
        EXPECT_EQ(l.style, GetParam().style);
        EXPECT_EQ(l.gpt_backup_used, GetParam().backup_used);
    } else {
        EXPECT_TRUE(l.partitions.empty());
        std::uint8_t out[4096];
        std::memset(out, 0xCC, sizeof out);
        EXPECT_EQ(disklayout::write_drive_layout_ex(d.view(), out, sizeof out).code, GetParam().code);
        EXPECT_EQ(disklayout::write_drive_layout(d.view(), out, sizeof out).code, GetParam().code);
        EXPECT_EQ(out[0], 0xCC);
    }
    EXPECT_FALSE(d.out_of_range);
}

memory_disk failing(memory_disk d, std::function<bool(std::uint64_t)> fails) {
    d.fails = std::move(fails);
    return d;
}

INSTANTIATE_TEST_SUITE_P(
    hostile, reads_test,
    testing::Values(
        read_case{"Sector0Unreadable",
                  [] { return failing(mbr_with_extended(), [](std::uint64_t lba) { return lba == 0; }); },
                  status::read_error, partition_style::raw, false},
        read_case{"CallbackThrows",
                  [] {
                      return failing(mbr_with_extended(), [](std::uint64_t) -> bool { throw std::runtime_error("x"); });
                  },
                  status::read_error, partition_style::raw, false},
        read_case{"NextEbrUnreadable",
                  [] {
                      memory_disk d = mbr_with_extended();
                      set_mbr_slot(d, ext_start, 1, 0, 0x05, 4096, 2048);
                      set_mbr_slot(d, ext_start + 4096, 0, 0, 0x07, 2048, 1024);
                      return failing(std::move(d), [](std::uint64_t lba) { return lba == ext_start + 4096; });
                  },
                  status::read_error, partition_style::raw, false},
        read_case{"FirstEbrUnreadable",
                  [] { return failing(mbr_with_extended(), [](std::uint64_t lba) { return lba == ext_start; }); },
                  status::read_error, partition_style::raw, false},
        // A header or array that cannot be read is not a damaged one: the
        // backup is not asked in its place.
        read_case{"PrimaryHeaderUnreadable",
                  [] { return failing(gpt_disk(), [](std::uint64_t lba) { return lba == 1; }); },
                  status::read_error, partition_style::raw, false},
        read_case{"PrimaryArrayUnreadable",
                  [] { return failing(gpt_disk(), [](std::uint64_t lba) { return lba == 20; }); },
                  status::read_error, partition_style::raw, false},
        read_case{"BackupHeaderUnreadablePrimaryCorrupt",
                  [] {
                      memory_disk d = gpt_disk();
                      d.sector(1)[60] ^= 1;
                      return failing(std::move(d), [](std::uint64_t lba) { return lba == 8191; });
                  },
                  status::read_error, partition_style::raw, false},
        read_case{"BackupUnreadableNotNeeded",
                  [] { return failing(gpt_disk(), [](std::uint64_t lba) { return lba >= 8100; }); }, status::ok,
                  partition_style::gpt, false},
        read_case{"AllButSector0Unreadable",
                  [] { return failing(gpt_disk(), [](std::uint64_t lba) { return lba != 0; }); },
                  status::read_error, partition_style::raw, false},
        read_case{"SizeBeyondTheDataPrimaryIntact",
                  [] {
                      memory_disk d = gpt_disk();
                      d.data.resize(d.data.size() / 2);  // the backup cannot be read, and is not needed
                      return d;
                  },
                  status::ok, partition_style::gpt, false},
        read_case{"SizeBeyondTheDataPrimaryCorrupt",
                  [] {
                      memory_disk d = gpt_disk();
                      d.sector(1)[60] ^= 1;
                      d.data.resize(d.data.size() / 2);
                      return d;
                  },
                  status::read_error, partition_style::raw, false},
        read_case{"ProtectiveMbrWithoutGpt",
                  [] {
                      memory_disk d(1u << 20, 512);
                      set_mbr_slot(d, 0, 0, 0, 0xEE, 1, 2047);
                      return d;
                  },
                  status::ok, partition_style::raw, false},
        read_case{"ZeroDisk", [] { return memory_disk(1u << 20, 512); }, status::ok, partition_style::raw, false},
        read_case{"SignatureOnly",
                  [] {
                      memory_disk d(1u << 20, 512);
                      d.data[510] = 0x55;
                      d.data[511] = 0xAA;
                      return d;
                  },
                  status::ok, partition_style::mbr, false},
        // Boot code that ends in 55h AAh, with no file system's boot sector.
        read_case{"InvalidBootIndicatorNoVolume",
                  [] {
                      memory_disk d(1u << 20, 512);
                      set_mbr_slot(d, 0, 0, 0x80, 0x83, 2048, 2048);
                      set_mbr_slot(d, 0, 2, 0x01, 0x07, 4096, 2048);
                      return d;
                  },
                  status::ok, partition_style::raw, false},
        read_case{"SmallerThanOneSector", [] { return memory_disk(511, 512); }, status::ok, partition_style::raw,
                  false},
        read_case{"EmptyDisk", [] { return memory_disk(0, 512); }, status::ok, partition_style::raw, false},
        read_case{"SectorSizeNotPowerOfTwo",
                  [] {
                      memory_disk d = mbr_with_extended();
                      d.sector_size = 1000;
                      return d;
                  },
                  status::read_error, partition_style::raw, false}),
    [](const testing::TestParamInfo<read_case>& info) { return std::string(info.param.name); });

// A GPT cannot fit on a disk of one or two sectors: the MBR alone is read,
// its protective slot an ordinary one.
TEST(reads, tiny_disk_with_a_protective_slot_is_read_as_its_mbr) {
    for (std::uint64_t sectors : {1u, 2u}) {
        SCOPED_TRACE(sectors);
        memory_disk d(sectors * 512, 512);
        set_mbr_slot(d, 0, 0, 0, 0xEE, 1, 0xFFFFFFFFu);
        const parsed_layout l = read_layout(d.view());
        ASSERT_EQ(l.code, status::ok);
        ASSERT_EQ(l.style, partition_style::mbr);
        EXPECT_FALSE(l.hybrid_mbr);  // the EEh slot alone: no hybrid, only no room for a GPT
        ASSERT_EQ(l.partitions.size(), 4u);
        EXPECT_EQ(l.partitions[0].mbr_type, 0xEE);
        EXPECT_EQ(l.partitions[0].starting_offset, 512u);
        EXPECT_EQ(l.partitions[0].number, 1u);
        EXPECT_EQ(d.reads, 1u);
        EXPECT_FALSE(d.out_of_range);
    }
    // Three sectors hold a GPT; here there is none, so the disk is RAW.
    memory_disk d(3 * 512, 512);
    set_mbr_slot(d, 0, 0, 0, 0xEE, 1, 2);
    EXPECT_EQ(read_layout(d.view()).style, partition_style::raw);
}

TEST(reads, no_callback_is_a_read_error) {
    const disklayout::disk d{1u << 20, 512, {}};
    EXPECT_EQ(read_layout(d).code, status::read_error);
}

TEST(crc32, matches_the_standard_check_value) {
    const char* text = "123456789";
    EXPECT_EQ(disklayout::crc32(reinterpret_cast<const std::uint8_t*>(text), 9), 0xCBF43926u);
}

}  // namespace
