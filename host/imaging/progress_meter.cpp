#include "imaging/progress_meter.h"

#include <algorithm>
#include <cstdio>

#include "base/i18n.h"
#include "base/text.h"
#include "platform/platform.h"

namespace host {

progress_meter::progress_meter(std::uint64_t total, bool bar, std::optional<int> fd)
    : total_(total), bar_(bar), fd_(fd), start_(clock::now()) {}

void progress_meter::update(const rescue_map& map, bool final) {
    const std::uint64_t done = map.bytes(block_status::finished);
    show(done, final,
         trf("rescued %1%, bad %2%, non-tried %3%", human_size(done), human_size(map.bytes(block_status::bad)),
             human_size(map.bytes(block_status::non_tried))));
}

void progress_meter::show(std::uint64_t done, bool final, const std::string& detail) {
    auto now = clock::now();
    if (!final && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    if (fd_ && done != reported_ && !fd_failed_) {
        std::string line = std::to_string(done) + " " + std::to_string(total_) + "\n";
        fd_failed_ = !platform::write_descriptor(*fd_, line.data(), line.size());
        reported_ = done;
    }
    if (!bar_) return;
    int columns = platform::terminal_columns(stderr);
    if (columns <= 0) columns = 80;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    std::fputs(progress_bar_line(done, total_, seconds, columns, final, detail).c_str(), stderr);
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
