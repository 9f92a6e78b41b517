// The progress meter's text: the bar line as the terminal shows it, the
// time left, and the "DONE TOTAL" lines of --progress.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "imaging/progress_meter.h"

namespace host {
namespace {

constexpr std::uint64_t mib = 1 << 20;

struct clock_case {
    double seconds;
    const char* text;
};
const clock_case clock_cases[] = {
    {0, "0:00"}, {0.4, "0:00"}, {0.5, "0:01"}, {59.4, "0:59"}, {59.5, "1:00"},
    {65, "1:05"}, {3599.4, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {36000 + 61, "10:01:01"},
};

TEST(progress_meter, time_left_is_rounded_to_the_second_with_hours_only_when_needed) {
    for (const auto& c : clock_cases) EXPECT_EQ(clock_text(c.seconds), c.text) << c.seconds;
}

// The part of a line after "\r": what stands on the terminal.
std::string shown(const std::string& line) {
    EXPECT_EQ(line.substr(0, 1), "\r");
    return line.substr(1);
}

TEST(progress_meter, a_wide_line_has_the_percentage_a_bar_filled_in_proportion_and_the_rate) {
    // A quarter of 8 MiB in one second: 2 MiB/s, three seconds left.
    const std::string line = shown(progress_bar_line(2 * mib, 8 * mib, 1.0, 120, false, ""));
    EXPECT_EQ(line.size(), 119u);  // as wide as the terminal less one column
    EXPECT_EQ(line.substr(0, 5), " 25% ");
    const auto open = line.find('['), close = line.find(']');
    ASSERT_NE(open, std::string::npos);
    const std::string bar = line.substr(open + 1, close - open - 1);
    EXPECT_EQ(bar.size(), 50u);  // the widest bar
    EXPECT_EQ(bar, std::string(12, '#') + std::string(38, '.'));
    EXPECT_NE(line.find("2.00 MiB of 8.00 MiB, 2.00 MiB/s, 0:03 left"), std::string::npos) << line;
}

struct width_case {
    int columns;
    bool bar;  // whether the line has room for a bar of at least 10 cells
};

TEST(progress_meter, a_narrow_terminal_gets_no_bar_and_a_wide_one_no_longer_than_fifty_cells) {
    const std::string detail(40, 'd');
    // The line is one column narrower than the terminal; 8 columns for the
    // percentage and the bar's ends, 41 for the detail: a bar of 10 cells
    // needs 60 columns.
    for (const width_case c : {width_case{59, false}, width_case{60, true}, width_case{200, true}}) {
        const std::string line = shown(progress_bar_line(0, mib, 0, c.columns, false, detail));
        EXPECT_EQ(line.find('[') != std::string::npos, c.bar) << c.columns;
        if (c.bar) {
            EXPECT_LE(line.find(']') - line.find('[') - 1, 50u);
        }
        EXPECT_NE(line.find(detail), std::string::npos);
    }
}

TEST(progress_meter, the_final_line_ends_the_line_and_a_finished_copy_has_no_time_left) {
    const std::string line = progress_bar_line(mib, mib, 2.0, 80, true, "");
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.back(), '\n');
    EXPECT_NE(line.find("100%"), std::string::npos);
    EXPECT_NE(line.find("0:00 left"), std::string::npos);
    EXPECT_EQ(progress_bar_line(mib / 2, mib, 1.0, 80, false, "").back(), ' ');
}

TEST(progress_meter, nothing_copied_of_nothing_is_done) {
    EXPECT_NE(progress_bar_line(0, 0, 0, 80, true, "").find("100%"), std::string::npos);
}

// The lines of --progress through a pipe.
class progress_lines : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::pipe2(fds_, O_NONBLOCK), 0); }
    void TearDown() override {
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    std::string read_all() {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }
    int fds_[2] = {-1, -1};
};

TEST_F(progress_lines, say_done_and_total_once_for_each_new_value) {
    progress_meter meter(1000, false, fds_[1]);
    meter.update(0, true);
    meter.update(0, true);  // the same value again: no line
    meter.update(500, true);
    meter.update(1000, true);
    EXPECT_EQ(read_all(), "0 1000\n500 1000\n1000 1000\n");
    EXPECT_FALSE(meter.failed());
}

TEST_F(progress_lines, more_often_than_ten_times_a_second_only_when_final) {
    progress_meter meter(1000, false, fds_[1]);
    meter.update(1, true);
    meter.update(2);  // right after: skipped
    meter.update(3, true);
    EXPECT_EQ(read_all(), "1 1000\n3 1000\n");
}

TEST_F(progress_lines, a_reader_that_went_away_is_noticed) {
    ::close(fds_[0]);
    fds_[0] = -1;
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    progress_meter meter(1000, false, fds_[1]);
    meter.update(10, true);
    std::signal(SIGPIPE, previous);
    EXPECT_TRUE(meter.failed());
}

TEST_F(progress_lines, a_rescue_reports_its_finished_bytes) {
    progress_meter meter(4096, false, fds_[1]);
    rescue_map map(0, 4096);
    map.set(0, 1024, block_status::finished);
    map.set(1024, 512, block_status::bad);
    meter.update(map, true);
    EXPECT_EQ(read_all(), "1024 4096\n");
}

}  // namespace
}  // namespace host
