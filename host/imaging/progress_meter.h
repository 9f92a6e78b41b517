// The progress of a copy: a bar on the terminal (stderr), lines
// "DONE TOTAL" on a file descriptor (--progress FD), or nothing. A rescue
// shows what its map says.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "imaging/rescue_map.h"

namespace host {

class progress_meter {
public:
    // bar: draw the bar on stderr; fd: where the progress lines go.
    progress_meter(std::uint64_t total, bool bar, std::optional<int> fd);

    // At most ten times a second, and always when final.
    void update(std::uint64_t done, bool final = false) { show(done, final, {}); }
    void update(const rescue_map& map, bool final = false);

    // Whether a progress line could not be written (the reader went away).
    bool failed() const { return fd_failed_; }

private:
    using clock = std::chrono::steady_clock;

    void show(std::uint64_t done, bool final, const std::string& detail);

    std::uint64_t total_;
    bool bar_;
    std::optional<int> fd_;
    std::optional<std::uint64_t> reported_;
    std::atomic<bool> fd_failed_{false};
    clock::time_point start_;
    clock::time_point last_{};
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
