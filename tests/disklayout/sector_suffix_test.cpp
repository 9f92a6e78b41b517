// The "@SECTORSIZE" suffix of disk paths and URIs: where it is found, what
// is split off and which numbers are read.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "disklayout/sector_suffix.h"

namespace {

using disklayout::find_sector_suffix;

struct suffix_case {
    const char* text;
    std::size_t max_digits;
    bool found;
    std::size_t at;                       // when found
    const char* digits;                   // when found
    std::optional<std::uint32_t> number;  // when found
};

std::ostream& operator<<(std::ostream& os, const suffix_case& c) {
    return os << '"' << c.text << "\" max_digits " << c.max_digits;
}

constexpr std::optional<std::uint32_t> out_of_range = std::nullopt;

const suffix_case cases[] = {
    // A number after the last '@'.
    {"gpt4k.img@4096", 6, true, 9, "4096", 4096},
    {"disk@512", 8, true, 4, "512", 512},
    {"@512", 6, true, 0, "512", 512},
    {"a@1@2", 8, true, 3, "2", 2},
    {"nbd://host/export@65536", 6, true, 17, "65536", 65536},
    {"x@0", 8, true, 1, "0", 0},
    {"x@0512", 6, true, 1, "0512", 512},
    {"user@host.img@4096", 6, true, 13, "4096", 4096},
    // At most max_digits digits are read, leading zeros counted.
    {"x@999999", 6, true, 1, "999999", 999999},
    {"x@1000000", 6, true, 1, "1000000", out_of_range},
    {"x@0000000512", 6, true, 1, "0000000512", out_of_range},
    {"x@99999999", 8, true, 1, "99999999", 99999999},
    {"x@123456789", 8, true, 1, "123456789", out_of_range},
    {"x@00000000", 8, true, 1, "00000000", 0},
    // Never more than nine digits, which always fit 32 bits.
    {"x@999999999", 9, true, 1, "999999999", 999999999},
    {"x@4294967296", 12, true, 1, "4294967296", out_of_range},
    {"x@4096", 0, true, 1, "4096", out_of_range},
    // No suffix: no '@', nothing after it, or not only digits after the last one.
    {"gpt.img", 6, false, 0, "", out_of_range},
    {"gpt.img@", 6, false, 0, "", out_of_range},
    {"@", 6, false, 0, "", out_of_range},
    {"", 6, false, 0, "", out_of_range},
    {"x@4096/y", 6, false, 0, "", out_of_range},
    {"x@+512", 6, false, 0, "", out_of_range},
    {"x@-1", 6, false, 0, "", out_of_range},
    {"x@ 512", 6, false, 0, "", out_of_range},
    {"x@512 ", 6, false, 0, "", out_of_range},
    {"x@0x200", 6, false, 0, "", out_of_range},
    {"x@4096@", 6, false, 0, "", out_of_range},
    {"user@host:/disk.img", 6, false, 0, "", out_of_range},
};

class sector_suffix_table : public testing::TestWithParam<suffix_case> {};

TEST_P(sector_suffix_table, finds_splits_and_reads_the_trailing_number) {
    const suffix_case& c = GetParam();
    auto suffix = find_sector_suffix(c.text, c.max_digits);
    ASSERT_EQ(suffix.has_value(), c.found);
    if (!c.found) return;
    EXPECT_EQ(suffix->at, c.at);
    EXPECT_EQ(std::string(suffix->digits), c.digits);
    EXPECT_EQ(suffix->number, c.number);
    // The suffix is exactly what follows the split point.
    EXPECT_EQ(std::string(c.text).substr(suffix->at), std::string("@") + c.digits);
}

INSTANTIATE_TEST_SUITE_P(cases, sector_suffix_table, testing::ValuesIn(cases));

}  // namespace
