// The disk drawn as one bar: segments proportional to the partitions,
// labelled with their numbers, free space blank, the extended partition
// outlined, plain characters or colour.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "views/layout_bar.h"

namespace {

using host::bar_style;
using host::layout_bar;
using host::layout_view;
using host::partition_view;

constexpr std::uint64_t mib = 1 << 20;

partition_view partition(std::uint32_t number, std::uint64_t start, std::uint64_t length, std::uint8_t type = 0x83,
                         std::size_t slot = 0) {
    partition_view p;
    p.number = number;
    p.start = start;
    p.length = length;
    p.mbr_type = type;
    p.slot = slot;
    return p;
}

layout_view view_of(std::vector<partition_view> partitions) {
    layout_view v;
    v.style = host::layout_style::mbr;
    v.partitions = std::move(partitions);
    return v;
}

std::string without_escapes(const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); }

struct bar_case {
    const char* name;
    std::uint64_t disk_size;
    std::vector<partition_view> partitions;
    unsigned width;
    const char* plain;
};

const bar_case cases[] = {
    {"no_partitions_is_all_free_space", 8 * mib, {}, 10, "|          |"},
    {"the_second_half", 8 * mib, {partition(1, 4 * mib, 4 * mib)}, 10, "|     [=1=]|"},
    {"partitions_that_meet_on_the_disk_meet_on_the_bar", 8 * mib,
     {partition(1, 0, 4 * mib), partition(2, 4 * mib, 4 * mib)}, 10, "|[=1=][=2=]|"},
    {"each_end_at_the_nearest_column_boundary", 7 * mib,
     {partition(1, 0, 4 * mib), partition(2, 4 * mib, 3 * mib)}, 10, "|[=1==][2=]|"},
    {"free_space_between_partitions_stays_blank", 10 * mib,
     {partition(1, 0, 2 * mib), partition(2, 8 * mib, 2 * mib)}, 10, "|1=      2=|"},
    {"a_partition_too_small_for_its_brackets_is_its_number", 100 * mib,
     {partition(3, 50 * mib, 1), partition(12, 90 * mib, 1)}, 10, "|     3   1|"},
    {"a_container_is_outlined_around_its_logical_drives", 16 * mib,
     {partition(1, 0, 4 * mib, 0x83, 0), partition(0, 4 * mib, 12 * mib, 0x05, 1),
      partition(5, 6 * mib, 4 * mib, 0x83, 4), partition(0, 10 * mib, 6 * mib, 0x05, 5),
      partition(6, 12 * mib, 2 * mib, 0x82, 8)},
     16, "|[1=]( [5=]  6= )|"},
    {"a_partition_past_the_end_of_the_disk_keeps_to_the_bar", 8 * mib,
     {partition(1, 6 * mib, 8 * mib), partition(2, 20 * mib, mib)}, 8, "|      12|"},
    {"the_width_is_at_least_eight_columns", 8 * mib, {partition(1, 0, 8 * mib)}, 2, "|[==1===]|"},
};

void PrintTo(const bar_case& c, std::ostream* os) { *os << c.name; }

class layout_bar_cases : public ::testing::TestWithParam<bar_case> {};

TEST_P(layout_bar_cases, plain_characters) {
    const bar_case& c = GetParam();
    EXPECT_EQ(layout_bar(view_of(c.partitions), c.disk_size, c.width, bar_style::plain), c.plain);
}

// In colour the bar has the same columns: each segment a block of colour
// with its number in it, the outlines as they are in plain characters.
TEST_P(layout_bar_cases, colour_has_the_same_columns) {
    const bar_case& c = GetParam();
    const std::string coloured = layout_bar(view_of(c.partitions), c.disk_size, c.width, bar_style::colour);
    std::string expected = c.plain;
    for (char& ch : expected)
        if (ch == '=' || ch == '[' || ch == ']') ch = ' ';
    EXPECT_EQ(without_escapes(coloured), expected);
    if (!c.partitions.empty()) {
        EXPECT_NE(coloured.find("\x1b["), std::string::npos);
        EXPECT_EQ(coloured.substr(coloured.size() - 5), "\x1b[0m|");  // nothing coloured after the bar
    }
}

INSTANTIATE_TEST_SUITE_P(bars, layout_bar_cases, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Neighbouring segments get different colours, so that partitions that
// meet can be told apart without the brackets.
TEST(layout_bar, neighbours_differ_in_colour) {
    const std::string coloured = layout_bar(view_of({partition(1, 0, 4 * mib), partition(2, 4 * mib, 4 * mib)}),
                                            8 * mib, 10, bar_style::colour);
    std::smatch first, second;
    const std::regex background("\x1b\\[30;4([0-9])m");
    ASSERT_TRUE(std::regex_search(coloured, first, background));
    const std::string rest = first.suffix();
    ASSERT_TRUE(std::regex_search(rest, second, background));
    EXPECT_NE(first[1], second[1]);
}

}  // namespace
