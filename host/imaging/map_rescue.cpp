// kalo image --map: a rescue written into FILE in place, its state in a
// mapfile. The file's bytes are synced before each save of the map that
// calls them finished, so that a crash at any moment leaves a map that
// claims nothing the file does not hold.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "imaging/copy_pipeline.h"
#include "imaging/drive_rescue.h"
#include "imaging/image_job.h"
#include "imaging/interrupts.h"
#include "imaging/mapfile.h"
#include "imaging/progress_meter.h"
#include "platform/platform.h"

namespace host {

namespace {

namespace fs = std::filesystem;

using file_handle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The map the rescue starts from: the mapfile's when it resumes, else all
// non-tried. Refuses a FILE that is no regular file or is the mapfile, and
// an existing FILE without a map of it unless forced.
rescue_map starting_map(const image_request& o, const drive_entry& d, const byte_range& r) {
    const std::string& map_path = *o.map;
    const fs::path target = utf8_path(o.file);
    std::error_code ec;
    auto status = fs::status(target, ec);
    if (fs::exists(status) && !fs::is_regular_file(status))
        throw failure(trf("%1% is not a regular file; with --map the copy is written into a file in place", o.file),
                      exit_usage);
    if (fs::equivalent(target, utf8_path(map_path), ec)) throw failure(tr("FILE and MAPFILE are the same file"), exit_usage);
    std::optional<rescue_map> loaded = load_mapfile(map_path, d, r);
    const bool resumed = loaded.has_value();
    if (!resumed && fs::exists(status) && !o.force)
        throw failure(trf("%1% already exists and %2% holds no map of it; use --force to copy into it", o.file,
                          map_path));
    if (resumed && !fs::exists(status) && loaded->bytes(block_status::finished))
        throw failure(trf("%1% says %2% bytes were copied to %3%, but %3% does not exist", map_path,
                          loaded->bytes(block_status::finished), o.file));
    return resumed ? std::move(*loaded) : rescue_map(r.offset, r.length);
}

// Why a rescue that saved its map ended early, as the failure that ends
// the command: a signal, a progress reader gone, a drive that went away.
void check_ended_well(bool done, const image_request& o, const progress_meter& progress, const drive_reader& reader) {
    const int signal = interrupted;
    if (signal)
        throw failure(trf("interrupted by %1%; %2% says what was copied: the same command goes on from there",
                          signal_name(signal), *o.map),
                      128 + signal);
    if (progress.failed())
        throw failure(tr("--progress: the progress lines cannot be written (the reader went away)"),
                      128 + broken_pipe_signal);
    if (!done)
        throw failure(trf("reading drive %1% failed: %2%; %3% says what was copied", reader.index(),
                          reader.failure_detail(), *o.map));
}

// The phases over the map, and the map saved at the end: the file's bytes
// first, then the map that calls them finished. Returns whether they ran
// to the end.
bool run_phases(drive_reader& reader, const byte_range& r, const image_request& o, std::FILE* file,
                copy_pipeline& pipe, progress_meter& progress, rescue_map& map, const mapfile_writer& writer,
                std::uint64_t& hashed_until) {
    auto save = [&](const rescue_map& m) {
        check_written(pipe, o.file);
        if (!platform::sync_file(file)) throw failure(trf("cannot write %1%: %2%", o.file, errno_text()));
        writer.write(m);
    };
    drive_rescue io(reader, r, pipe, progress, map);
    io.save = save;
    rescue_settings settings = settings_for(r, o.retries);
    // Bad sectors of an earlier run (a new map has none) are read again at
    // least once.
    if (map.bytes(block_status::bad)) settings.retries = std::max(settings.retries, 1u);
    const bool done = run_rescue(map, io, settings);
    // After a failed write the mapfile keeps its last saved state.
    check_written(pipe, o.file);
    if (done) extend_file(file, o.file, r.length);
    save(map);
    progress.update(map, true);
    hashed_until = io.hashed_until();
    return done;
}

}  // namespace

rescue_result rescue_image(drive_reader& reader, const drive_entry& d, const byte_range& r,
                           const image_request& o) {
    rescue_result result{starting_map(o, d, r), {}, 0};
    rescue_map& map = result.map;

    interrupt_guard interrupt;
    bool created = false;
    file_handle file(platform::open_in_place(o.file, created), std::fclose);
    if (!file) throw failure(trf("cannot open %1% for writing: %2%", o.file, errno_text()));

    const bool bar = !o.no_progress && platform::is_terminal(stderr);
    progress_meter progress(r.length, bar, o.progress_fd);
    copy_pipeline pipe(file.get(), o.hashes, read_piece(r), buffer_count);
    const mapfile_writer writer(*o.map, d, r, o.file, o.partition);
    const auto start = std::chrono::steady_clock::now();

    std::uint64_t hashed_until = r.offset;
    const bool done = run_phases(reader, r, o, file.get(), pipe, progress, map, writer, hashed_until);
    check_ended_well(done, o, progress, reader);
    if (result.complete()) {
        hash_from_file(file.get(), o.file, hashed_until - r.offset, r.length, pipe);
        result.digests = pipe.digests();
    }
    pipe.finish();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace host
