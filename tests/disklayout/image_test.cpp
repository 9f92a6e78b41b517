// The byte images read back through Windows' declarations of
// DRIVE_LAYOUT_INFORMATION_EX and DRIVE_LAYOUT_INFORMATION.
#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <vector>

#include "support.h"

namespace {

using namespace dltest;
using disklayout::status;

static_assert(sizeof(PARTITION_INFORMATION_EX) == disklayout::partition_information_ex_size);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) == disklayout::drive_layout_ex_header_size);
static_assert(sizeof(PARTITION_INFORMATION) == disklayout::partition_information_size);
static_assert(offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) == disklayout::drive_layout_header_size);

// An 8-byte aligned output buffer, pre-filled so untouched bytes show.
struct out_buffer {
    std::vector<std::uint64_t> words;
    explicit out_buffer(std::size_t bytes) : words((bytes + 7) / 8, 0xCCCCCCCCCCCCCCCCull) {}
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(words.data()); }
    std::uint32_t size() const { return static_cast<std::uint32_t>(words.size() * 8); }
    bool untouched() const {
        for (auto w : words)
            if (w != 0xCCCCCCCCCCCCCCCCull) return false;
        return true;
    }
};

memory_disk load(const image_case& c, std::string& skip) {
    const prepared_image& img = prepare(c);
    skip = img.skip;
    if (!img.skip.empty()) return memory_disk(0, c.sector_size);
    EXPECT_EQ(img.error, "");
    return memory_disk(read_file(img.path), c.sector_size);
}

bool is_zero(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    for (std::size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

GUID make_guid(DWORD d1, WORD d2, WORD d3, std::initializer_list<BYTE> d4) {
    GUID g{d1, d2, d3, {}};
    std::copy(d4.begin(), d4.end(), g.Data4);
    return g;
}

TEST(drive_layout_ex, mbr_lists_four_slots_per_table) {
    std::string skip;
    memory_disk disk = load(mbr_image(), skip);
    if (!skip.empty()) GTEST_SKIP() << "cannot partition an image here: " << skip;

    out_buffer buf(8192);
    const auto r = disklayout::write_drive_layout_ex(disk.view(), buf.data(), buf.size());
    ASSERT_EQ(r.code, status::ok);
    const auto* dl = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
    ASSERT_EQ(dl->PartitionStyle, DWORD{PARTITION_STYLE_MBR});
    ASSERT_EQ(dl->PartitionCount, 12u);  // the MBR and two EBRs
    EXPECT_EQ(r.bytes, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 12 * sizeof(PARTITION_INFORMATION_EX));
    EXPECT_EQ(dl->Mbr.Signature, 0x12345678u);
    DWORD sum = 0;
    for (std::size_t i = 0; i < 512; i += 4) {
        DWORD v;
        std::memcpy(&v, disk.data.data() + i, 4);
        sum += v;
    }
    EXPECT_EQ(static_cast<DWORD>(dl->Mbr.CheckSum + sum), 0u);
    EXPECT_TRUE(is_zero(reinterpret_cast<const BYTE*>(dl) + 16, 32));  // rest of the union

    struct row {
        int index;
        ULONGLONG start_lba, sectors;
        BYTE type;
        bool boot, recognized;
        DWORD number;
    };
    const row used[] = {
        {0, 2048, 8192, 0x83, true, true, 1},    {1, 10240, 8192, 0x07, false, true, 2},
        {2, 18432, 8192, 0x0C, false, true, 3},  {3, 26624, 65536, 0x05, false, false, 0},
        {4, 28672, 8192, 0x83, false, true, 4},  {8, 38912, 8192, 0x82, false, true, 5},
    };
    for (const row& x : used) {
        SCOPED_TRACE("entry " + std::to_string(x.index));
        const PARTITION_INFORMATION_EX& e = dl->PartitionEntry[x.index];
        EXPECT_EQ(e.PartitionStyle, PARTITION_STYLE_MBR);
        EXPECT_EQ(e.StartingOffset.QuadPart, static_cast<LONGLONG>(x.start_lba * 512));
        EXPECT_EQ(e.PartitionLength.QuadPart, static_cast<LONGLONG>(x.sectors * 512));
        EXPECT_EQ(e.PartitionNumber, x.number);
        EXPECT_EQ(e.RewritePartition, FALSE);
        EXPECT_EQ(e.Mbr.PartitionType, x.type);
        EXPECT_EQ(e.Mbr.BootIndicator, x.boot ? TRUE : FALSE);
        EXPECT_EQ(e.Mbr.RecognizedPartition, x.recognized ? TRUE : FALSE);
    }
    // Primaries count hidden sectors from LBA 0, a logical drive from its EBR.
    EXPECT_EQ(dl->PartitionEntry[0].Mbr.HiddenSectors, 2048u);
    EXPECT_EQ(dl->PartitionEntry[3].Mbr.HiddenSectors, 26624u);
    EXPECT_EQ(dl->PartitionEntry[4].Mbr.HiddenSectors, 28672u - 26624u);

    // The first EBR's link: a container at the second EBR, counted from the
    // start of the extended partition; the second logical drive lies behind it.
    const PARTITION_INFORMATION_EX& link = dl->PartitionEntry[5];
    EXPECT_EQ(link.Mbr.PartitionType, PARTITION_EXTENDED);
    EXPECT_EQ(link.PartitionNumber, 0u);
    EXPECT_EQ(link.Mbr.RecognizedPartition, FALSE);
    const ULONGLONG second_ebr = static_cast<ULONGLONG>(link.StartingOffset.QuadPart) / 512;
    EXPECT_EQ(second_ebr, 26624u + link.Mbr.HiddenSectors);
    EXPECT_EQ(second_ebr + dl->PartitionEntry[8].Mbr.HiddenSectors, 38912u);

    for (int i : {6, 7, 9, 10, 11}) {
        SCOPED_TRACE("unused entry " + std::to_string(i));
        EXPECT_TRUE(is_zero(&dl->PartitionEntry[i], sizeof(PARTITION_INFORMATION_EX)));
    }
}

TEST(drive_layout, mbr_matches_the_extended_form) {
    std::string skip;
    memory_disk disk = load(mbr_image(), skip);
    if (!skip.empty()) GTEST_SKIP() << "cannot partition an image here: " << skip;

    out_buffer ex(8192), legacy(8192);
    ASSERT_EQ(disklayout::write_drive_layout_ex(disk.view(), ex.data(), ex.size()).code, status::ok);
    const auto r = disklayout::write_drive_layout(disk.view(), legacy.data(), legacy.size());
    ASSERT_EQ(r.code, status::ok);
    const auto* dlx = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(ex.data());
    const auto* dl = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION*>(legacy.data());
    ASSERT_EQ(dl->PartitionCount, 12u);
    EXPECT_EQ(r.bytes, offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) + 12 * sizeof(PARTITION_INFORMATION));
    EXPECT_EQ(dl->Signature, 0x12345678u);
    for (DWORD i = 0; i < dl->PartitionCount; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const PARTITION_INFORMATION& p = dl->PartitionEntry[i];
        const PARTITION_INFORMATION_EX& e = dlx->PartitionEntry[i];
        EXPECT_EQ(p.StartingOffset.QuadPart, e.StartingOffset.QuadPart);
        EXPECT_EQ(p.PartitionLength.QuadPart, e.PartitionLength.QuadPart);
        EXPECT_EQ(p.HiddenSectors, e.Mbr.HiddenSectors);
        EXPECT_EQ(p.PartitionNumber, e.PartitionNumber);
        EXPECT_EQ(p.PartitionType, e.Mbr.PartitionType);
        EXPECT_EQ(p.BootIndicator, e.Mbr.BootIndicator);
        EXPECT_EQ(p.RecognizedPartition, e.Mbr.RecognizedPartition);
        EXPECT_EQ(p.RewritePartition, FALSE);
    }
    EXPECT_EQ(dl->PartitionEntry[0].BootIndicator, TRUE);
    EXPECT_EQ(dl->PartitionEntry[8].PartitionType, 0x82);
}

TEST(drive_layout_ex, gpt_entries_with_guids_names_and_attributes) {
    std::string skip;
    memory_disk disk = load(gpt_image(), skip);
    if (!skip.empty()) GTEST_SKIP() << "cannot partition an image here: " << skip;

    out_buffer buf(4096);
    const auto r = disklayout::write_drive_layout_ex(disk.view(), buf.data(), buf.size());
    ASSERT_EQ(r.code, status::ok);
    const auto* dl = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
    ASSERT_EQ(dl->PartitionStyle, DWORD{PARTITION_STYLE_GPT});
    ASSERT_EQ(dl->PartitionCount, 3u);
    EXPECT_EQ(r.bytes, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 3 * sizeof(PARTITION_INFORMATION_EX));
    EXPECT_EQ(dl->Gpt.DiskId, make_guid(0x1B2C3D4E, 0x5F60, 0x4718, {0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8, 0x09}));
    // 16 MiB: 32768 sectors; 34 before the usable area and 33 after it.
    EXPECT_EQ(dl->Gpt.StartingUsableOffset.QuadPart, 34 * 512);
    EXPECT_EQ(dl->Gpt.UsableLength.QuadPart, (32768 - 33 - 34) * 512);
    EXPECT_EQ(dl->Gpt.MaxPartitionCount, 128u);

    const GUID linux_fs = make_guid(0x0FC63DAF, 0x8483, 0x4772, {0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4});
    const GUID basic_data = make_guid(0xEBD0A0A2, 0xB9E5, 0x4433, {0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7});
    const GUID esp = make_guid(0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B});
    struct row {
        LONGLONG start, sectors;
        GUID type;
        DWORD64 attributes;
        std::u16string name;
    };
    const row rows[] = {
        {2048, 4096, linux_fs, 0x9000000000000005u, u"root fs"},
        {6144, 2048, basic_data, 0, u"Donn\u00e9es"},
        {8192, 1024, esp, 0x8000000000000000u, u"EFI system partition"},
    };
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const PARTITION_INFORMATION_EX& e = dl->PartitionEntry[i];
        EXPECT_EQ(e.PartitionStyle, PARTITION_STYLE_GPT);
        EXPECT_EQ(e.StartingOffset.QuadPart, rows[i].start * 512);
        EXPECT_EQ(e.PartitionLength.QuadPart, rows[i].sectors * 512);
        EXPECT_EQ(e.PartitionNumber, i + 1);  // the third is in slot 4 of the array
        EXPECT_EQ(e.RewritePartition, FALSE);
        EXPECT_EQ(e.IsServicePartition, FALSE);
        EXPECT_EQ(e.Gpt.PartitionType, rows[i].type);
        EXPECT_EQ(e.Gpt.Attributes, rows[i].attributes);
        std::u16string name(e.Gpt.Name, e.Gpt.Name + 36);
        EXPECT_EQ(name.substr(0, rows[i].name.size()), rows[i].name);
        EXPECT_EQ(name.find_first_not_of(u'\0', rows[i].name.size()), std::u16string::npos);
    }
    EXPECT_EQ(dl->PartitionEntry[0].Gpt.PartitionId,
              make_guid(0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
    EXPECT_FALSE(dl->PartitionEntry[1].Gpt.PartitionId == dl->PartitionEntry[2].Gpt.PartitionId);
}

TEST(drive_layout, gpt_disk_is_refused_untouched) {
    std::string skip;
    memory_disk disk = load(gpt_image(), skip);
    if (!skip.empty()) GTEST_SKIP() << "cannot partition an image here: " << skip;
    out_buffer buf(4096);
    const auto r = disklayout::write_drive_layout(disk.view(), buf.data(), buf.size());
    EXPECT_EQ(r.code, status::unsupported_style);
    EXPECT_EQ(r.bytes, 0u);
    EXPECT_TRUE(buf.untouched());
}

TEST(drive_layout_ex, raw_disk_has_no_entries) {
    memory_disk disk(1u << 20, 4096);
    out_buffer buf(256);
    const auto r = disklayout::write_drive_layout_ex(disk.view(), buf.data(), buf.size());
    ASSERT_EQ(r.code, status::ok);
    EXPECT_EQ(r.bytes, offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry));
    const auto* dl = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(buf.data());
    EXPECT_EQ(dl->PartitionStyle, DWORD{PARTITION_STYLE_RAW});
    EXPECT_EQ(dl->PartitionCount, 0u);
    EXPECT_TRUE(is_zero(buf.data() + 8, 40));
    EXPECT_EQ(buf.data()[48], 0xCC);  // nothing past the layout
}

// A FAT12 boot sector on the whole of a 1 MiB disk: a superfloppy, one entry
// over the disk in both forms.
TEST(drive_layouts, superfloppy_is_one_partition_over_the_whole_disk) {
    memory_disk disk(1u << 20, 512);
    std::uint8_t* s = disk.sector(0);
    const std::uint8_t boot[] = {0xEB, 0x3C, 0x90, 'M', 'S', 'D', 'O', 'S', '5', '.', '0',
                                 0x00, 0x02, 4, 1, 0, 2, 0x00, 0x02, 0x00, 0x08, 0xF8, 2, 0};
    std::memcpy(s, boot, sizeof boot);
    s[510] = 0x55;
    s[511] = 0xAA;

    out_buffer ex(48 + 4 * 144);
    auto r = disklayout::write_drive_layout_ex(disk.view(), ex.data(), ex.size());
    ASSERT_EQ(r.code, status::ok);
    EXPECT_EQ(r.bytes, 48u + 144u);
    const auto* dl = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION_EX*>(ex.data());
    EXPECT_EQ(dl->PartitionStyle, DWORD{PARTITION_STYLE_MBR});
    ASSERT_EQ(dl->PartitionCount, 1u);
    EXPECT_EQ(dl->Mbr.Signature, 0u);
    const PARTITION_INFORMATION_EX& e = dl->PartitionEntry[0];
    EXPECT_EQ(e.StartingOffset.QuadPart, 0);
    EXPECT_EQ(e.PartitionLength.QuadPart, 1 << 20);
    EXPECT_EQ(e.PartitionNumber, 1u);
    EXPECT_EQ(e.Mbr.PartitionType, 0x01);  // FAT12: 502 clusters
    EXPECT_FALSE(e.Mbr.BootIndicator);
    EXPECT_TRUE(e.Mbr.RecognizedPartition);
    EXPECT_EQ(e.Mbr.HiddenSectors, 0u);

    out_buffer legacy(8 + 2 * 32);
    r = disklayout::write_drive_layout(disk.view(), legacy.data(), legacy.size());
    ASSERT_EQ(r.code, status::ok);
    EXPECT_EQ(r.bytes, 8u + 32u);
    const auto* old = reinterpret_cast<const DRIVE_LAYOUT_INFORMATION*>(legacy.data());
    ASSERT_EQ(old->PartitionCount, 1u);
    EXPECT_EQ(old->Signature, 0u);
    EXPECT_EQ(old->PartitionEntry[0].StartingOffset.QuadPart, 0);
    EXPECT_EQ(old->PartitionEntry[0].PartitionLength.QuadPart, 1 << 20);
    EXPECT_EQ(old->PartitionEntry[0].PartitionType, 0x01);
    EXPECT_TRUE(old->PartitionEntry[0].RecognizedPartition);

    // Without the jump the same bytes are no boot sector: an empty MBR.
    s[0] = 0;
    r = disklayout::write_drive_layout_ex(disk.view(), ex.data(), ex.size());
    ASSERT_EQ(r.code, status::ok);
    EXPECT_EQ(dl->PartitionCount, 4u);
}

// capacity: the declared structure (one entry included) and the whole layout
// must fit, or nothing is written and the size needed comes back.
struct capacity_case {
    const char* name;
    bool ex;
    bool partitioned;  // the sfdisk MBR image, else a blank disk
    std::uint32_t needed;
    std::uint32_t written;
};

void PrintTo(const capacity_case& c, std::ostream* os) { *os << c.name; }

class capacity : public testing::TestWithParam<capacity_case> {};

TEST_P(capacity, must_hold_the_whole_layout) {
    const capacity_case& c = GetParam();
    std::string skip;
    memory_disk disk = c.partitioned ? load(mbr_image(), skip) : memory_disk(1u << 20, 512);
    if (!skip.empty()) GTEST_SKIP() << "cannot partition an image here: " << skip;
    auto write = c.ex ? disklayout::write_drive_layout_ex : disklayout::write_drive_layout;

    out_buffer small(c.needed);
    auto r = write(disk.view(), small.data(), c.needed - 1);
    EXPECT_EQ(r.code, status::insufficient_buffer);
    EXPECT_EQ(r.bytes, c.needed);
    EXPECT_TRUE(small.untouched());
    r = write(disk.view(), nullptr, 0);
    EXPECT_EQ(r.code, status::insufficient_buffer);

    out_buffer exact(c.needed);
    r = write(disk.view(), exact.data(), c.needed);
    EXPECT_EQ(r.code, status::ok);
    EXPECT_EQ(r.bytes, c.written);
}

constexpr std::uint32_t ex_size(std::uint32_t n) {
    return offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + n * sizeof(PARTITION_INFORMATION_EX);
}
constexpr std::uint32_t legacy_size(std::uint32_t n) {
    return offsetof(DRIVE_LAYOUT_INFORMATION, PartitionEntry) + n * sizeof(PARTITION_INFORMATION);
}

INSTANTIATE_TEST_SUITE_P(
    layouts, capacity,
    testing::Values(capacity_case{"ExMbr", true, true, ex_size(12), ex_size(12)},
                    capacity_case{"LegacyMbr", false, true, legacy_size(12), legacy_size(12)},
                    capacity_case{"ExRaw", true, false, sizeof(DRIVE_LAYOUT_INFORMATION_EX), ex_size(0)},
                    capacity_case{"LegacyRaw", false, false, sizeof(DRIVE_LAYOUT_INFORMATION), legacy_size(0)}),
    [](const testing::TestParamInfo<capacity_case>& info) { return std::string(info.param.name); });

}  // namespace
