// The row of cells of kalo map's JSON document: each cell shows the worst
// status of the bytes it stands for, in plain characters or colour.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views/map_view.h"

namespace host {
namespace {

std::string plain(const rescue_map& map, unsigned width) { return map_bar(map_cells(map, width), bar_style::plain); }

TEST(map_cells, are_as_many_as_asked_for_and_at_least_one) {
    rescue_map map(0, 1000);
    EXPECT_EQ(map_cells(map, 7).size(), 7u);
    EXPECT_EQ(map_cells(map, 0).size(), 1u);
    EXPECT_EQ(plain(map, 4), "|????|");
}

struct cell_case {
    const char* what;
    std::vector<map_block> blocks;  // set on a map of 1000 bytes from 100, all finished
    const char* bar;                // of 10 cells
};

const cell_case cell_cases[] = {
    {"all finished", {}, "|++++++++++|"},
    {"one bad byte shows in its cell", {{600, 1, block_status::bad}}, "|+++++-++++|"},
    {"the worst status of a cell wins: bad over the others",
     {{200, 50, block_status::non_tried}, {250, 10, block_status::non_trimmed}, {260, 5, block_status::bad},
      {265, 10, block_status::non_scraped}},
     "|+-++++++++|"},
    {"non-scraped over non-trimmed over non-tried",
     {{300, 30, block_status::non_tried}, {330, 30, block_status::non_trimmed}, {400, 30, block_status::non_trimmed},
      {430, 30, block_status::non_scraped}},
     "|++*/++++++|"},
    {"a block ending on a cell boundary stays in its cells", {{100, 200, block_status::non_tried}}, "|??++++++++|"},
    {"the last byte lands in the last cell", {{1099, 1, block_status::bad}}, "|+++++++++-|"},
};

TEST(map_cells, show_the_worst_status_of_their_bytes) {
    for (const auto& c : cell_cases) {
        rescue_map map(100, 1000, block_status::finished);
        for (const auto& b : c.blocks) map.set(b.pos, b.size, b.status);
        EXPECT_EQ(plain(map, 10), c.bar) << c.what;
    }
}

TEST(map_cells, a_drive_of_many_terabytes_keeps_its_proportions) {
    const std::uint64_t size = 16ull << 40;  // position times width exceeds 64 bits
    rescue_map map(0, size, block_status::finished);
    map.set(size / 2, 512, block_status::bad);
    EXPECT_EQ(plain(map, 4), "|++-+|");
}

TEST(map_bar, in_colour_changes_colour_only_where_the_status_changes_and_resets_at_the_end) {
    rescue_map map(0, 400, block_status::finished);
    map.set(200, 100, block_status::bad);
    const std::string bar = map_bar(map_cells(map, 4), bar_style::colour);
    EXPECT_EQ(bar, "|\x1b[30;42m  \x1b[30;41m \x1b[30;42m \x1b[0m|");
}

}  // namespace
}  // namespace host
