// The map as a grid: each cell knows the bytes of each status it stands
// for, shows the status most of them have, and carries a mark when it
// holds bad sectors among other bytes; the text grid with its axis, and
// the SVG with a title per cell and the legend's shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <string>

#include "views/map_grid.h"

namespace host {
namespace {

constexpr std::uint64_t tib = 1ull << 40;

std::uint64_t sum(const std::array<std::uint64_t, 5>& bytes) { return std::accumulate(bytes.begin(), bytes.end(), 0ull); }

TEST(map_grid, counts_the_bytes_of_each_status_of_every_cell) {
    rescue_map map(100, 1000, block_status::finished);
    map.set(250, 5, block_status::bad);          // cell 1: 95 rescued, 5 bad
    map.set(300, 60, block_status::non_tried);   // cell 2: 60 non-tried, 40 rescued
    map.set(400, 100, block_status::non_scraped);  // cell 3 whole
    const auto cells = map_grid(map, 10);
    ASSERT_EQ(cells.size(), 10u);
    std::uint64_t total = 0;
    for (const auto& c : cells) {
        EXPECT_EQ(sum(c.bytes), c.size);
        total += c.size;
    }
    EXPECT_EQ(total, map.size());
    EXPECT_EQ(cells[1].pos, 200u);
    EXPECT_EQ(cells[1].bytes, (std::array<std::uint64_t, 5>{95, 0, 0, 0, 5}));
    EXPECT_EQ(cells[1].majority(), block_status::finished);
    EXPECT_TRUE(cells[1].marked());
    EXPECT_FALSE(cells[1].pure());
    EXPECT_EQ(cells[2].majority(), block_status::non_tried);
    EXPECT_FALSE(cells[2].marked());
    EXPECT_EQ(cells[3].majority(), block_status::non_scraped);
    EXPECT_TRUE(cells[3].pure());
}

struct majority_case {
    const char* what;
    std::array<std::uint64_t, 5> bytes;  // rescued, non-tried, non-trimmed, non-scraped, bad
    block_status majority;
    bool marked;
};
const majority_case majority_cases[] = {
    {"mostly bad", {10, 0, 0, 0, 90}, block_status::bad, false},
    {"half rescued, half bad: the milder", {50, 0, 0, 0, 50}, block_status::finished, true},
    {"one bad byte among rescued ones", {999, 0, 0, 0, 1}, block_status::finished, true},
    {"no bad byte", {10, 20, 30, 40, 0}, block_status::non_scraped, false},
};

TEST(map_grid, a_cell_shows_its_majority_and_a_mark_for_bad_sectors) {
    for (const auto& c : majority_cases) {
        grid_cell cell;
        cell.bytes = c.bytes;
        cell.size = sum(c.bytes);
        EXPECT_EQ(cell.majority(), c.majority) << c.what;
        EXPECT_EQ(cell.marked(), c.marked) << c.what;
    }
}

TEST(map_grid, a_range_smaller_than_the_grid_shows_each_byte_where_it_lies) {
    rescue_map map(0, 4, block_status::non_tried);
    map.set(2, 1, block_status::bad);
    std::string shown;
    for (const auto& c : map_grid(map, 8)) shown += static_cast<char>(c.majority());
    EXPECT_EQ(shown, "??" "??" "--" "??");
}

// A terabyte disk with a few hundred small bad areas scattered over it: the
// text grid looks rescued, with a mark wherever bad sectors are and no
// cell drawn bad.
TEST(map_grid, few_scattered_bad_areas_leave_a_big_disk_looking_rescued) {
    rescue_map map(0, tib, block_status::finished);
    std::mt19937_64 random(9);
    std::vector<std::uint64_t> bad;
    for (int i = 0; i < 258; ++i) {
        const std::uint64_t pos = random() % (tib / 4096) * 4096;
        map.set(pos, 4096, block_status::bad);
        bad.push_back(pos);
    }
    const unsigned columns = 100, rows = 8;
    const auto lines = map_grid_lines(map, columns, rows, bar_style::plain);
    ASSERT_EQ(lines.size(), rows);
    std::size_t marks = 0, bad_cells = 0;
    for (const auto& line : lines) {
        const std::string cells = line.substr(line.find('|') + 1, columns);
        marks += std::count(cells.begin(), cells.end(), 'x');
        bad_cells += std::count(cells.begin(), cells.end(), '-');
        EXPECT_EQ(line.back(), '|');
    }
    std::sort(bad.begin(), bad.end());
    std::set<std::uint64_t> holding;  // the cells that hold a bad area
    const double cell = static_cast<double>(tib) / (columns * rows);
    for (auto pos : bad) holding.insert(static_cast<std::uint64_t>(static_cast<double>(pos) / cell));
    EXPECT_EQ(marks, holding.size());
    EXPECT_EQ(bad_cells, 0u);
}

TEST(map_grid, rows_carry_the_offset_of_their_first_byte) {
    rescue_map map(0, 8 * tib, block_status::non_tried);
    const auto lines = map_grid_lines(map, 10, 4, bar_style::plain);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "       0 B |??????????|");
    EXPECT_EQ(lines[1].substr(0, 12), "  2.00 TiB |");
    EXPECT_EQ(lines[3].substr(0, 12), "  6.00 TiB |");
}

TEST(map_grid, in_colour_a_mark_is_a_red_x_on_the_cell_colour) {
    rescue_map map(0, 400, block_status::finished);
    map.set(150, 1, block_status::bad);
    const std::string line = map_grid_lines(map, 4, 1, bar_style::colour).front();
    EXPECT_NE(line.find("\x1b[30;42m\x1b[1;31mx"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 5), "\x1b[0m|");
}

// The SVG: every one of its 4096 cells drawn, marks on the cells with bad
// sectors, a title per cell or run with its range and counts, and the
// legend's shares.
TEST(map_grid, the_svg_has_thousands_of_cells_with_titles_and_a_legend_of_shares) {
    const std::uint64_t size = 4096 * 1024;  // 1 KiB a cell
    rescue_map map(0, size, block_status::finished);
    map.set(5 * 1024 + 512, 512, block_status::bad);    // cell 5: half bad, half rescued
    map.set(7 * 1024, 1024, block_status::non_tried);  // cell 7 whole
    const std::string svg = map_grid_svg(map, "disk <0> & \"1\"");
    EXPECT_NE(svg.find("disk &lt;0&gt; &amp; &quot;1&quot;"), std::string::npos);

    const std::regex cell_rect("<rect class=\"cell\" x=\"[0-9]+\" y=\"[0-9]+\" width=\"([0-9]+)\"");
    std::size_t cells = 0;
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), cell_rect); it != std::sregex_iterator(); ++it)
        cells += std::stoul((*it)[1].str()) / 10;
    EXPECT_EQ(cells, 4096u);

    EXPECT_NE(svg.find("data-marked=\"1\"><title>bytes 5120 to 6143: rescued 512 (50.00%), bad 512 (50.00%)</title>"),
              std::string::npos);
    std::size_t marks = 0;
    for (auto at = svg.find("class=\"mark\""); at != std::string::npos; at = svg.find("class=\"mark\"", at + 1)) ++marks;
    EXPECT_EQ(marks, 1u);
    // Runs of one status end where another begins.
    EXPECT_NE(svg.find("<title>bytes 0 to 5119: rescued 5120 (100.00%)</title>"), std::string::npos);
    EXPECT_NE(svg.find("<title>bytes 7168 to 8191: non-tried 1024 (100.00%)</title>"), std::string::npos);
    EXPECT_NE(svg.find("+ rescued: 4192768 bytes (99.96%)"), std::string::npos);
    EXPECT_NE(svg.find("- bad: 512 bytes (0.01%)"), std::string::npos);
}

TEST(map_grid, a_long_title_is_fitted_into_the_picture) {
    rescue_map map(0, 4096);
    EXPECT_EQ(map_grid_svg(map, "short").find("textLength"), std::string::npos);
    EXPECT_NE(map_grid_svg(map, std::string(400, 'n')).find("textLength=\""), std::string::npos);
}

}  // namespace
}  // namespace host
