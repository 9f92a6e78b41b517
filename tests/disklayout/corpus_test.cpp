// A corpus of disks made at test time by the real tools, for the rules on
// sector 0: hybrid MBRs (sgdisk -h with the EEh slot first and last, gdisk's
// hybrid command with a type and the boot flag chosen, a hybrid whose GPT
// headers are wiped) are MBR disks listed as stored, with the GPT still
// readable through read_hybrid_gpt; boot sectors that carry a slot
// (mkfs.fat --mbr=y, mformat with a geometry or a floppy format) keep it; a
// boot sector without one stays a superfloppy; GPTs of 512 and 4096-byte
// sectors read with the other size are RAW with a hint. sfdisk is the oracle
// for the slots (its nested dos view of a hybrid) and for the GPT behind.
// A case whose tool is not installed is skipped with the reason.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <ostream>
#include <sstream>

#include "process.h"
#include "support.h"

namespace {

using namespace dltest;
using disklayout::parsed_layout;
using disklayout::partition_style;
using kalo_test::find_program;
using kalo_test::run_program;
using kalo_test::shell;
using kalo_test::shell_quote;

// One partition of an sfdisk dump.
struct dumped {
    int number;  // from the node name: the slot + 1 for a dos label
    std::uint64_t start;
    std::uint64_t size;
    std::string type;
    bool bootable;
};

struct dump {
    std::string label;
    std::vector<dumped> partitions;
};

// One line of a dump, "NODE : start= S, size= N, type=T[, uuid=...][, bootable]",
// or nothing for the header lines.
std::optional<dumped> dumped_line(const std::string& text) {
    const std::size_t colon = text.find(" : ");
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    std::size_t digits = colon;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits - 1]))) --digits;
    if (digits == colon) return std::nullopt;
    dumped d{std::stoi(text.substr(digits, colon - digits)), 0, 0, "", false};
    std::istringstream fields(text.substr(colon + 3));
    for (std::string field; std::getline(fields, field, ',');) {
        field.erase(0, field.find_first_not_of(' '));
        const std::size_t eq = field.find('=');
        const std::string key = field.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : field.substr(field.find_first_not_of(' ', eq + 1));
        if (key == "start") d.start = std::stoull(value);
        if (key == "size") d.size = std::stoull(value);
        if (key == "type") d.type = lower(value);
        if (key == "bootable") d.bootable = true;
    }
    return d;
}

// sfdisk -d of the image; nested_dos asks for the MBR of a GPT disk.
std::optional<dump> sfdisk_dump(const std::filesystem::path& image, bool nested_dos) {
    std::vector<std::string> argv{find_program("sfdisk")};
    if (nested_dos) argv.insert(argv.end(), {"--label-nested", "dos"});
    argv.insert(argv.end(), {"-d", image.string()});
    const auto r = run_program(argv);
    if (r.exit_code != 0) return std::nullopt;
    dump d;
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);) {
        if (text.rfind("label: ", 0) == 0) d.label = text.substr(7);
        if (auto p = dumped_line(text)) d.partitions.push_back(*p);
    }
    return d;
}

std::string hex_type(std::uint8_t t) {
    std::ostringstream s;
    s << std::hex << int{t};
    return s.str();
}

struct corpus_case {
    const char* name;
    const char* tool;     // the program that must be installed
    std::uint64_t size;   // bytes of zeros the image starts as
    const char* command;  // shell command; $IMG is the image, $DIR its directory
    partition_style style;
    bool hybrid;
    bool superfloppy;
    int gpt_slot;    // the slot holding EEh, or -1
    int boot_slot;   // the slot with the boot flag, or -1
    int gpt_behind;  // partitions read_hybrid_gpt finds, -1 for none
};

void PrintTo(const corpus_case& c, std::ostream* os) { *os << c.name; }

class corpus : public testing::TestWithParam<corpus_case> {};

void expect_slots_as_sfdisk_lists_them(const parsed_layout& l, const std::filesystem::path& image) {
    const auto oracle = sfdisk_dump(image, true);
    ASSERT_TRUE(oracle) << "sfdisk --label-nested dos -d failed";
    ASSERT_EQ(oracle->label, "dos");
    std::size_t used = 0;
    for (std::uint32_t s = 0; s < 4; ++s) {
        const auto& p = l.partitions[s];
        if (p.is_unused()) continue;
        ++used;
        SCOPED_TRACE("slot " + std::to_string(s));
        const dumped* theirs = nullptr;
        for (const auto& o : oracle->partitions)
            if (o.number == static_cast<int>(s) + 1) theirs = &o;
        ASSERT_NE(theirs, nullptr);
        EXPECT_EQ(p.starting_offset, theirs->start * 512);
        EXPECT_EQ(p.length, theirs->size * 512);
        EXPECT_EQ(p.hidden_sectors, theirs->start);
        EXPECT_EQ(hex_type(p.mbr_type), theirs->type);
        EXPECT_EQ(p.boot_indicator, theirs->bootable);
    }
    EXPECT_EQ(used, oracle->partitions.size());
    EXPECT_GT(used, 0u);
}

void expect_gpt_as_sfdisk_lists_it(const parsed_layout& g, const std::filesystem::path& image) {
    const auto oracle = sfdisk_dump(image, false);
    ASSERT_TRUE(oracle) << "sfdisk -d failed";
    ASSERT_EQ(oracle->label, "gpt");
    ASSERT_EQ(g.partitions.size(), oracle->partitions.size());
    for (std::size_t i = 0; i < g.partitions.size(); ++i) {
        EXPECT_EQ(g.partitions[i].starting_offset, oracle->partitions[i].start * 512);
        EXPECT_EQ(g.partitions[i].length, oracle->partitions[i].size * 512);
        EXPECT_EQ(lower(g.partitions[i].type_guid.to_string()), oracle->partitions[i].type);
    }
}

TEST_P(corpus, is_laid_out_by_the_rules_for_sector_0) {
    const corpus_case& c = GetParam();
    if (find_program(c.tool).empty()) GTEST_SKIP() << c.tool << " is not installed (see tools/setup.sh)";
    if (find_program("sfdisk").empty()) GTEST_SKIP() << "sfdisk, the oracle, is not installed";
    temp_dir dir;
    const auto image = dir.path() / "disk.img";
    write_file(image, std::vector<std::uint8_t>(c.size, 0));
    std::string log;
    ASSERT_EQ(shell("PATH=$PATH:/usr/sbin:/sbin; IMG=" + shell_quote(image.string()) +
                        "; DIR=" + shell_quote(dir.path().string()) + "; " + c.command + " 2>&1",
                    &log),
              0)
        << log;

    memory_disk disk(read_file(image), 512);
    const parsed_layout l = disklayout::read_layout(disk.view());
    ASSERT_EQ(l.code, disklayout::status::ok);
    ASSERT_EQ(l.style, c.style);
    EXPECT_EQ(l.hybrid_mbr, c.hybrid);
    EXPECT_EQ(l.superfloppy, c.superfloppy);
    if (c.style == partition_style::mbr && !c.superfloppy) {
        ASSERT_EQ(l.partitions.size(), 4u);
        expect_slots_as_sfdisk_lists_them(l, image);
        for (int s = 0; s < 4; ++s) {
            EXPECT_EQ(l.partitions[s].mbr_type == 0xEE, s == c.gpt_slot) << "slot " << s;
            EXPECT_EQ(l.partitions[s].boot_indicator, s == c.boot_slot) << "slot " << s;
        }
        // The byte image lists the same four slots, EEh included.
        std::vector<std::uint8_t> out(48 + 144 * 4);
        const auto r = disklayout::write_drive_layout_ex(disk.view(), out.data(), static_cast<std::uint32_t>(out.size()));
        ASSERT_EQ(r.code, disklayout::status::ok);
        EXPECT_EQ(out[0], 0u);  // PARTITION_STYLE_MBR
        EXPECT_EQ(out[4], 4u);
        if (c.gpt_slot >= 0) {
            EXPECT_EQ(out[48 + 144 * c.gpt_slot + 32], 0xEE);
        }
    } else if (c.superfloppy) {
        ASSERT_EQ(l.partitions.size(), 1u);
        EXPECT_EQ(l.partitions[0].length, c.size);
    } else if (c.style == partition_style::gpt) {
        expect_gpt_as_sfdisk_lists_it(l, image);
    }

    const parsed_layout g = disklayout::read_hybrid_gpt(disk.view());
    ASSERT_EQ(g.code, disklayout::status::ok);
    if (c.gpt_behind < 0) {
        EXPECT_EQ(g.style, partition_style::raw);
    } else {
        ASSERT_EQ(g.style, partition_style::gpt);
        EXPECT_EQ(g.partitions.size(), static_cast<std::size_t>(c.gpt_behind));
        expect_gpt_as_sfdisk_lists_it(g, image);
    }
    EXPECT_EQ(disklayout::gpt_sector_size_hint(disk.view()), std::nullopt);
}

constexpr std::uint64_t mib = 1u << 20;
#define THREE_GPT_PARTITIONS \
    "sgdisk -n 1:2048:4095 -t 1:0700 -n 2:4096:8191 -t 2:8300 -n 3:8192:12287 -t 3:8300 \"$IMG\" >/dev/null && "
// gdisk's recovery menu, hybrid command: GPT partitions 1 and 2, the EEh slot
// last, partition 1 as type 0Ch with the boot flag, partition 2 as 83h, no
// further protective slot; then write.
constexpr const char* gdisk_hybrid =
    THREE_GPT_PARTITIONS "printf 'r\\nh\\n1 2\\nN\\n0c\\nY\\n83\\nN\\nN\\nw\\nY\\n' | gdisk \"$IMG\" >/dev/null";
constexpr const char* mtools_partition =
    "printf 'drive x: file=\"%s\" partition=1\\n' \"$IMG\" > \"$DIR/mtoolsrc\" && export MTOOLSRC=\"$DIR/mtoolsrc\" && "
    "mpartition -I x: && mpartition -c -a x: && mformat x:";

INSTANTIATE_TEST_SUITE_P(
    real_tools, corpus,
    testing::Values(
        corpus_case{"SgdiskHybridGptSlotFirst", "sgdisk", 8 * mib, THREE_GPT_PARTITIONS "sgdisk -h 1:2 \"$IMG\"",
                    partition_style::mbr, true, false, 0, -1, 3},
        corpus_case{"SgdiskHybridGptSlotLast", "sgdisk", 8 * mib, THREE_GPT_PARTITIONS "sgdisk -h 1:2:3:EE \"$IMG\"",
                    partition_style::mbr, true, false, 3, -1, 3},
        corpus_case{"SgdiskHybridHeadersWiped", "sgdisk", 8 * mib,
                    THREE_GPT_PARTITIONS "sgdisk -h 1:2 \"$IMG\" >/dev/null && "
                                         "dd if=/dev/zero of=\"$IMG\" bs=512 seek=1 count=1 conv=notrunc && "
                                         "dd if=/dev/zero of=\"$IMG\" bs=512 seek=16383 count=1 conv=notrunc",
                    partition_style::mbr, true, false, 0, -1, -1},
        corpus_case{"GdiskHybridBootFlagGptSlotLast", "gdisk", 8 * mib, gdisk_hybrid, partition_style::mbr, true,
                    false, 2, 0, 3},
        corpus_case{"PartedGptMadeHybrid", "parted", 8 * mib,
                    "parted -s \"$IMG\" mklabel gpt mkpart one fat32 1MiB 3MiB mkpart two 3MiB 7MiB && "
                    "sgdisk -h 2 \"$IMG\"",
                    partition_style::mbr, true, false, 0, -1, 2},
        corpus_case{"SgdiskGpt", "sgdisk", 8 * mib, THREE_GPT_PARTITIONS "true", partition_style::gpt, false, false,
                    -1, -1, -1},
        corpus_case{"MkfsFat12Mbr", "mkfs.fat", 4 * mib, "mkfs.fat -F 12 --mbr=y \"$IMG\"", partition_style::mbr,
                    false, false, -1, 0, -1},
        corpus_case{"MkfsFat16Mbr", "mkfs.fat", 32 * mib, "mkfs.fat -F 16 --mbr=y \"$IMG\"", partition_style::mbr,
                    false, false, -1, 0, -1},
        corpus_case{"MkfsFat32Mbr", "mkfs.fat", 40 * mib, "mkfs.fat -F 32 --mbr=y \"$IMG\"", partition_style::mbr,
                    false, false, -1, 0, -1},
        corpus_case{"MkfsFat32NoMbr", "mkfs.fat", 40 * mib, "mkfs.fat -F 32 --mbr=n \"$IMG\"", partition_style::mbr,
                    false, true, -1, -1, -1},
        corpus_case{"MformatGeometry", "mformat", 16 * mib, "mformat -i \"$IMG\" -t 32 -h 64 -s 16 ::",
                    partition_style::mbr, false, false, -1, 0, -1},
        corpus_case{"MformatFloppy", "mformat", 1440 * 1024, "mformat -i \"$IMG\" -f 1440 ::", partition_style::mbr,
                    false, false, -1, 0, -1},
        corpus_case{"MpartitionAndMformat", "mpartition", 16 * mib, mtools_partition, partition_style::mbr, false,
                    false, -1, 0, -1}),
    [](const testing::TestParamInfo<corpus_case>& info) { return std::string(info.param.name); });

// sfdisk's GPTs of 4096 and 512-byte sectors (the shared oracle images), read
// with the other sector size: RAW, and the hint names the size they were made for.
TEST(corpus_sector_size, gpt_read_with_the_other_size_is_raw_with_a_hint) {
    for (auto [c, read_as] : {std::pair{&gpt4k_image(), 512u}, std::pair{&gpt_image(), 4096u}}) {
        SCOPED_TRACE(c->name);
        const prepared_image& img = prepare(*c);
        if (!img.skip.empty()) GTEST_SKIP() << "cannot partition an image here: " << img.skip;
        ASSERT_EQ(img.error, "");
        memory_disk wrong(read_file(img.path), read_as);
        EXPECT_EQ(disklayout::read_layout(wrong.view()).style, partition_style::raw);
        EXPECT_EQ(disklayout::gpt_sector_size_hint(wrong.view()), c->sector_size);
        memory_disk right(read_file(img.path), c->sector_size);
        EXPECT_EQ(disklayout::read_layout(right.view()).style, partition_style::gpt);
        EXPECT_EQ(disklayout::gpt_sector_size_hint(right.view()), std::nullopt);
    }
}

}  // namespace
