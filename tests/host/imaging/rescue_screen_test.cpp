// A rescue's screen: every figure people look for, three, two or one to a
// line as the terminal's width allows, and no line wider than it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/rescue_map.h"
#include "imaging/rescue_screen.h"

namespace host {
namespace {

constexpr std::uint64_t mib = 1 << 20;

rescue_status sample_status() {
    rescue_status s;
    s.total = 1000 * mib;
    s.rescued = 750 * mib;
    s.non_tried = 200 * mib;
    s.non_trimmed = 30 * mib;
    s.non_scraped = 19 * mib;
    s.bad = mib;
    s.bad_areas = 258;
    s.read_errors = 1234;
    s.current_rate = 2 * mib;
    s.average_rate = 5 * mib;
    s.elapsed = 150;
    s.since_good_read = 3;
    s.remaining = 3725;
    s.phase = '*';
    s.pass = 2;
    return s;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

TEST(rescue_screen, shows_every_figure_of_the_rescue) {
    const std::string screen = joined(rescue_screen_lines(sample_status(), 200));
    for (const char* shows :
         {"rescued: 750 MiB (75.00%)", "non-tried: 200 MiB", "non-trimmed: 30.0 MiB", "non-scraped: 19.0 MiB",
          "bad: 1.00 MiB", "bad areas: 258", "read errors: 1234", "current rate: 2.00 MiB/s",
          "average rate: 5.00 MiB/s", "elapsed: 2:30", "last good read: 0:03 ago", "remaining: 1:02:05",
          "phase: trimming non-trimmed blocks, pass 2"})
        EXPECT_NE(screen.find(shows), std::string::npos) << shows << " is not in\n" << screen;
}

TEST(rescue_screen, says_what_is_not_known_yet) {
    rescue_status s = sample_status();
    s.since_good_read.reset();
    s.remaining.reset();
    const std::string screen = joined(rescue_screen_lines(s, 200));
    EXPECT_NE(screen.find("last good read: none yet"), std::string::npos) << screen;
    EXPECT_NE(screen.find("remaining: n/a"), std::string::npos) << screen;
}

struct width_case {
    int columns;
    std::size_t lines;  // twelve figures three, two or one to a line, and the phase
};

TEST(rescue_screen, fits_the_width_of_the_terminal) {
    for (const width_case c : {width_case{200, 5}, width_case{80, 5}, width_case{60, 7}, width_case{40, 13},
                               width_case{20, 13}}) {
        const auto lines = rescue_screen_lines(sample_status(), c.columns);
        EXPECT_EQ(lines.size(), c.lines) << c.columns << " columns:\n" << joined(lines);
        for (const auto& line : lines) EXPECT_LT(line.size(), static_cast<std::size_t>(c.columns)) << line;
    }
}

TEST(rescue_screen, keeps_the_figures_in_their_columns) {
    const auto lines = rescue_screen_lines(sample_status(), 100);
    ASSERT_GE(lines.size(), 4u);
    // The second figure of each line starts in the same column.
    const auto second = lines[0].find("non-tried:");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(lines[1].find("non-trimmed:"), second);
    EXPECT_EQ(lines[2].find("non-scraped:"), second);
}

// The figures taken from a map, and the rate and time left that follow
// from them and the seconds elapsed.
TEST(rescue_screen, figures_follow_from_the_map) {
    struct map_case {
        const char* what;
        const char* text;
        double elapsed;
        std::uint64_t rescued, non_tried, non_scraped, bad;
        std::size_t bad_areas;
        double average_rate;
        std::optional<double> remaining;
        char phase;
    };
    const map_case cases[] = {
        {"under way", "0x400 /\n0 1024 +\n1024 512 -\n1536 512 /\n2048 1024 ?\n", 2, 1024, 1024, 512, 512, 1, 512,
         3.0, '/'},
        {"nothing read yet", "0 ?\n0 3072 ?\n", 0, 0, 3072, 0, 0, 0, 0, std::nullopt, '?'},
        {"done", "0 +\n0 1024 +\n1024 512 -\n1536 512 +\n2048 1024 -\n", 3, 1536, 0, 0, 1536, 2, 512, 0.0, '+'},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        auto map = parse_mapfile(c.text, error);
        ASSERT_TRUE(map) << error;
        const rescue_status s = status_of_map(*map, 3072, 7, c.elapsed);
        EXPECT_EQ(s.total, 3072u);
        EXPECT_EQ(s.rescued, c.rescued);
        EXPECT_EQ(s.non_tried, c.non_tried);
        EXPECT_EQ(s.non_scraped, c.non_scraped);
        EXPECT_EQ(s.bad, c.bad);
        EXPECT_EQ(s.bad_areas, c.bad_areas);
        EXPECT_EQ(s.read_errors, 7u);
        EXPECT_DOUBLE_EQ(s.average_rate, c.average_rate);
        EXPECT_EQ(s.remaining, c.remaining);
        EXPECT_EQ(s.phase, c.phase);
    }
}

}  // namespace
}  // namespace host
