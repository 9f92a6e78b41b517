// What a rescue shows on the terminal while it runs, as people who rescue
// disks expect to read it: how much is rescued and how much is left in
// each state, the bad areas and read errors, the rates, the times and the
// phase. Lines of label and value, as many to a line as the width takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/rescue_map.h"

namespace host {

struct rescue_status {
    std::uint64_t total = 0;  // bytes of the range
    std::uint64_t rescued = 0, non_tried = 0, non_trimmed = 0, non_scraped = 0, bad = 0;
    std::size_t bad_areas = 0;
    std::uint64_t read_errors = 0;
    double current_rate = 0;  // bytes a second over the last seconds
    double average_rate = 0;  // bytes a second since the start
    double elapsed = 0;       // seconds
    std::optional<double> since_good_read;  // seconds; none before the first
    std::optional<double> remaining;        // seconds; none while unknown
    char phase = '?';                       // the mapfile's status character
    unsigned pass = 1;
};

// The screen for a terminal of `columns` columns: no line is wider than
// columns - 1 characters; the phase comes last.
std::vector<std::string> rescue_screen_lines(const rescue_status& status, int columns);

// The figures the map gives (bytes and bad areas by status, phase, pass)
// with the run's total, read errors and elapsed seconds, and the average
// rate and time remaining that follow from them; the current rate and the
// time since the last good read are the caller's to add.
rescue_status status_of_map(const rescue_map& map, std::uint64_t total, std::uint64_t read_errors, double elapsed);

}  // namespace host
