#include "ui/job_runner.h"

#include <algorithm>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "drives/disk_images.h"
#include "drives/drive_source.h"
#include "imaging/image_job.h"
#include "imaging/interrupts.h"
#include "imaging/temporary_file.h"

namespace host::ui {

namespace {

std::vector<hash_kind> hashes_of(const json& list) {
    std::vector<hash_kind> kinds;
    if (list.is_null()) return kinds;
    if (!list.is_array()) throw failure(tr("hashes: a list of sha256, sha1 and md5"), exit_usage);
    for (const json& name : list) {
        bool known = false;
        for (hash_kind k : {hash_kind::sha256, hash_kind::sha1, hash_kind::md5})
            if (name.is_string() && name.get<std::string>() == hash_key(k)) {
                known = true;
                if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
            }
        if (!known) throw failure(trf("hashes: unknown hash %1% (sha256, sha1, md5)", name.dump()), exit_usage);
    }
    return kinds;
}

std::string text_field(const json& request, const char* name) {
    const auto it = request.find(name);
    if (it == request.end() || it->is_null()) return {};
    if (!it->is_string()) throw failure(trf("%1%: a text", name), exit_usage);
    return it->get<std::string>();
}

json digests_json(const digest_list& digests) {
    json doc = json::object();
    for (const auto& [kind, value] : digests) doc[hash_key(kind)] = value;
    return doc;
}

// FILE or MAPFILE must not be the image file the drive is read from.
void check_not_the_drive(std::uint32_t n, const job_order& o, bool remote) {
    const std::string source = remote ? std::string() : local_drive_file(n);
    if (source.empty()) return;
    for (const std::string* name : {&o.file, o.map ? &*o.map : nullptr})
        if (name && same_file(utf8_path(*name), utf8_path(source)))
            throw failure(trf("%1% is the file drive %2% is read from; the copy goes elsewhere", *name, n), exit_usage);
}

}  // namespace

job_runner::job_runner(plugin_session& session, remote_publication* remote, std::optional<jobs_folder> folder)
    : session_(session), remote_(remote), folder_(std::move(folder)) {}

job_runner::~job_runner() {
    stop();
    if (thread_.joinable()) thread_.join();
}

job_order order_of(const jobs_folder& folder, const json& request) {
    if (!request.is_object()) throw failure(tr("a job is a JSON object"), exit_usage);
    job_order o;
    const auto drive = request.find("drive");
    if (drive == request.end() || !drive->is_number_unsigned() || drive->get<std::uint64_t>() > 0xFFFFFFFFu)
        throw failure(tr("drive: the number of a drive"), exit_usage);
    o.drive = drive->get<std::uint32_t>();
    o.overwrite = request.value("overwrite", false);
    const auto retries = request.find("retries");
    if (retries != request.end() && (!retries->is_number_unsigned() || retries->get<std::uint64_t>() > 100))
        throw failure(tr("retries: a number from 0 to 100"), exit_usage);
    if (retries != request.end()) o.retries = retries->get<unsigned>();
    o.hashes = hashes_of(request.value("hashes", json()));
    const resolved_path file = folder.resolve(text_field(request, "file"));
    o.file = file.path;
    o.file_at = {file.folder, file.name};
    const std::string map_name = text_field(request, "map");
    bool resumes = false;
    if (!map_name.empty()) {
        const resolved_path map = folder.resolve(map_name);
        if (same_file(utf8_path(map.path), utf8_path(file.path)) || map.path == file.path)
            throw failure(tr("FILE and MAPFILE are the same file"), exit_usage);
        o.map = map.path;
        o.map_at = placed_file{map.folder, map.name};
        resumes = map.exists;
    }
    // As kalo image without --force: an existing file is kept, unless a
    // rescue goes on from its mapfile.
    if (file.exists && !o.overwrite && !resumes)
        throw failure(trf("%1% already exists; tick \"overwrite\" to replace it", text_field(request, "file")),
                      exit_usage);
    return o;
}

image_request request_of(const job_order& o) {
    image_request request;
    request.file = o.file;
    request.force = o.overwrite;
    request.no_progress = true;
    request.map = o.map;
    request.hashes = o.hashes;
    request.retries = o.retries;
    request.file_at = o.file_at;
    request.map_at = o.map_at;
    return request;
}

json job_runner::start(const json& request) {
    if (!folder_) throw failure(tr("kalo ui was started without --jobs-dir: the page only reads"));
    if (running_) throw failure(tr("a job runs already: one at a time"));
    job_order o = order_of(*folder_, request);
    const drive_entry& d = readable_drive(session_, o.drive);
    check_not_the_drive(o.drive, o, remote_ != nullptr);
    if (thread_.joinable()) thread_.join();
    drive_ = std::make_unique<shared_drive>(d.drive);
    drive_entry entry = d;
    entry.drive = drive_.get();
    json job = {{"kind", o.map ? "rescue" : "image"}, {"drive", o.drive},  {"file", o.file},
                {"map", o.map ? json(*o.map) : json()}, {"total", d.size}, {"state", "running"},
                {"message", ""}};
    {
        std::lock_guard hold(lock_);
        job_ = job;
        map_at_ = o.map_at;
    }
    began_ = std::chrono::steady_clock::now();
    last_look_.reset();
    last_rate_ = 0;
    stop_requested_ = false;
    running_ = true;
    thread_ = std::thread(&job_runner::run, this, std::move(o), entry);
    return job;
}

void job_runner::run(job_order o, drive_entry entry) {
    json result = json::object();
    try {
        // The whole drive, in its sectors.
        const byte_range r{0, entry.size, entry.sector_size};
        const image_request request = request_of(o);
        drive_reader reader(entry, r.block_size, remote_);
        if (o.map) {
            const rescue_result rescue = rescue_image(reader, entry, r, request);
            result["digests"] = digests_json(rescue.digests);
            result["rescued"] = rescue.map.bytes(block_status::finished);
            finish(rescue.complete() ? "done" : "incomplete", "", result);
        } else {
            const copy_result copy = copy_image(reader, r, request);
            result["digests"] = digests_json(copy.digests);
            finish("done", "", result);
        }
    } catch (const std::exception& e) {
        // A stop from the page or a signal to the server: an interruption.
        finish(interrupted ? "stopped" : "failed", e.what(), result);
    }
    // The flag the stop button raised goes down again; another signal that
    // came meanwhile stays, and stops the server.
    if (stop_requested_) {
        if (interrupted == SIGINT) interrupted = 0;
        stop_requested_ = false;
    }
    running_ = false;
}

void job_runner::finish(const std::string& state, const std::string& message, json result) {
    std::lock_guard hold(lock_);
    job_["state"] = state;
    job_["message"] = message;
    job_["result"] = std::move(result);
    job_["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
}

bool job_runner::stop() {
    if (!running_) return false;
    stop_requested_ = true;
    // What SIGINT does to kalo image.
    if (!interrupted) interrupted = SIGINT;
    return true;
}

json job_runner::status() const {
    json job;
    std::optional<placed_file> map_at;
    {
        std::lock_guard hold(lock_);
        job = job_;
        map_at = map_at_;
    }
    json doc = {{"enabled", enabled()}, {"folder", folder_ ? json(path_utf8(folder_->root())) : json()},
                {"job", job.is_null() ? json() : live_figures(job, map_at)}};
    return doc;
}

}  // namespace host::ui
