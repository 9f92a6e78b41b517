#include "drives/drive_source.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "drives/disk_images.h"
#include "drives/drive_problem.h"
#include "platform/platform.h"
#include "remote/remote_backend.h"
#include "remote/remote_service.h"

namespace host {

namespace {

// The backends of the --remote disks. A disk whose server cannot be reached
// (a failure that is no bad usage) becomes a drive that cannot be read, with
// one warning, so that the others still serve; when none can be reached,
// the first reason fails the command.
std::vector<std::shared_ptr<disk_backend>> open_backends(const source_options& o, const volatile std::sig_atomic_t* stop,
                                                         std::vector<std::string>& reasons) {
    backend_options bo;
    bo.io_timeout_ms = o.io_timeout * 1000;
    bo.connections = o.connections;
    bo.stop = stop;
    std::vector<std::shared_ptr<disk_backend>> backends;
    std::vector<std::string> unreachable;
    std::optional<failure> first;
    for (const auto& uri : o.remotes) {
        try {
            backends.push_back(open_backend(uri, bo));
        } catch (const failure& f) {
            if (f.code() != exit_failure) throw;
            if (!first) first = f;
            unreachable.push_back(trf("drive %1% cannot be read: %2%", backends.size(), f.what()));
            reasons.resize(backends.size() + 1);
            reasons.back() = f.what();
            backends.push_back(unreachable_backend(uri));
            continue;
        }
        if (std::uint64_t trailing = backends.back()->trailing_bytes())
            warn(trailing_bytes_warning(uri, trailing, backends.back()->sector_size()));
        if (const std::string w = backends.back()->warning(); !w.empty()) warn(w);
    }
    if (unreachable.size() == backends.size()) throw *first;
    for (const auto& message : unreachable) warn(message);
    return backends;
}

}  // namespace

drive_source::drive_source(const source_options& o, const volatile std::sig_atomic_t* stop) {
    plugin_log_target log;
    log.verbose = o.verbose;
    if (!o.log.empty()) {
        log_file_.reset(platform::open_file(o.log, "a"));
        if (!log_file_)
            throw failure(trf("--log %1%: %2%", o.log, errno_text()),
                          exit_usage);
        log.file = log_file_.get();
        log.file_name = o.log;
    }
    if (!o.disks.empty() && !o.remotes.empty())
        throw failure(tr("--disk and --remote cannot be combined: give image files to --remote as well"), exit_usage);
    warn_unusable_drive_entries();
    // Checked without opening: a FIFO would block an open for ever.
    for (const auto& image : o.disks) {
        std::string path = image;
        const std::uint32_t sector_size = split_sector_size(path);
        if (std::uint64_t trailing = check_disk_file(path, sector_size, exit_usage))
            warn(trailing_bytes_warning(path, trailing, sector_size));
    }
    if (!o.disks.empty()) add_disk_images(o.disks);

    context_ = std::make_unique<host_context>(log);
    std::vector<std::string> unreachable;
    if (!o.remotes.empty()) {
        publication_ = std::make_unique<remote_publication>(open_backends(o, stop, unreachable));
        context_->set_remote(publication_->cookie());
    }
    session_ = std::make_unique<plugin_session>(o.plugin.empty() ? platform::default_plugin_path() : o.plugin,
                                                *context_);
    if (o.remotes.empty()) {
        session_->explain_unreadable(local_drive_problem, local_drive_count());
        return;
    }
    // A remote disk whose server could not be reached says what the
    // connection answered.
    session_->explain_unreadable(
        [reasons = std::move(unreachable)](std::uint32_t n) -> std::optional<drive_problem> {
            if (n >= reasons.size() || reasons[n].empty()) return std::nullopt;
            return drive_problem{"unreachable", 0, "", reasons[n]};
        },
        std::min(o.remotes.size(), drive_limit));
}

drive_source::~drive_source() {
    session_.reset();
    publication_.reset();
}

long drive_source::close() {
    session_.reset();
    publication_.reset();
    return live_com_objects();
}

const drive_entry& readable_drive(plugin_session& session, std::uint32_t n) {
    const drive_entry* d = session.drive(n);
    if (!d) {
        std::size_t count = session.all_drives().size();
        if (count == 0) throw failure(trf("there is no drive %1%: the plug-in lists no drives", n));
        throw failure(trf("there is no drive %1%: the plug-in lists drives 0 to %2%", n, count - 1));
    }
    if (d->size == 0 && d->problem) throw failure(trf("drive %1% cannot be read: %2%", n, d->problem->text));
    if (d->size == 0) throw failure(trf("drive %1% cannot be read (the plug-in gives it a size of 0)", n));
    return *d;
}

}  // namespace host
