#include "imaging/rescue_screen.h"

#include <algorithm>
#include <cstdio>

#include "base/i18n.h"
#include "base/text.h"
#include "imaging/progress_meter.h"
#include "imaging/rescue_map.h"

namespace host {

namespace {

// Characters of UTF-8 text, as a terminal counts them for these texts.
std::size_t width_of(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The text cut to `columns` characters, never inside a UTF-8 sequence.
std::string cut_to(const std::string& text, std::size_t columns) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (seen++ == columns) return text.substr(0, i);
    }
    return text;
}

std::string share(std::uint64_t bytes, std::uint64_t total) { return human_size(bytes) + " (" + percent_text(bytes, total) + ")"; }

std::string rate_text(double rate) { return human_size(static_cast<std::uint64_t>(rate)) + "/s"; }

std::string time_or_unknown(const std::optional<double>& seconds) {
    return seconds ? clock_text(*seconds) : tr("n/a");
}

std::vector<std::string> items_of(const rescue_status& s) {
    return {
        trf("rescued: %1%", share(s.rescued, s.total)),
        trf("non-tried: %1%", human_size(s.non_tried)),
        trf("current rate: %1%", rate_text(s.current_rate)),
        trf("bad: %1%", human_size(s.bad)),
        trf("non-trimmed: %1%", human_size(s.non_trimmed)),
        trf("average rate: %1%", rate_text(s.average_rate)),
        trf("bad areas: %1%", s.bad_areas),
        trf("non-scraped: %1%", human_size(s.non_scraped)),
        trf("elapsed: %1%", clock_text(s.elapsed)),
        trf("read errors: %1%", s.read_errors),
        s.since_good_read ? trf("last good read: %1% ago", clock_text(*s.since_good_read)) : tr("last good read: none yet"),
        trf("remaining: %1%", time_or_unknown(s.remaining)),
    };
}

}  // namespace

namespace {

// The items in lines of `per_line`, each column as wide as its widest item
// and two blanks, the last one unpadded; empty when a line would not fit.
std::vector<std::string> laid_out(const std::vector<std::string>& items, std::size_t per_line, std::size_t room) {
    std::vector<std::size_t> widths(per_line, 0);
    for (std::size_t i = 0; i < items.size(); ++i) widths[i % per_line] = std::max(widths[i % per_line], width_of(items[i]));
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < items.size(); i += per_line) {
        std::string line;
        for (std::size_t j = i; j < std::min(items.size(), i + per_line); ++j)
            line += j + 1 == std::min(items.size(), i + per_line)
                        ? items[j]
                        : items[j] + std::string(widths[j % per_line] + 2 - width_of(items[j]), ' ');
        if (width_of(line) > room && per_line > 1) return {};
        lines.push_back(cut_to(line, room));
    }
    return lines;
}

}  // namespace

std::vector<std::string> rescue_screen_lines(const rescue_status& s, int columns) {
    const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
    const std::vector<std::string> items = items_of(s);
    // Three to a line where they fit (the items are ordered for that), else
    // two, else one.
    std::vector<std::string> lines;
    for (std::size_t per_line : {3, 2, 1}) {
        lines = laid_out(items, per_line, room);
        if (!lines.empty()) break;
    }
    lines.push_back(cut_to(trf("phase: %1%, pass %2%", tr(std::string(phase_name(s.phase)).c_str()), s.pass), room));
    return lines;
}

rescue_status status_of_map(const rescue_map& map, std::uint64_t total, std::uint64_t read_errors, double elapsed) {
    rescue_status s;
    s.total = total;
    s.rescued = map.bytes(block_status::finished);
    s.non_tried = map.bytes(block_status::non_tried);
    s.non_trimmed = map.bytes(block_status::non_trimmed);
    s.non_scraped = map.bytes(block_status::non_scraped);
    s.bad = map.bytes(block_status::bad);
    s.bad_areas = map.areas(block_status::bad);
    s.read_errors = read_errors;
    s.elapsed = elapsed;
    s.average_rate = elapsed > 0 ? static_cast<double>(s.rescued) / elapsed : 0;
    const std::uint64_t left = s.non_tried + s.non_trimmed + s.non_scraped;
    if (left == 0)
        s.remaining = 0.0;
    else if (s.average_rate > 0)
        s.remaining = static_cast<double>(left) / s.average_rate;
    s.phase = map.current_status;
    s.pass = map.current_pass;
    return s;
}

}  // namespace host
