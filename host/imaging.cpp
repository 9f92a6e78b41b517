// kalo image: the drive is read on this thread (the plug-in is called from
// one thread only) while a writer thread hashes and writes the chunks read
// before; a few buffers go round between the two. The copy goes to a
// temporary file beside the target, renamed to the target only when
// everything was written and synced.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "commands.h"
#include "failure.h"
#include "i18n.h"
#include "platform/platform.h"
#include "platform/sha256.h"
#include "text.h"

namespace host {

volatile std::sig_atomic_t interrupted = 0;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t chunk_bytes = 4 * 1024 * 1024;
constexpr std::size_t buffer_count = 4;
constexpr std::size_t buffer_alignment = 4096;

extern "C" void on_interrupt(int signal) { interrupted = signal; }

// The signals that end a command line program: they stop the copy between
// two chunks instead of killing the process, so that the temporary file is
// removed. SIGPIPE is ignored meanwhile: a --progress reader that goes away
// makes the next progress write fail, which stops the copy the same way.
class interrupt_guard {
public:
    interrupt_guard() {
        interrupted = 0;
        for (std::size_t i = 0; i < stops.size(); ++i) previous_[i] = std::signal(stops[i], on_interrupt);
#ifdef SIGPIPE
        previous_pipe_ = std::signal(SIGPIPE, SIG_IGN);
#endif
    }
    ~interrupt_guard() {
        for (std::size_t i = 0; i < stops.size(); ++i) std::signal(stops[i], previous_[i]);
#ifdef SIGPIPE
        std::signal(SIGPIPE, previous_pipe_);
#endif
    }

private:
#if defined(SIGHUP) && defined(SIGQUIT)
    static constexpr std::array<int, 4> stops{SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#else
    static constexpr std::array<int, 2> stops{SIGINT, SIGTERM};
#endif
    std::array<void (*)(int), stops.size()> previous_{};
#ifdef SIGPIPE
    void (*previous_pipe_)(int) = nullptr;
#endif
};

// "SIGTERM" for the signals the copy stops at.
std::string signal_name(int signal) {
    switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
#ifdef SIGQUIT
    case SIGQUIT: return "SIGQUIT";
#endif
#ifdef SIGPIPE
    case SIGPIPE: return "SIGPIPE";
#endif
    default: return std::to_string(signal);
    }
}

#ifdef SIGPIPE
constexpr int broken_pipe_signal = SIGPIPE;
#else
constexpr int broken_pipe_signal = 13;
#endif

// The failure that ends an interrupted copy, with the exit code a shell
// gives a program ended by that signal.
failure interruption(int signal, const std::string& file) {
    return failure(trf("interrupted by %1%; %2% was not written", signal_name(signal), file), 128 + signal);
}

struct aligned_delete {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, std::align_val_t(buffer_alignment)); }
};
using aligned_buffer = std::unique_ptr<std::uint8_t[], aligned_delete>;

aligned_buffer make_buffer(std::size_t size) {
    return aligned_buffer(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t(buffer_alignment))));
}

struct chunk {
    aligned_buffer data;
    std::size_t size = 0;
};

std::string clock_text(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
    return text;
}

// The progress of the copy: a bar on a terminal, lines "DONE TOTAL" on a
// file descriptor, or nothing.
class progress_meter {
public:
    progress_meter(std::uint64_t total, bool bar, std::optional<int> fd)
        : total_(total), bar_(bar), fd_(fd), start_(clock::now()) {}

    void update(std::uint64_t done, bool final = false) {
        auto now = clock::now();
        if (!final && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        if (fd_ && done != reported_ && !fd_failed_) {
            std::string line = std::to_string(done) + " " + std::to_string(total_) + "\n";
            fd_failed_ = !platform::write_descriptor(*fd_, line.data(), line.size());
            reported_ = done;
        }
        if (bar_) draw(done, std::chrono::duration<double>(now - start_).count(), final);
    }

    // Whether a progress line could not be written (the reader went away).
    bool failed() const { return fd_failed_; }

private:
    using clock = std::chrono::steady_clock;

    void draw(std::uint64_t done, double seconds, bool final) {
        int columns = platform::terminal_columns(stderr);
        if (columns <= 0) columns = 80;
        double fraction = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
        double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        std::string left = rate > 0 && done < total_ ? clock_text(static_cast<double>(total_ - done) / rate) : "0:00";
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        std::string tail = " " + trf("%1% of %2%, %3%/s, %4% left", human_size(done), human_size(total_),
                                     human_size(static_cast<std::uint64_t>(rate)), left);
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
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
    }

    std::uint64_t total_;
    bool bar_;
    std::optional<int> fd_;
    std::optional<std::uint64_t> reported_;
    std::atomic<bool> fd_failed_{false};
    clock::time_point start_;
    clock::time_point last_{};
};

// The writer thread with its queues. Chunks go full from the reader to the
// writer and empty back.
class writer {
public:
    writer(std::FILE* file, progress_meter& progress) : file_(file), progress_(progress) {
        for (std::size_t i = 0; i < buffer_count; ++i) free_.push_back(chunk{make_buffer(chunk_bytes), 0});
        thread_ = std::thread([this] { run(); });
    }
    ~writer() { finish(); }

    // An empty chunk to read into; waits for the writer when all are in use.
    chunk take() {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !free_.empty(); });
        chunk c = std::move(free_.front());
        free_.pop_front();
        return c;
    }

    void put(chunk c) {
        {
            std::lock_guard guard(lock_);
            full_.push_back(std::move(c));
        }
        changed_.notify_all();
    }

    // Waits until everything queued is written and ends the thread.
    void finish() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard guard(lock_);
            closing_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    bool failed() const { return failed_.load(); }
    const std::string& error() const { return error_; }
    std::string digest() { return hash_.hex(); }
    std::uint64_t written() const { return written_.load(); }

private:
    void run() {
        for (;;) {
            chunk c;
            {
                std::unique_lock guard(lock_);
                changed_.wait(guard, [&] { return !full_.empty() || closing_; });
                if (full_.empty()) return;
                c = std::move(full_.front());
                full_.pop_front();
            }
            if (!failed_) {
                hash_.update(c.data.get(), c.size);
                if (std::fwrite(c.data.get(), 1, c.size, file_) != c.size) {
                    error_ = std::error_code(errno, std::generic_category()).message();
                    failed_ = true;
                } else {
                    written_ += c.size;
                    progress_.update(written_);
                }
            }
            {
                std::lock_guard guard(lock_);
                free_.push_back(std::move(c));
            }
            changed_.notify_all();
        }
    }

    std::FILE* file_;
    progress_meter& progress_;
    sha256 hash_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<chunk> free_, full_;
    bool closing_ = false;
    std::atomic<bool> failed_{false};
    std::string error_;
    std::atomic<std::uint64_t> written_{0};
    std::thread thread_;
};

std::string errno_text() { return std::error_code(errno, std::generic_category()).message(); }

// Where the image goes. A file is written as a temporary file beside the
// target and renamed at the end, and removed unless it was renamed, so no
// partial image is ever left under the target's name. A stream (a character
// device such as /dev/null, or a FIFO) is written directly.
class temporary_file {
public:
    temporary_file(const fs::path& target, bool stream) {
        if (stream) {
            path_ = target;
            stream_ = true;
            kept_ = true;
            file_ = platform::open_file(path_utf8(path_), "wb");
            if (!file_) throw failure(trf("cannot open %1% for writing: %2%", path_utf8(target), errno_text()));
            return;
        }
        std::random_device random;
        fs::path dir = target.parent_path();
        const std::string prefix = temporary_prefix(target);
        for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
            char tag[16];
            std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
            path_ = dir / ("." + prefix + ".kalo-" + tag + ".part");
            file_ = platform::create_new_file(path_utf8(path_));
            if (!file_ && errno != EEXIST) break;
        }
        if (!file_) throw failure(trf("cannot create a file beside %1%: %2%", path_utf8(target), errno_text()));
    }
    ~temporary_file() {
        if (file_) std::fclose(file_);
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }

    std::FILE* get() { return file_; }
    const fs::path& path() const { return path_; }

    // Syncs, closes and renames the file to the target.
    void commit(const fs::path& target, bool replace) {
        if (stream_) {
            bool flushed = std::fflush(file_) == 0;
            std::string flush_error = flushed ? "" : errno_text();
            int closed = std::fclose(file_);
            file_ = nullptr;
            if (!flushed || closed != 0)
                throw failure(trf("cannot write %1%: %2%", path_utf8(path_), flushed ? errno_text() : flush_error));
            return;
        }
        bool synced = platform::sync_file(file_);
        std::string sync_error = synced ? "" : errno_text();
        int closed = std::fclose(file_);
        file_ = nullptr;
        if (!synced || closed != 0)
            throw failure(trf("cannot write %1%: %2%", path_utf8(path_), synced ? errno_text() : sync_error));
        const platform::publish_result published = platform::publish_file(path_utf8(path_), path_utf8(target), replace);
        if (published.exists)
            throw failure(trf("%1% appeared while the image was made; use --force to replace it", path_utf8(target)));
        if (!published.ok)
            throw failure(trf("cannot rename %1% to %2%: %3%", path_utf8(path_), path_utf8(target), published.error));
        kept_ = true;
    }

private:
    // As much of the target's name as leaves room for the 20 bytes that the
    // temporary name adds (".", ".kalo-", 8 hex digits, ".part"), cut where
    // no UTF-8 sequence is split.
    static std::string temporary_prefix(const fs::path& target) {
        std::string name = path_utf8(target.filename());
        const std::size_t longest = platform::longest_file_name(path_utf8(target.parent_path()));
        const std::size_t room = longest > temporary_name_bytes ? longest - temporary_name_bytes : 0;
        if (name.size() > room) {
            std::size_t cut = room;
            while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
            name.resize(cut);
        }
        return name;
    }
    static constexpr std::size_t temporary_name_bytes = 20;

    fs::path path_;
    std::FILE* file_ = nullptr;
    bool kept_ = false;
    bool stream_ = false;
};

// Refuses a range that is not made of whole blocks and a progress
// descriptor that cannot be written.
void check_image_request(const image_options& o, const byte_range& r) {
    if (r.offset % r.block_size || r.length % r.block_size)
        throw failure(trf("an image holds whole blocks: --offset and --length must be multiples of %1% bytes",
                          r.block_size),
                      exit_usage);
    if (o.progress_fd && (*o.progress_fd < 0 || !platform::descriptor_writable(*o.progress_fd)))
        throw failure(trf("--progress=%1%: not a file descriptor open for writing", *o.progress_fd), exit_usage);
}

// Whether the target takes the bytes as a stream (a character device or a
// FIFO); refuses a target that must not be written or replaced: nothing of
// this system writes to a disk, and a directory is no file.
bool check_target(const image_options& o, const fs::path& target) {
    std::error_code ec;
    auto status = fs::status(target, ec);
    // A symbolic link that leads nowhere still holds the name.
    if (!fs::exists(status) && fs::is_symlink(fs::symlink_status(target, ec)) && !o.force)
        throw failure(trf("%1% already exists; use --force to replace it", o.file));
    bool stream = fs::is_character_file(status) || fs::is_fifo(status);
    if (fs::exists(status) && !stream) {
        if (fs::is_block_file(status))
            throw failure(trf("%1% is a block device; kalo writes to no disk", o.file));
        if (!fs::is_regular_file(status))
            throw failure(trf("%1% exists and is not a regular file; not replacing it", o.file));
        if (!o.force) throw failure(trf("%1% already exists; use --force to replace it", o.file));
    }
    if (target.filename().empty()) throw failure(trf("%1% names a directory, not a file", o.file), exit_usage);
    if (!stream && path_utf8(target.filename()).size() > platform::longest_file_name(path_utf8(target.parent_path())))
        throw failure(trf("%1%: the file name is longer than %2% bytes", o.file,
                          platform::longest_file_name(path_utf8(target.parent_path()))),
                      exit_usage);
    return stream;
}

// Adds ranges to a sorted list, merging a range that continues the last one.
void add_unreadable(std::vector<bad_range>& unreadable, const std::vector<bad_range>& bad) {
    for (const auto& b : bad) {
        if (!unreadable.empty() && unreadable.back().offset + unreadable.back().length == b.offset)
            unreadable.back().length += b.length;
        else
            unreadable.push_back(b);
    }
}

struct copy_result {
    std::string digest;
    std::vector<bad_range> unreadable;
};

// Reads c.size bytes at `at` into the chunk. A failed read is retried block
// by block: with --skip-errors the unreadable blocks become zeros and join
// result.unreadable, otherwise the first of them ends the copy.
void read_chunk(drive_reader& reader, const byte_range& r, const image_options& o, std::uint64_t at, chunk& c,
                copy_result& result) {
    if (reader.read(at, c.data.get(), c.size)) return;
    std::vector<bad_range> bad;
    try {
        bad = reader.salvage(at, c.data.get(), c.size, !o.skip_errors);
    } catch (const failure& f) {
        throw failure(trf("%1%; %2% was not written", f.what(), o.file), f.code());
    }
    if (!o.skip_errors) {
        std::uint64_t where = bad.empty() ? at : bad.front().offset;
        std::string detail = reader.failure_detail();
        throw failure(trf("reading drive %1% failed at byte %2% (sector %3%)%4%; %5% was not written "
                          "(--skip-errors fills unreadable sectors with zeros)",
                          reader.index(), where, where / r.block_size, detail.empty() ? "" : ": " + detail, o.file));
    }
    add_unreadable(result.unreadable, bad);
}

// Reads the range chunk by chunk on this thread while the writer thread
// hashes and writes the chunks read before.
copy_result copy_range(drive_reader& reader, const byte_range& r, const image_options& o, temporary_file& temp,
                       progress_meter& progress) {
    copy_result result;
    writer w(temp.get(), progress);
    std::size_t piece = chunk_bytes / r.block_size * r.block_size;
    if (piece == 0) throw failure(trf("--block-size must be at most %1% bytes", chunk_bytes), exit_usage);
    auto check_stop = [&] {
        if (interrupted) throw interruption(interrupted, o.file);
        if (progress.failed())
            throw failure(trf("--progress: the progress lines cannot be written (the reader went away); %1% was not "
                              "written",
                              o.file),
                          128 + broken_pipe_signal);
    };
    for (std::uint64_t done = 0; done < r.length; done += piece) {
        check_stop();
        chunk c = w.take();
        if (w.failed()) throw failure(trf("cannot write %1%: %2%", path_utf8(temp.path()), w.error()));
        c.size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, r.length - done));
        try {
            read_chunk(reader, r, o, r.offset + done, c, result);
        } catch (const failure&) {
            // A read given up because of the signal is no read error.
            check_stop();
            throw;
        }
        w.put(std::move(c));
    }
    w.finish();
    check_stop();
    if (w.failed()) throw failure(trf("cannot write %1%: %2%", path_utf8(temp.path()), w.error()));
    result.digest = w.digest();
    progress.update(w.written(), true);
    return result;
}

std::uint64_t total_length(const std::vector<bad_range>& ranges) {
    std::uint64_t total = 0;
    for (const auto& b : ranges) total += b.length;
    return total;
}

json image_json(std::uint32_t n, const image_options& o, const byte_range& r, const copy_result& copy,
                double seconds) {
    json doc;
    doc["drive"] = n;
    doc["file"] = o.file;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    doc["sha256"] = copy.digest;
    doc["seconds"] = seconds;
    json bad = json::array();
    for (const auto& b : copy.unreadable) bad.push_back({{"offset", b.offset}, {"length", b.length}});
    doc["unreadable"] = std::move(bad);
    doc["unreadable_bytes"] = total_length(copy.unreadable);
    return doc;
}

void put_line(const std::string& text) { out(text + "\n"); }

void print_image_text(std::uint32_t n, const image_options& o, const byte_range& r, const copy_result& copy,
                      double seconds) {
    std::string rate = seconds > 0 ? human_size(static_cast<std::uint64_t>(static_cast<double>(r.length) / seconds)) : "-";
    put_line(trf("Copied %1% bytes (%2%) of drive %3% to %4% in %5% s (%6%/s)", r.length, human_size(r.length), n,
                 printable(o.file), (boost::format("%.2f") % seconds).str(), rate));
    put_line(trf("SHA-256: %1%", copy.digest));
    if (copy.unreadable.empty()) return;
    put_line(trf("Unreadable, filled with zeros: %1% bytes in %2% ranges", total_length(copy.unreadable),
                 copy.unreadable.size()));
    for (const auto& b : copy.unreadable)
        put_line("  " + trf("bytes %1% to %2% (%3% bytes)", b.offset, b.offset + b.length - 1, b.length));
}

}  // namespace

void image_command(environment& env, std::uint32_t n, const image_options& o) {
    const drive_entry& d = readable_drive(env, n);
    byte_range r = resolve_range(o.range, d, true);
    check_image_request(o, r);
    fs::path target = utf8_path(o.file);
    bool stream = check_target(o, target);

    interrupt_guard interrupt;
    temporary_file temp(target, stream);
    bool bar = !o.no_progress && platform::is_terminal(stderr);
    progress_meter progress(r.length, bar, o.progress_fd);
    drive_reader reader(env, d, r.block_size);
    auto start = std::chrono::steady_clock::now();
    copy_result copy = copy_range(reader, r, o, temp, progress);
    temp.commit(target, o.force);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (env.json)
        print_json(image_json(n, o, r, copy, seconds));
    else
        print_image_text(n, o, r, copy, seconds);
}

}  // namespace host
