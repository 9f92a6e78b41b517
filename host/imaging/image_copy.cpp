// The copy of kalo image without a mapfile: in order, or with skip_errors
// through the rescue phases over a map kept in memory.
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "imaging/copy_pipeline.h"
#include "imaging/drive_rescue.h"
#include "imaging/image_job.h"
#include "imaging/interrupts.h"
#include "imaging/progress_meter.h"
#include "imaging/temporary_file.h"
#include "platform/platform.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// What a copy cut short leaves: no FILE, or a part of the copy on
// standard output.
std::string outcome(const image_request& o) {
    return to_standard_output(o) ? tr("the copy on standard output is not complete")
                                 : trf("%1% was not written", o.file);
}

// What stops a copy between two reads: a signal, or a progress reader that
// went away.
void check_stop(const image_request& o, const progress_meter& progress) {
    if (interrupted && to_standard_output(o))
        throw failure(trf("interrupted by %1%; %2%", signal_name(interrupted), outcome(o)), 128 + interrupted);
    if (interrupted) throw interruption(interrupted, o.file);
    if (progress.failed()) throw progress_lost(progress.write_error(), outcome(o));
}

// Waits for the writer; a failed write ends the copy. Standard output whose
// reader went away ends it as SIGPIPE would, with the bytes it took.
void check_copy_written(copy_pipeline& pipe, const image_request& o, const temporary_file& temp) {
    if (!to_standard_output(o)) return check_written(pipe, path_utf8(temp.path()));
    pipe.drain();
    if (!pipe.failed()) return;
    if (pipe.error_number() == EPIPE)
        throw failure(trf("standard output was closed after %1% bytes; %2%", pipe.written_end(), outcome(o)),
                      128 + broken_pipe_signal);
    throw failure(trf("cannot write to standard output: %1%; %2%", pipe.error(), outcome(o)));
}

// The failure at the first unreadable block of a piece that did not read
// whole; nothing when every block of it read one by one after all.
void find_first_bad(drive_reader& reader, const byte_range& r, const image_request& o, progress_meter& progress,
                    std::uint64_t at, std::uint8_t* data, std::size_t size) {
    std::vector<bad_range> bad;
    try {
        bad = reader.salvage(at, data, size, true);
    } catch (const failure& f) {
        check_stop(o, progress);
        throw failure(trf("%1%; %2% was not written", f.what(), o.file), f.code());
    }
    check_stop(o, progress);
    if (bad.empty()) return;
    std::uint64_t where = bad.front().offset;
    std::string detail = reader.failure_detail();
    throw failure(trf("reading drive %1% failed at byte %2% (sector %3%)%4%; %5% was not written "
                      "(--skip-errors fills unreadable sectors with zeros)",
                      reader.index(), where, where / r.block_size, detail.empty() ? "" : ": " + detail, o.file));
}

// The copy without skip_errors: the range in order, and the first read
// error, found to the block, ends it.
void copy_in_order(drive_reader& reader, const byte_range& r, const image_request& o, copy_pipeline& pipe,
                   progress_meter& progress) {
    const std::size_t piece = read_piece(r);
    for (std::uint64_t done = 0; done < r.length; done += piece) {
        check_stop(o, progress);
        std::uint8_t* data = pipe.buffer();
        if (pipe.failed()) break;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, r.length - done));
        const std::uint64_t at = r.offset + done;
        if (!reader.read(at, data, size)) find_first_bad(reader, r, o, progress, at, data, size);
        pipe.put(size, done, true, true);
        progress.update(done + size);
    }
}

// The copy with skip_errors: the rescue phases over a map kept in memory;
// what is not finished in the end stays zero and is listed.
void copy_rescuing(drive_reader& reader, const byte_range& r, const image_request& o, temporary_file& temp,
                   copy_pipeline& pipe, progress_meter& progress, copy_result& result) {
    rescue_map map(r.offset, r.length);
    drive_rescue io(reader, r, pipe, progress, map);
    const bool done = run_rescue(map, io, settings_for(r, o.retries));
    check_written(pipe, path_utf8(temp.path()));
    check_stop(o, progress);
    if (!done && io.lost())
        throw failure(trf("reading drive %1% failed: %2%; %3% was not written", reader.index(),
                          reader.failure_detail(), o.file));
    extend_file(temp.get(), path_utf8(temp.path()), r.length, o.sparse);
    hash_from_file(temp.get(), path_utf8(temp.path()), io.hashed_until() - r.offset, r.length, pipe);
    result.digests = pipe.digests();
    result.unreadable = unfinished(map);
    progress.update(map, true);
}

// Where the copy goes: FILE, or with --force the file a symbolic link at
// FILE leads to (replaced as FILE would be, the link left as it is), as
// cp and dd write through a link; a link that leads nowhere is refused.
fs::path image_target(const image_request& o) {
    const fs::path given = utf8_path(o.file);
    std::error_code ec;
    if (!o.force || !fs::is_symlink(fs::symlink_status(given, ec))) return given;
    const fs::path target = fs::canonical(given, ec);
    if (ec)
        throw failure(trf("%1% is a symbolic link that leads nowhere; give the file it should lead to", o.file),
                      exit_usage);
    return target;
}

// A target in a held folder: a regular file or nothing, its name never
// followed when it is a link.
void check_placed_target(const image_request& o) {
    const platform::entry_kind kind = o.file_at->folder->kind(o.file_at->name);
    if (kind == platform::entry_kind::link || kind == platform::entry_kind::other)
        throw failure(trf("%1% exists and is not a regular file; not replacing it", o.file));
    if (kind == platform::entry_kind::regular && !o.force)
        throw failure(trf("%1% already exists; use --force to replace it", o.file));
}

}  // namespace

copy_result copy_image(drive_reader& reader, const byte_range& r, const image_request& o) {
    const bool to_stdout = !o.file_at && to_standard_output(o);
    if (o.file_at) check_placed_target(o);
    fs::path target = to_stdout ? fs::path() : o.file_at ? utf8_path(o.file) : image_target(o);
    const bool stream = to_stdout || (!o.file_at && check_target(target, o.file, o.force));
    if (stream && o.skip_errors)
        throw failure(trf("--skip-errors fills in what could not be read afterwards: %1% must be a regular file",
                          o.file),
                      exit_usage);
    if (stream && o.sparse)
        throw failure(trf("--sparse leaves holes in a file: %1% must be a regular file", o.file), exit_usage);

    interrupt_guard interrupt;
    if (to_stdout) {
        // Unbuffered: what the reader did not take is never left in a
        // buffer to be flushed after the copy.
        platform::set_binary(stdout);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    temporary_file temp = to_stdout  ? temporary_file(stdout)
                          : o.file_at ? temporary_file(o.file_at->folder, o.file_at->name)
                                      : temporary_file(target, stream);
    bool bar = !o.no_progress && platform::is_terminal(stderr);
    progress_meter progress(r.length, bar, o.progress_fd);
    auto start = std::chrono::steady_clock::now();
    copy_result copy;
    {
        copy_pipeline pipe(temp.get(), o.hashes, read_piece(r), buffer_count);
        // A new temporary file: nothing in it before the copy's own bytes.
        if (o.sparse) pipe.leave_holes(0);
        if (o.skip_errors) {
            copy_rescuing(reader, r, o, temp, pipe, progress, copy);
        } else {
            copy_in_order(reader, r, o, pipe, progress);
            check_copy_written(pipe, o, temp);
            check_stop(o, progress);
            if (o.sparse) extend_file(temp.get(), path_utf8(temp.path()), r.length, true);
            copy.digests = pipe.digests();
            progress.update(r.length, true);
        }
    }
    temp.commit(target, o.force);
    copy.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return copy;
}

}  // namespace host
