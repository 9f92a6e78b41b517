// gpt_sector_size_hint: a GPT made on 4096-byte sectors read as 512-byte
// sectors (and the other way round) shows as a RAW disk; the hint names the
// sector size whose LBA 1 holds a GPT header with a valid CRC.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>

#include "support.h"

namespace {

using namespace dltest;
using disklayout::gpt_sector_size_hint;
using disklayout::partition_style;

constexpr const char* linux_fs = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// A GPT disk of made_on-byte sectors, its bytes read as read_as-byte sectors.
memory_disk gpt_read_as(std::uint32_t made_on, std::uint32_t read_as, std::uint64_t size = 8u << 20) {
    memory_disk made(size, made_on);
    const std::uint64_t mib = (1u << 20) / made_on;
    write_gpt(made, "7C3A1E52-0B9D-4F6E-A1C8-3D5E7F9B2A40",
              {{linux_fs, "11111111-2222-3333-4444-555555555555", mib, 2 * mib - 1, 0, u"one", 0}});
    return memory_disk(std::move(made.data), read_as);
}

struct hint_case {
    const char* name;
    std::function<memory_disk()> make;
    std::optional<std::uint32_t> hint;
};

void PrintTo(const hint_case& c, std::ostream* os) { *os << c.name; }

class sector_size_hint : public testing::TestWithParam<hint_case> {};

TEST_P(sector_size_hint, names_the_sector_size_of_the_gpt_found) {
    memory_disk d = GetParam().make();
    EXPECT_EQ(gpt_sector_size_hint(d.view()), GetParam().hint);
    EXPECT_FALSE(d.out_of_range);
    EXPECT_LE(d.bytes_read, 4096u);
    if (GetParam().hint) {
        // The case the hint is for: at the given size the disk is RAW, at the
        // hinted size a GPT.
        EXPECT_EQ(disklayout::read_layout(d.view()).style, partition_style::raw);
        memory_disk right(d.data, *GetParam().hint);
        EXPECT_EQ(disklayout::read_layout(right.view()).style, partition_style::gpt);
    }
}

// The header sector of a disk made on made_on-byte sectors.
std::uint8_t* primary_header(memory_disk& d, std::uint32_t made_on) { return d.data.data() + made_on; }

INSTANTIATE_TEST_SUITE_P(
    disks, sector_size_hint,
    testing::Values(
        hint_case{"Gpt4kReadAs512", [] { return gpt_read_as(4096, 512); }, 4096},
        hint_case{"Gpt512ReadAs4096", [] { return gpt_read_as(512, 4096); }, 512},
        hint_case{"Gpt512ReadAs512", [] { return gpt_read_as(512, 512); }, std::nullopt},
        hint_case{"Gpt4kReadAs4096", [] { return gpt_read_as(4096, 4096); }, std::nullopt},
        hint_case{"HeaderCrcWrong",
                  [] {
                      memory_disk d = gpt_read_as(4096, 512);
                      primary_header(d, 4096)[40] ^= 1;  // FirstUsableLBA, the CRC left as it was
                      return d;
                  },
                  std::nullopt},
        hint_case{"SignatureWrong",
                  [] {
                      memory_disk d = gpt_read_as(512, 4096);
                      primary_header(d, 512)[7] = 'S';
                      fix_gpt_header_crc(primary_header(d, 512));
                      return d;
                  },
                  std::nullopt},
        // A header size past the 512-byte sector it would have on a 512 disk.
        hint_case{"HeaderLargerThanItsSector",
                  [] {
                      memory_disk d = gpt_read_as(512, 4096);
                      primary_header(d, 512)[12] = 0x01, primary_header(d, 512)[13] = 0x02;  // 513
                      fix_gpt_header_crc(primary_header(d, 512), 4096);
                      return d;
                  },
                  std::nullopt},
        hint_case{"ZeroDisk", [] { return memory_disk(8u << 20, 512); }, std::nullopt},
        hint_case{"DiskEndsBeforeTheHeader",
                  [] {
                      memory_disk d = gpt_read_as(4096, 512);
                      d.data.resize(8 * 512 + 511);  // the header's 4096-byte sector not whole
                      d.size_bytes = d.data.size();
                      return d;
                  },
                  std::nullopt},
        hint_case{"HeaderUnreadable",
                  [] {
                      memory_disk d = gpt_read_as(4096, 512);
                      d.fails = [](std::uint64_t lba) { return lba == 12; };
                      return d;
                  },
                  std::nullopt},
        // Only 512 and 4096 are told apart, whichever header lies where.
        hint_case{"Gpt512ReadAs2048", [] { return gpt_read_as(512, 2048); }, std::nullopt},
        hint_case{"Gpt4kReadAs2048", [] { return gpt_read_as(4096, 2048); }, std::nullopt}),
    [](const testing::TestParamInfo<hint_case>& info) { return std::string(info.param.name); });

TEST(sector_size_hint, needs_a_usable_description) {
    EXPECT_EQ(gpt_sector_size_hint({8u << 20, 512, {}}), std::nullopt);
    memory_disk d = gpt_read_as(4096, 512);
    d.sector_size = 1000;
    EXPECT_EQ(gpt_sector_size_hint(d.view()), std::nullopt);
}

}  // namespace
