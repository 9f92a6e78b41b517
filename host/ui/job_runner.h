// The jobs of kalo ui: an image or a rescue of a whole drive, started from
// the page and watched there, one at a time. A job runs the same code as
// kalo image (with --map, a rescue) on a thread of its own, reading the
// drive through a shared_drive so that it and the server never call the
// plug-in at the same time. Stopping a job is what Ctrl-C does to kalo
// image: the interrupt flag is raised, the copy stops between two reads,
// a rescue saves its map and a copy leaves nothing at its target.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/output.h"
#include "drives/plugin_host.h"
#include "imaging/digest.h"
#include "imaging/image_job.h"
#include "ui/jobs_folder.h"
#include "ui/shared_drive.h"

namespace host {
class remote_publication;
}

namespace host::ui {

// What the page asks for, its names already resolved in the jobs folder.
struct job_order {
    std::uint32_t drive = 0;
    std::string file;                // full path
    std::optional<std::string> map;  // full path; a rescue when set
    std::vector<hash_kind> hashes;
    bool overwrite = false;
    unsigned retries = 0;
    // file and map in their folders, held open since they were resolved:
    // the job writes there, whatever the paths lead to by then.
    placed_file file_at;
    std::optional<placed_file> map_at;
};

// The order of the page's document, its names resolved in folder. Throws
// host::failure (bad usage) for a wrong document or a name outside.
job_order order_of(const jobs_folder& folder, const json& request);

// What kalo image is asked for to carry out the order.
image_request request_of(const job_order& order);

class job_runner {
public:
    // folder: where jobs may write; without one every start is refused.
    job_runner(plugin_session& session, remote_publication* remote, std::optional<jobs_folder> folder);
    // Stops a job that still runs and waits for it.
    ~job_runner();
    job_runner(const job_runner&) = delete;
    job_runner& operator=(const job_runner&) = delete;

    bool enabled() const { return folder_.has_value(); }

    // Starts the job the page's document asks for. Throws host::failure:
    // bad usage for a wrong document or a name outside the folder; a plain
    // failure while another job runs or without a jobs folder.
    json start(const json& request);
    // The job's document: what it is, its state, its figures and map.
    json status() const;
    // Asks the running job to stop; false when none runs.
    bool stop();
    // Whether the interrupt flag is raised by stop() rather than by a signal.
    bool stopping() const { return stop_requested_; }

private:
    void run(job_order order, drive_entry entry);
    void finish(const std::string& state, const std::string& message, json result);
    json live_figures(const json& job, const std::optional<placed_file>& map_at) const;

    plugin_session& session_;
    remote_publication* remote_;
    std::optional<jobs_folder> folder_;

    mutable std::mutex lock_;  // guards job_
    json job_;                 // null before the first job
    std::optional<placed_file> map_at_;  // the job's mapfile, read for its figures
    std::unique_ptr<shared_drive> drive_;
    std::chrono::steady_clock::time_point began_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    // The rescued bytes at the previous look, for the current rate.
    mutable std::optional<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> last_look_;
    mutable double last_rate_ = 0;
};

}  // namespace host::ui
