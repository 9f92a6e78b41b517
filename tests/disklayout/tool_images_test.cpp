// Disks made at test time with the real tools: file systems formatted on the
// whole disk (superfloppies, or the slot some formatters write), tables
// written by parted and sgdisk (hybrid MBRs included), and a boot sector
// whose boot code fills the slots. Each case skips, saying why, where its
// tool is not installed. corpus_test.cpp checks hybrids and boot sectors
// with slots against sfdisk, slot by slot.
#include <gtest/gtest.h>

#include <ostream>

#include "process.h"
#include "support.h"

namespace {

using namespace dltest;
using disklayout::parsed_layout;
using disklayout::partition_style;
using kalo_test::find_program;
using kalo_test::shell;
using kalo_test::shell_quote;

struct tool_case {
    const char* name;
    const char* tool;       // the program that must be installed
    std::uint64_t size;     // bytes of zeros the image starts as
    const char* command;    // shell command; $IMG is the image
    partition_style style;
    std::size_t used;       // entries that are not unused slots
    bool superfloppy;
    std::uint8_t type;      // MBR type of the first used entry
};

void PrintTo(const tool_case& c, std::ostream* os) { *os << c.name; }

class tool_images : public testing::TestWithParam<tool_case> {};

TEST_P(tool_images, are_laid_out_as_windows_shows_them) {
    const tool_case& c = GetParam();
    if (find_program(c.tool).empty()) GTEST_SKIP() << c.tool << " is not installed (see tools/setup.sh)";
    temp_dir dir;
    const auto image = dir.path() / "disk.img";
    write_file(image, std::vector<std::uint8_t>(c.size, 0));
    std::string log;
    ASSERT_EQ(shell("IMG=" + shell_quote(image.string()) + "; " + c.command + " 2>&1", &log), 0) << log;

    memory_disk disk(read_file(image), 512);
    const parsed_layout l = disklayout::read_layout(disk.view());
    ASSERT_EQ(l.code, disklayout::status::ok);
    EXPECT_EQ(l.style, c.style);
    EXPECT_EQ(l.superfloppy, c.superfloppy);
    std::vector<const disklayout::partition*> used;
    for (const auto& p : l.partitions)
        if (l.style == partition_style::gpt || !p.is_unused()) used.push_back(&p);
    ASSERT_EQ(used.size(), c.used);
    if (l.style == partition_style::mbr && c.used > 0) {
        EXPECT_EQ(used[0]->mbr_type, c.type);
    }
    if (c.superfloppy) {
        ASSERT_EQ(l.partitions.size(), 1u);
        const auto& p = l.partitions[0];
        EXPECT_EQ(p.starting_offset, 0u);
        EXPECT_EQ(p.length, c.size);
        EXPECT_EQ(p.number, 1u);
        EXPECT_TRUE(p.recognized);
        EXPECT_FALSE(p.boot_indicator);
        EXPECT_EQ(p.hidden_sectors, 0u);
        EXPECT_EQ(l.mbr_signature, 0u);
    }

    // The byte image says the same: style and count.
    std::vector<std::uint8_t> out(48 + 144 * (l.partitions.size() + 1));
    const auto r = disklayout::write_drive_layout_ex(disk.view(), out.data(), static_cast<std::uint32_t>(out.size()));
    ASSERT_EQ(r.code, disklayout::status::ok);
    EXPECT_EQ(out[0], static_cast<std::uint8_t>(c.style));
    EXPECT_EQ(out[4], l.partitions.size());
}

constexpr std::uint64_t mib = 1u << 20;
// A FAT32 boot sector whose boot code runs over the slot area, as boot
// sectors formatted by other systems do ("ks o" lands on the disk signature).
constexpr const char* fat32_with_text_in_slots =
    "mkfs.fat -I -F 32 \"$IMG\" && printf 'Disk error\\r\\nks or media. Press any key to restart\\r\\nRemove '"
    "'disks or other media.\\r\\n\\0\\0' | dd of=\"$IMG\" bs=1 seek=420 conv=notrunc";

INSTANTIATE_TEST_SUITE_P(
    real_tools, tool_images,
    testing::Values(
        tool_case{"Fat12WholeDisk", "mkfs.fat", 4 * mib, "mkfs.fat -I -F 12 \"$IMG\"", partition_style::mbr, 1, true,
                  0x01},
        tool_case{"Fat16WholeDisk", "mkfs.fat", 32 * mib, "mkfs.fat -I -F 16 \"$IMG\"", partition_style::mbr, 1, true,
                  0x06},
        tool_case{"Fat32WholeDisk", "mkfs.fat", 40 * mib, "mkfs.fat -I -F 32 \"$IMG\"", partition_style::mbr, 1, true,
                  0x0C},
        tool_case{"Fat32BootCodeOverTheSlots", "mkfs.fat", 40 * mib, fat32_with_text_in_slots, partition_style::mbr, 1,
                  true, 0x0C},
        // mformat writes one slot (80h, 01h, from LBA 0): a table, kept as stored.
        tool_case{"MformatFloppy", "mformat", 1440 * 1024, "mformat -i \"$IMG\" -f 1440 ::", partition_style::mbr, 1,
                  false, 0x01},
        tool_case{"ExfatWholeDisk", "mkfs.exfat", 8 * mib, "mkfs.exfat \"$IMG\"", partition_style::mbr, 1, true, 0x07},
        tool_case{"NtfsWholeDisk", "mkfs.ntfs", 8 * mib, "mkfs.ntfs -F -Q \"$IMG\"", partition_style::mbr, 1, true,
                  0x07},
        tool_case{"PartedMsdos", "parted", 8 * mib,
                  "parted -s \"$IMG\" mklabel msdos mkpart primary fat32 1MiB 3MiB mkpart primary 3MiB 7MiB",
                  partition_style::mbr, 2, false, 0x0C},
        tool_case{"PartedMsdosEmpty", "parted", 8 * mib, "parted -s \"$IMG\" mklabel msdos", partition_style::mbr, 0,
                  false, 0},
        tool_case{"PartedMsdosFatInside", "parted", 8 * mib,
                  "parted -s \"$IMG\" mklabel msdos mkpart primary fat16 1MiB 7MiB && "
                  "mkfs.fat -F 12 --offset 2048 \"$IMG\" 3072",
                  partition_style::mbr, 1, false, 0x0E},
        tool_case{"PartedGpt", "parted", 8 * mib, "parted -s \"$IMG\" mklabel gpt mkpart one 1MiB 3MiB mkpart two 3MiB 7MiB",
                  partition_style::gpt, 2, false, 0},
        // A hybrid MBR: an MBR disk, the EEh slot first and GPT partition 1
        // beside it (see mbr.cpp on hybrid MBRs).
        tool_case{"SgdiskHybrid", "sgdisk", 8 * mib,
                  "sgdisk -n 1:2048:4095 -t 1:0700 -n 2:4096:8191 \"$IMG\" >/dev/null && sgdisk -h 1 \"$IMG\"",
                  partition_style::mbr, 2, false, 0xEE},
        tool_case{"ZeroDisk", "sh", 1 * mib, "true", partition_style::raw, 0, false, 0}),
    [](const testing::TestParamInfo<tool_case>& info) { return std::string(info.param.name); });

}  // namespace
