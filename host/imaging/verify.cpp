/*
 * Checks an image against a range of a drive piece by piece, and reports how they differ. For each
 * piece, one thread reads the file while the calling thread reads the drive; both reads finish
 * before the two buffers are compared, so neither buffer is shared while it is being filled. The
 * loop ends at the range's end or at the first short read of the file, and the lengths are settled
 * afterwards. An unreadable block, an interruption or a lost progress descriptor ends the
 * comparison with a thrown failure instead of a partial result.
 */
#include "imaging/verify.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "drives/aligned_buffer.h"
#include "imaging/drive_rescue.h"
#include "imaging/interrupts.h"
#include "imaging/progress_meter.h"
#include "platform/platform.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// The image read in order: a file, or standard input for "-".
class image_reader {
public:
    explicit image_reader(const std::string& name) : name_(name) {
        if (name == "-") {
            platform::set_binary(stdin);
            file_ = stdin;
            return;
        }
        // Some systems open a directory for reading without complaint and fail only at the first
        // read, so it is refused here with the error that read would give.
        std::error_code ec;
        if (fs::is_directory(utf8_path(name), ec))
            throw failure(trf("cannot read %1%: %2%", name, platform::error_text(EISDIR)));
        file_ = platform::open_file(name, "rb");
        if (!file_) throw failure(trf("cannot read %1%: %2%", name, errno_text()));
        // Standard input never gets here, so the destructor leaves it open and rest() reads it out
        // instead of asking for a file size.
        owned_ = true;
    }
    ~image_reader() {
        if (owned_) std::fclose(file_);
    }
    image_reader(const image_reader&) = delete;
    image_reader& operator=(const image_reader&) = delete;

    // Up to size bytes; fewer only at the end of the file.
    std::size_t read(std::uint8_t* out, std::size_t size) {
        std::size_t got = 0;
        // fread may return less than asked before the end, so it is repeated until it gives
        // nothing. That happens both at the end and on an error; ferror below tells the two apart.
        while (got < size) {
            const std::size_t n = std::fread(out + got, 1, size - got, file_);
            got += n;
            if (n == 0) break;
        }
        if (std::ferror(file_)) throw failure(trf("cannot read %1%: %2%", name_, errno_text()));
        return got;
    }

    // The bytes after what was read, read to the end (a regular file's
    // length tells; a pipe is read out).
    std::uint64_t rest(std::uint64_t position) {
        std::error_code ec;
        if (owned_ && fs::is_regular_file(utf8_path(name_), ec)) {
            const std::uint64_t size = fs::file_size(utf8_path(name_), ec);
            // With 1000 bytes read of a 1500-byte file this gives 500; a file now shorter than
            // position gives 0 rather than wrapping around.
            if (!ec) return size > position ? size - position : 0;
        }
        std::vector<std::uint8_t> sink(64 * 1024);
        std::uint64_t total = 0;
        for (std::size_t n; (n = read(sink.data(), sink.size())) > 0;) {
            total += n;
            // The total is then too small, but verify_image calls check_stop right after this and
            // throws, so it is not reported.
            if (interrupted) break;
        }
        return total;
    }

private:
    std::string name_;
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

const std::string& incomplete() {
    static const std::string text = tr("the comparison is not complete");
    return text;
}

void check_stop(const progress_meter& progress) {
    // The exit code follows the shell's convention: SIGINT, signal 2, gives 130.
    if (interrupted)
        throw failure(trf("interrupted by %1%; %2%", signal_name(interrupted), incomplete()), 128 + interrupted);
    if (progress.failed()) throw progress_lost(progress.write_error(), incomplete());
}

// The failure at the first unreadable block of a piece that did not read
// whole; nothing when every block of it read one by one after all.
void find_first_bad(drive_reader& reader, const byte_range& r, std::uint64_t at, std::uint8_t* data,
                    std::size_t size) {
    const std::vector<bad_range> bad = reader.salvage(at, data, size, true);
    // After this return the caller compares the same buffer, so it relies on data holding the
    // piece as salvage left it.
    if (bad.empty()) return;
    const std::uint64_t where = bad.front().offset;
    const std::string detail = reader.failure_detail();
    // The sector is counted from the start of the drive, not of the range: byte 1049088 with
    // 512-byte blocks is sector 2049.
    throw failure(trf("reading drive %1% failed at byte %2% (sector %3%)%4%; %5%", reader.index(), where,
                      where / r.block_size, detail.empty() ? "" : ": " + detail, incomplete()));
}

}  // namespace

std::uint64_t count_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t size,
                                std::optional<std::uint64_t>& first, std::uint64_t base) {
    constexpr std::size_t stride = 4096;
    std::uint64_t count = 0;
    // Equal stretches are passed over with one memcmp each; bytes are looked at singly only in a
    // stretch that differs.
    for (std::size_t at = 0; at < size; at += stride) {
        const std::size_t n = std::min(stride, size - at);
        if (std::memcmp(a + at, b + at, n) == 0) continue;
        for (std::size_t i = at; i < at + n; ++i) {
            if (a[i] == b[i]) continue;
            // An earlier call may have set first, and pieces come in rising order, so the first
            // value stays. With base 1048576 and i 5 it becomes 1048581.
            if (!first) first = base + i;
            ++count;
        }
    }
    return count;
}

verify_result verify_image(drive_reader& reader, const byte_range& r, const verify_request& o) {
    image_reader image(o.file);
    const std::size_t piece = read_piece(r);
    const aligned_buffer from_drive = make_aligned_buffer(piece);
    std::vector<std::uint8_t> from_file(piece);
    interrupt_guard interrupt;
    progress_meter progress(r.length, !o.no_progress && platform::is_terminal(stderr), o.progress_fd);
    const auto start = std::chrono::steady_clock::now();
    verify_result result;
    bool file_ended = false;
    for (std::uint64_t done = 0; done < r.length && !file_ended;) {
        check_stop(progress);
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, r.length - done));
        // The task refers to locals of this loop. Should the drive read throw, the future's
        // destructor waits for the task, so those locals outlive it.
        auto file_part = std::async(std::launch::async, [&] { return image.read(from_file.data(), size); });
        const bool good = reader.read(r.offset + done, from_drive.get(), size);
        // Rethrows a failure of the file read, which therefore wins over a bad drive read of the
        // same piece.
        const std::size_t got = file_part.get();
        if (!good) find_first_bad(reader, r, r.offset + done, from_drive.get(), size);
        // Only the got bytes the file really gave are compared; what lies behind them in from_file
        // is left from an earlier piece.
        result.differing += count_differences(from_drive.get(), from_file.data(), got, result.first_difference, done);
        result.compared += got;
        file_ended = got < size;
        done += size;
        progress.update(done);
    }
    // Here the whole range was compared, so anything left in the file is extra. A file of exactly
    // the range's length gives 0.
    if (!file_ended) result.extra = image.rest(result.compared);
    check_stop(progress);
    result.missing = r.length - result.compared;
    result.file_size = result.compared + result.extra;
    // A range of 1000 bytes and an equal file of 600 give compared 600, missing 400 and a first
    // difference at 600.
    if (!result.first_difference && (result.missing || result.extra)) result.first_difference = result.compared;
    progress.update(r.length, true);
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result;
}

}  // namespace host
