// kalo image --map: a rescue written into FILE in place, its state in a
// mapfile. The file's bytes are synced before each save of the map that
// calls them finished, so that a crash at any moment leaves a map that
// claims nothing the file does not hold.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "drives/aligned_buffer.h"
#include "imaging/copy_pipeline.h"
#include "imaging/drive_rescue.h"
#include "imaging/image_job.h"
#include "imaging/interrupts.h"
#include "imaging/mapfile.h"
#include "imaging/progress_meter.h"
#include "imaging/temporary_file.h"
#include "platform/platform.h"

namespace host {

namespace {

namespace fs = std::filesystem;

using file_handle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// The map the rescue starts from, and whether it comes from an earlier run.
struct starting_point {
    rescue_map map;
    bool resumed = false;
};

// The mapfile's map when it resumes, else all non-tried. Refuses a FILE
// that is no regular file or is the mapfile under any of its names, and an
// existing FILE without a map of it unless forced.
// FILE as it is now: its link not followed in a held folder, where a
// link is no file to write into.
platform::entry_kind target_kind(const image_request& o) {
    if (o.file_at) return o.file_at->folder->kind(o.file_at->name);
    std::error_code ec;
    const auto status = fs::status(utf8_path(o.file), ec);
    if (!fs::exists(status)) return platform::entry_kind::none;
    return fs::is_regular_file(status) ? platform::entry_kind::regular : platform::entry_kind::other;
}

starting_point starting_map(const image_request& o, const drive_entry& d, const byte_range& r) {
    const std::string& map_path = *o.map;
    const platform::entry_kind kind = target_kind(o);
    const bool exists = kind != platform::entry_kind::none;
    if (exists && kind != platform::entry_kind::regular)
        throw failure(trf("%1% is not a regular file; with --map the copy is written into a file in place", o.file),
                      exit_usage);
    if (same_file(utf8_path(o.file), utf8_path(map_path)))
        throw failure(tr("FILE and MAPFILE are the same file"), exit_usage);
    std::optional<rescue_map> loaded = load_mapfile(map_path, d, r, o.map_at ? &*o.map_at : nullptr);
    const bool resumed = loaded.has_value();
    if (!resumed && exists && !o.force)
        throw failure(trf("%1% already exists and %2% holds no map of it; use --force to copy into it", o.file,
                          map_path));
    if (resumed && !exists && loaded->bytes(block_status::finished))
        throw failure(trf("%1% says %2% bytes were copied to %3%, but %3% does not exist", map_path,
                          loaded->bytes(block_status::finished), o.file));
    if (!resumed) return {rescue_map(r.offset, r.length), false};
    return {std::move(*loaded), true};
}

// FILE, opened in place. A new rescue's mapfile, written just before,
// goes again when FILE cannot be opened: it would name a copy never begun.
file_handle open_target(const image_request& o, bool resumed) {
    bool created = false;
    file_handle file(o.file_at ? o.file_at->folder->open_in_place(o.file_at->name, created)
                               : platform::open_in_place(o.file, created),
                     std::fclose);
    if (file) return file;
    const std::string reason = errno_text();
    if (!resumed && o.map_at) {
        o.map_at->folder->remove(o.map_at->name);
    } else if (!resumed) {
        std::error_code ec;
        fs::remove(utf8_path(*o.map), ec);
    }
    throw failure(trf("cannot open %1% for writing: %2%", o.file, reason));
}

// Where the bytes the map calls finished end, from the start of FILE.
std::uint64_t finished_extent(const rescue_map& map) {
    auto last = map.previous(block_status::finished, map.end());
    return last ? last->end() - map.start() : 0;
}

// A FILE shorter than what its map calls finished (cut short, or replaced)
// cannot give those bytes back: the map marks them non-tried again, so
// that they are read again, and one line says so.
void forget_bytes_past_end(const image_request& o, const byte_range& r, rescue_map& map, std::uint64_t size) {
    const std::uint64_t extent = finished_extent(map);
    if (size >= extent) return;
    const std::uint64_t cut = map.start() + size / r.block_size * r.block_size;
    std::uint64_t forgotten = 0;
    for (auto b = map.next(block_status::finished, cut); b; b = map.next(block_status::finished, b->end())) {
        map.set(b->pos, b->size, block_status::non_tried);
        forgotten += b->size;
    }
    warn(trf("%1% holds %2% bytes, but %3% says the copy reaches byte %4% of it: the %5% rescued bytes past its end "
             "are read again",
             o.file, size, *o.map, extent, forgotten));
}

// The finished bytes that the check of a resumed FILE compares with the
// drive: the first and the last block of them and some between.
std::vector<std::uint64_t> sample_positions(const rescue_map& map, std::uint64_t block) {
    constexpr std::uint64_t samples = 16;
    const std::uint64_t total = map.bytes(block_status::finished) / block;
    // Which of the finished blocks, counted in order over the finished areas.
    std::vector<std::uint64_t> wanted;
    for (std::uint64_t k = 0; k < samples && total; ++k) wanted.push_back(k * (total - 1) / (samples - 1));
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<std::uint64_t> positions;
    std::size_t next = 0;
    std::uint64_t passed = 0;
    for (const auto& b : map.blocks()) {
        if (b.status != block_status::finished) continue;
        const std::uint64_t blocks = b.size / block;
        for (; next < wanted.size() && wanted[next] < passed + blocks; ++next)
            positions.push_back(b.pos + (wanted[next] - passed) * block);
        passed += blocks;
    }
    return positions;
}

// FILE holds the drive's bytes where its map says it does: compared at a
// few finished blocks. A block the drive cannot read now is not compared.
void check_samples(drive_reader& reader, std::FILE* file, const image_request& o, const byte_range& r,
                   const rescue_map& map) {
    const std::size_t block = static_cast<std::size_t>(r.block_size);
    const aligned_buffer from_drive = make_aligned_buffer(block);
    std::vector<std::uint8_t> from_file(block);
    for (std::uint64_t pos : sample_positions(map, r.block_size)) {
        if (!reader.read(pos, from_drive.get(), block)) continue;
        if (!platform::seek_file(file, pos - r.offset) || std::fread(from_file.data(), 1, block, file) != block)
            throw failure(trf("cannot read %1% back: %2%", o.file, errno_text()));
        if (std::memcmp(from_drive.get(), from_file.data(), block) != 0)
            throw failure(trf("%1% does not hold what %2% says was rescued into it: its bytes at %3% differ from "
                              "drive %4%'s; give the FILE this map belongs to, or start again with another MAPFILE",
                              o.file, *o.map, pos - r.offset, reader.index()));
    }
    if (!platform::seek_file(file, 0)) throw failure(trf("cannot read %1% back: %2%", o.file, errno_text()));
}

// FILE's length now; when it cannot be told, no end: zeros are then left
// out only where the file has a hole.
std::uint64_t file_length(std::FILE* file) {
    std::uint64_t size = 0;
    return platform::file_length(file, size) ? size : ~std::uint64_t(0);
}

// Before a resumed rescue reads on: FILE checked against its map.
void check_resumed_file(drive_reader& reader, std::FILE* file, const image_request& o, const byte_range& r,
                        rescue_map& map) {
    std::uint64_t size = 0;
    if (!platform::file_length(file, size)) throw failure(trf("cannot read %1% back: %2%", o.file, errno_text()));
    forget_bytes_past_end(o, r, map, size);
    check_samples(reader, file, o, r, map);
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
        throw progress_lost(progress.write_error(), trf("%1% says what was copied", *o.map));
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
        // Holes at the end of what was kept are in the file too: a file
        // shorter than its map's finished part would be taken as cut short.
        if (o.sparse && !platform::grow_file(file, pipe.written_end()))
            throw failure(trf("cannot write %1%: %2%", o.file, errno_text()));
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
    if (done) extend_file(file, o.file, r.length, o.sparse);
    save(map);
    progress.update(map, true);
    hashed_until = io.hashed_until();
    return done;
}

}  // namespace

rescue_result rescue_image(drive_reader& reader, const drive_entry& d, const byte_range& r,
                           const image_request& o) {
    starting_point start = starting_map(o, d, r);
    rescue_result result{std::move(start.map), {}, 0};
    rescue_map& map = result.map;
    const mapfile_writer writer(*o.map, d, r, o.file, o.partition, o.map_at);
    // The map is written before anything is read: a mapfile that cannot be
    // written is found out at once, and a run killed at any moment from
    // here on leaves a map that the same command resumes from. A new
    // rescue's map goes first, before FILE exists.
    if (!start.resumed) writer.write(map);

    interrupt_guard interrupt;
    file_handle file = open_target(o, start.resumed);
    if (start.resumed) {
        check_resumed_file(reader, file.get(), o, r, map);
        writer.write(map);
    }

    const bool bar = !o.no_progress && platform::is_terminal(stderr);
    progress_meter progress(r.length, bar, o.progress_fd);
    copy_pipeline pipe(file.get(), o.hashes, read_piece(r), buffer_count);
    // FILE's older bytes are kept where the rescue writes no zeros: zeros
    // are left out only past its end or where it has a hole.
    if (o.sparse) pipe.leave_holes(file_length(file.get()));
    const auto began = std::chrono::steady_clock::now();

    std::uint64_t hashed_until = r.offset;
    const bool done = run_phases(reader, r, o, file.get(), pipe, progress, map, writer, hashed_until);
    check_ended_well(done, o, progress, reader);
    if (result.complete()) {
        hash_from_file(file.get(), o.file, hashed_until - r.offset, r.length, pipe);
        result.digests = pipe.digests();
    }
    pipe.finish();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return result;
}

}  // namespace host
