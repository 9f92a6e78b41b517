// What the page shows of a job while it runs and after: the bytes read and
// the failed reads, and for a rescue its map as last saved (every few
// seconds, and at the end) with the figures of the terminal's rescue screen
// and the map picture's cells.
#include <string>

#include "base/failure.h"
#include "imaging/mapfile.h"
#include "imaging/rescue_screen.h"
#include "ui/job_runner.h"
#include "views/map_view.h"

namespace host::ui {

namespace {

// Cells of the map picture on the page.
constexpr unsigned picture_cells = 256;
// Columns of the screen's lines, as on a wide terminal.
constexpr int screen_columns = 100;

std::optional<rescue_map> saved_map(const std::string& path, const std::optional<placed_file>& at) {
    try {
        std::string error;
        return parse_mapfile(read_mapfile_text(path, at ? &*at : nullptr), error);
    } catch (const failure&) {
        return std::nullopt;  // not written yet, or between two saves
    }
}

rescue_status status_of(const rescue_map& map, const json& job, double elapsed, std::uint64_t read_errors) {
    return status_of_map(map, job["total"].get<std::uint64_t>(), read_errors, elapsed);
}

}  // namespace

json job_runner::live_figures(const json& job, const std::optional<placed_file>& map_at) const {
    json doc = job;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed =
        job.contains("seconds") ? job["seconds"].get<double>() : std::chrono::duration<double>(now - began_).count();
    doc["elapsed"] = elapsed;
    doc["running"] = running_.load();
    if (drive_) {
        doc["read"] = drive_->bytes_read();
        doc["read_errors"] = drive_->failed_reads();
        doc["position"] = drive_->position();
    }
    if (job["map"].is_null()) return doc;
    const std::optional<rescue_map> map = saved_map(job["map"].get<std::string>(), map_at);
    if (!map) return doc;
    rescue_status s = status_of(*map, job, elapsed, drive_ ? drive_->failed_reads() : 0);
    // The map changes at each save: the rate is that of the latest change.
    if (!last_look_ || s.rescued != last_look_->second) {
        if (last_look_ && now > last_look_->first && s.rescued > last_look_->second)
            last_rate_ = static_cast<double>(s.rescued - last_look_->second) /
                         std::chrono::duration<double>(now - last_look_->first).count();
        last_look_ = std::make_pair(now, s.rescued);
    }
    s.current_rate = running_ ? last_rate_ : 0;
    doc["picture"] = map_json(job["map"].get<std::string>(), *map, map_cells(*map, picture_cells));
    doc["screen"] = rescue_screen_lines(s, screen_columns);
    return doc;
}

}  // namespace host::ui
