// The rescue map: setting statuses merges and splits blocks; mapfiles are
// written and read back, and hostile ones are refused with the line.
#include <gtest/gtest.h>

#include "imaging/rescue_map.h"

namespace host {
namespace {

using s = block_status;

TEST(rescue_map, setting_a_status_splits_and_merges_blocks) {
    rescue_map map(1000, 1000);
    map.set(1100, 100, s::finished);
    map.set(1300, 100, s::finished);
    EXPECT_EQ(map.blocks(), (std::vector<map_block>{{1000, 100, s::non_tried},
                                                    {1100, 100, s::finished},
                                                    {1200, 100, s::non_tried},
                                                    {1300, 100, s::finished},
                                                    {1400, 600, s::non_tried}}));
    map.set(1200, 100, s::finished);  // joins its two neighbours
    EXPECT_EQ(map.blocks(), (std::vector<map_block>{
                                {1000, 100, s::non_tried}, {1100, 300, s::finished}, {1400, 600, s::non_tried}}));
    map.set(0, 1050, s::bad);         // the part before the map is ignored
    map.set(1900, 5000, s::bad);      // and the part after it
    map.set(1450, 10, s::non_scraped);
    EXPECT_EQ(map.blocks(), (std::vector<map_block>{{1000, 50, s::bad},
                                                    {1050, 50, s::non_tried},
                                                    {1100, 300, s::finished},
                                                    {1400, 50, s::non_tried},
                                                    {1450, 10, s::non_scraped},
                                                    {1460, 440, s::non_tried},
                                                    {1900, 100, s::bad}}));
    EXPECT_EQ(map.bytes(s::bad), 150u);
    EXPECT_EQ(map.areas(s::bad), 2u);
    EXPECT_EQ(map.at(1459), s::non_scraped);
    EXPECT_EQ(map.next(s::non_tried, 1120), (map_block{1400, 50, s::non_tried}));
    EXPECT_EQ(map.next(s::non_tried, 1470), (map_block{1470, 430, s::non_tried}));
    EXPECT_EQ(map.previous(s::non_tried, 1455), (map_block{1400, 50, s::non_tried}));
    EXPECT_EQ(map.previous(s::non_tried, 1420), (map_block{1400, 20, s::non_tried}));
    EXPECT_EQ(map.previous(s::bad, 1000), std::nullopt);
    EXPECT_EQ(map.next(s::bad, 2000), std::nullopt);
    map.set(0, 5000, s::finished);
    EXPECT_TRUE(map.finished());
    EXPECT_EQ(map.block_count(), 1u);
}

TEST(rescue_map, a_written_mapfile_reads_back_the_same) {
    rescue_map map(0x100000, 0x300000);
    map.set(0x100000, 0x117000, s::finished);
    map.set(0x217000, 0x200, s::bad);
    map.set(0x217200, 0x1000, s::non_scraped);
    map.set(0x218200, 0x7E00, s::non_trimmed);
    map.current_pos = 0x220000;
    map.current_status = '/';
    map.current_pass = 3;
    const std::string text = format_mapfile(map, {"Mapfile. Created by kalo", "Command line: kalo image 0 x"});
    EXPECT_EQ(text.substr(0, text.find("0x0")), "# Mapfile. Created by kalo\n# Command line: kalo image 0 x\n"
                                                 "# current_pos  current_status  current_pass\n");
    EXPECT_NE(text.find("0x00217000  0x00000200  -\n"), std::string::npos) << text;
    std::string error;
    auto back = parse_mapfile(text, error);
    ASSERT_TRUE(back) << error;
    EXPECT_EQ(back->blocks(), map.blocks());
    EXPECT_EQ(back->start(), map.start());
    EXPECT_EQ(back->end(), map.end());
    EXPECT_EQ(back->current_pos, 0x220000u);
    EXPECT_EQ(back->current_status, '/');
    EXPECT_EQ(back->current_pass, 3u);
}

// What a person editing a mapfile may write: numbers in decimal, octal or
// hex, comments after whitespace, blank lines, no pass number (older
// versions of ddrescue), CR LF line ends.
TEST(rescue_map, mapfiles_written_by_hand_are_read) {
    std::string error;
    auto map = parse_mapfile("# a comment\n\n  0x400 ?   # the status line\r\n"
                             "0 1024 +\r\n02000 0x200 -\n1536 512 /  # the rest\n",
                             error);
    ASSERT_TRUE(map) << error;
    EXPECT_EQ(map->current_pos, 1024u);
    EXPECT_EQ(map->current_pass, 1u);
    EXPECT_EQ(map->blocks(), (std::vector<map_block>{{0, 1024, s::finished}, {1024, 512, s::bad},
                                                     {1536, 512, s::non_scraped}}));
}

TEST(rescue_map, hostile_mapfiles_are_refused_with_the_line) {
    struct case_t {
        const char* text;
        const char* error;
    };
    const case_t cases[] = {
        {"", "no status line"},
        {"# only comments\n", "no status line"},
        {"0 + 1\n0 512 +\n512 256 +\n256 1024 -\n", "line 4: the block overlaps"},
        {"0 + 1\n0 512 +\n1024 512 -\n", "line 3: a gap before the block"},
        {"0 + 1\n0 512 x\n", "line 2: unknown block status 'x'"},
        {"0 + 1\n0 512 ++\n", "unknown block status '++'"},
        {"0 F 1\n0 512 F\n", "unknown block status 'F'"},
        {"0 Q 1\n", "line 1: unknown current_status 'Q'"},
        {"0 ? 0\n", "current_pass must be a positive decimal"},
        {"0 ? 0x2\n", "current_pass must be a positive decimal"},
        {"0x10000000000000000 ? 1\n", "current_pos is not a number that fits 64 bits"},
        {"0 ? 1\n0 0x1FFFFFFFFFFFFFFFF +\n", "line 2: pos and size must be numbers"},
        {"0 ? 1\n0xFFFFFFFFFFFFFE00 0x400 +\n", "the block ends beyond 2^64"},
        {"0 ? 1\n0 0 +\n", "a block of size 0"},
        {"0 ? 1\n0 512\n", "a block line must be"},
        {"0 ? 1\n0 512 + extra\n", "a block line must be"},
        {"0 ? 1\n0x 512 +\n", "pos and size must be numbers"},
        {"0 ? 1\n09 512 +\n", "pos and size must be numbers"},
        {"0 ? 1\n-1 512 +\n", "pos and size must be numbers"},
        {"0\n", "the status line must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(parse_mapfile(c.text, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(parse_mapfile(std::string_view("0 ? 1\n0 512 +\0\n", 15), error));
    EXPECT_NE(error.find("NUL"), std::string::npos) << error;
}

}  // namespace
}  // namespace host
