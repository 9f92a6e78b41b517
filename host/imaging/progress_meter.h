// The progress of a copy: a bar on the terminal (stderr), lines
// "DONE TOTAL" on a file descriptor (--progress FD), or nothing. A rescue
// shows what its map says on a screen of several lines refreshed in place
// (rescue_screen.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>
#include <optional>
#include <string>

#include "imaging/rescue_map.h"

namespace host {

class progress_meter {
public:
    // bar: draw the bar on stderr; fd: where the progress lines go.
    progress_meter(std::uint64_t total, bool bar, std::optional<int> fd);
    // Ends a bar left in the middle of its line, so that what is printed
    // next (an interruption's message) starts on a line of its own.
    ~progress_meter();
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;

    // At most ten times a second, and always when final.
    void update(std::uint64_t done, bool final = false) { show(done, final, {}); }
    void update(const rescue_map& map, bool final = false);

    // A rescue's read of the drive, good or failed: counted for its screen.
    void count_read(bool good);

    // Whether a progress line could not be written, and the errno value
    // of why (EPIPE: the reader went away).
    bool failed() const { return fd_failed_; }
    int write_error() const { return fd_errno_; }

private:
    using clock = std::chrono::steady_clock;

    void show(std::uint64_t done, bool final, const std::string& detail);
    bool due(clock::time_point now, bool final);
    void write_line(std::uint64_t done);
    void draw_screen(const rescue_map& map, clock::time_point now);
    double current_rate(std::uint64_t rescued, clock::time_point now);

    std::uint64_t total_;
    bool bar_;
    bool escapes_;  // the terminal moves its cursor on escape sequences
    std::optional<int> fd_;
    std::optional<std::uint64_t> reported_;
    std::atomic<bool> fd_failed_{false};
    int fd_errno_ = 0;
    clock::time_point start_;
    clock::time_point last_{};
    bool mid_line_ = false;        // a bar was drawn and its line not ended
    std::size_t screen_lines_ = 0;  // lines of the rescue screen on the terminal
    std::uint64_t read_errors_ = 0;
    std::optional<clock::time_point> last_good_read_;
    std::deque<std::pair<clock::time_point, std::uint64_t>> rescued_samples_;
};

// "1:05", "2:03:04": a time left, rounded to the second.
std::string clock_text(double seconds);

// One state of the bar as the terminal shows it: "\r", the percentage, the
// bar (left out when the line has no room for 10 cells) and the detail
// (without one: done and total, the rate and the time left), padded to
// columns - 1 characters; a line end when final.
std::string progress_bar_line(std::uint64_t done, std::uint64_t total, double seconds, int columns, bool final,
                              const std::string& detail);

}  // namespace host
