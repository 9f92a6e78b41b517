#include "imaging/progress_meter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/i18n.h"
#include "base/text.h"
#include "imaging/rescue_screen.h"
#include "platform/platform.h"

namespace host {

progress_meter::progress_meter(std::uint64_t total, bool bar, std::optional<int> fd)
    : total_(total), bar_(bar), escapes_(bar && platform::terminal_takes_escapes(stderr)), fd_(fd),
      start_(clock::now()) {}

progress_meter::~progress_meter() {
    if (!mid_line_) return;
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

void progress_meter::count_read(bool good) {
    if (good)
        last_good_read_ = clock::now();
    else
        ++read_errors_;
}

bool progress_meter::due(clock::time_point now, bool final) {
    if (!final && now - last_ < std::chrono::milliseconds(100)) return false;
    last_ = now;
    return true;
}

void progress_meter::write_line(std::uint64_t done) {
    if (!fd_ || done == reported_ || fd_failed_) return;
    std::string line = std::to_string(done) + " " + std::to_string(total_) + "\n";
    if (!platform::write_descriptor(*fd_, line.data(), line.size())) {
        fd_errno_ = errno;
        fd_failed_ = true;
    }
    reported_ = done;
}

void progress_meter::show(std::uint64_t done, bool final, const std::string& detail) {
    auto now = clock::now();
    if (!due(now, final)) return;
    write_line(done);
    if (!bar_) return;
    int columns = platform::terminal_columns(stderr);
    if (columns <= 0) columns = 80;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fputs(progress_bar_line(done, total_, seconds, columns, final, detail).c_str(), stderr);
    std::fflush(stderr);
    mid_line_ = !final;
}

void progress_meter::update(const rescue_map& map, bool final) {
    // A terminal that cannot move its cursor gets the figures on one line.
    if (bar_ && !escapes_) {
        const std::uint64_t done = map.bytes(block_status::finished);
        return show(done, final,
                    trf("rescued %1%, bad %2%, non-tried %3%", human_size(done),
                        human_size(map.bytes(block_status::bad)), human_size(map.bytes(block_status::non_tried))));
    }
    auto now = clock::now();
    if (!due(now, final)) return;
    write_line(map.bytes(block_status::finished));
    if (bar_) draw_screen(map, now);
}

// Over the last two seconds: what a rescue does now, not what it did at
// its start.
double progress_meter::current_rate(std::uint64_t rescued, clock::time_point now) {
    rescued_samples_.emplace_back(now, rescued);
    while (rescued_samples_.size() > 1 && now - rescued_samples_.front().first > std::chrono::seconds(2))
        rescued_samples_.pop_front();
    const auto& [then, before] = rescued_samples_.front();
    const double span = std::chrono::duration<double>(now - then).count();
    return span > 0 ? static_cast<double>(rescued - before) / span : 0;
}

void progress_meter::draw_screen(const rescue_map& map, clock::time_point now) {
    rescue_status s = status_of_map(map, total_, read_errors_, std::chrono::duration<double>(now - start_).count());
    s.current_rate = current_rate(s.rescued, now);
    if (last_good_read_) s.since_good_read = std::chrono::duration<double>(now - *last_good_read_).count();

    int columns = platform::terminal_columns(stderr);
    if (columns <= 0) columns = 80;
    // Back to the first line of the screen drawn before, each line written
    // over and the rest of it cleared.
    std::string text = screen_lines_ ? "\r\x1b[" + std::to_string(screen_lines_) + "A" : "";
    const std::vector<std::string> lines = rescue_screen_lines(s, columns);
    for (const auto& line : lines) text += line + "\x1b[K\n";
    screen_lines_ = lines.size();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::string clock_text(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

std::string progress_bar_line(std::uint64_t done, std::uint64_t total, double seconds, int columns, bool final,
                              const std::string& detail) {
    double fraction = total ? static_cast<double>(done) / static_cast<double>(total) : 1.0;
    double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    std::string left = rate > 0 && done < total ? clock_text(static_cast<double>(total - done) / rate) : "0:00";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
    std::string tail = " " + (detail.empty() ? trf("%1% of %2%, %3%/s, %4% left", human_size(done), human_size(total),
                                                  human_size(static_cast<std::uint64_t>(rate)), left)
                                             : detail);
    int width = columns - 1 - 8 - static_cast<int>(tail.size());
    std::string bar;
    if (width >= 10) {
        width = std::min(width, 50);
        int filled = static_cast<int>(fraction * width);
        bar = " [" + std::string(filled, '#') + std::string(width - filled, '.') + "]";
    }
    std::string line = "\r" + std::string(percent) + bar + tail;
    int pad = columns - 1 - static_cast<int>(line.size() - 1);
    if (pad > 0) line += std::string(pad, ' ');
    if (final) line += "\n";
    return line;
}

}  // namespace host
