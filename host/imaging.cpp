// kalo image: the drive is read on this thread (the plug-in is called from
// one thread only) while other threads write and hash what was read before
// (copy_pipeline). Without --map the copy goes to a temporary file beside
// the target, renamed to the target only when everything was written and
// synced; --skip-errors runs the rescue phases over a map kept in memory.
// With --map the copy is a rescue written into FILE in place, its state in
// a mapfile that a later run resumes from.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <random>
#include <system_error>

#include "commands.h"
#include "failure.h"
#include "i18n.h"
#include "platform/platform.h"
#include "copy_pipeline.h"
#include "map_view.h"
#include "rescue.h"
#include "rescue_map.h"
#include "text.h"

namespace host {

volatile std::sig_atomic_t interrupted = 0;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t chunk_bytes = 4 * 1024 * 1024;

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
// file descriptor, or nothing. A rescue shows what its map says.
class progress_meter {
public:
    progress_meter(std::uint64_t total, bool bar, std::optional<int> fd)
        : total_(total), bar_(bar), fd_(fd), start_(clock::now()) {}

    void update(std::uint64_t done, bool final = false) { show(done, final, {}); }

    void update(const rescue_map& map, bool final = false) {
        const std::uint64_t done = map.bytes(block_status::finished);
        show(done, final,
             trf("rescued %1%, bad %2%, non-tried %3%", human_size(done), human_size(map.bytes(block_status::bad)),
                 human_size(map.bytes(block_status::non_tried))));
    }

    // Whether a progress line could not be written (the reader went away).
    bool failed() const { return fd_failed_; }

private:
    using clock = std::chrono::steady_clock;

    void show(std::uint64_t done, bool final, const std::string& detail) {
        auto now = clock::now();
        if (!final && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        if (fd_ && done != reported_ && !fd_failed_) {
            std::string line = std::to_string(done) + " " + std::to_string(total_) + "\n";
            fd_failed_ = !platform::write_descriptor(*fd_, line.data(), line.size());
            reported_ = done;
        }
        if (bar_) draw(done, std::chrono::duration<double>(now - start_).count(), final, detail);
    }

    void draw(std::uint64_t done, double seconds, bool final, const std::string& detail) {
        int columns = platform::terminal_columns(stderr);
        if (columns <= 0) columns = 80;
        double fraction = total_ ? static_cast<double>(done) / static_cast<double>(total_) : 1.0;
        double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
        std::string left = rate > 0 && done < total_ ? clock_text(static_cast<double>(total_ - done) / rate) : "0:00";
        char percent[8];
        std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
        std::string tail = " " + (detail.empty() ? trf("%1% of %2%, %3%/s, %4% left", human_size(done),
                                                      human_size(total_), human_size(static_cast<std::uint64_t>(rate)),
                                                      left)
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

constexpr std::size_t buffer_count = 8;
constexpr auto map_save_interval = std::chrono::seconds(5);

// --hash: "sha256,sha1,md5" in any order, or "none".
std::vector<hash_kind> parse_hashes(const std::string& text) {
    std::vector<hash_kind> kinds;
    if (text == "none") return kinds;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string name = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool known = false;
        for (hash_kind k : {hash_kind::sha256, hash_kind::sha1, hash_kind::md5})
            if (name == hash_key(k)) {
                known = true;
                if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
            }
        if (!known) throw failure(trf("--hash: unknown hash '%1%' (sha256, sha1, md5 or none)", name), exit_usage);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return kinds;
}

// The part that is not finished, as ranges of bytes.
std::vector<bad_range> unfinished(const rescue_map& map) {
    std::vector<bad_range> ranges;
    for (const auto& b : map.blocks()) {
        if (b.status == block_status::finished) continue;
        if (!ranges.empty() && ranges.back().offset + ranges.back().length == b.pos)
            ranges.back().length += b.size;
        else
            ranges.push_back({b.pos, b.size});
    }
    return ranges;
}

std::uint64_t total_length(const std::vector<bad_range>& ranges) {
    std::uint64_t total = 0;
    for (const auto& b : ranges) total += b.length;
    return total;
}

struct copy_result {
    std::vector<std::pair<hash_kind, std::string>> digests;
    std::vector<bad_range> unreadable;
};

// What stops a copy between two reads: a signal, or a progress reader that
// went away.
void check_stop(const image_options& o, const progress_meter& progress) {
    if (interrupted) throw interruption(interrupted, o.file);
    if (progress.failed())
        throw failure(trf("--progress: the progress lines cannot be written (the reader went away); %1% was not "
                          "written",
                          o.file),
                      128 + broken_pipe_signal);
}

std::size_t read_piece(const byte_range& r) {
    std::size_t piece = chunk_bytes / r.block_size * r.block_size;
    if (piece == 0) throw failure(trf("--block-size must be at most %1% bytes", chunk_bytes), exit_usage);
    return piece;
}

// The copy without --skip-errors: the range in order, and the first read
// error, found to the block, ends it.
void copy_in_order(drive_reader& reader, const byte_range& r, const image_options& o, copy_pipeline& pipe,
                   progress_meter& progress) {
    const std::size_t piece = read_piece(r);
    for (std::uint64_t done = 0; done < r.length; done += piece) {
        check_stop(o, progress);
        std::uint8_t* data = pipe.buffer();
        if (pipe.failed()) break;
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(piece, r.length - done));
        const std::uint64_t at = r.offset + done;
        if (!reader.read(at, data, size)) {
            std::vector<bad_range> bad;
            try {
                bad = reader.salvage(at, data, size, true);
            } catch (const failure& f) {
                check_stop(o, progress);
                throw failure(trf("%1%; %2% was not written", f.what(), o.file), f.code());
            }
            check_stop(o, progress);
            if (!bad.empty()) {
                std::uint64_t where = bad.front().offset;
                std::string detail = reader.failure_detail();
                throw failure(trf("reading drive %1% failed at byte %2% (sector %3%)%4%; %5% was not written "
                                  "(--skip-errors fills unreadable sectors with zeros)",
                                  reader.index(), where, where / r.block_size, detail.empty() ? "" : ": " + detail,
                                  o.file));
            }
        }
        pipe.put(size, done, true, true);
        progress.update(done + size);
    }
}

// The rescue phases on a drive: reads through the drive reader, good bytes
// into the pipeline at their place in the file. Bytes that come in order
// from the start of the range are hashed as they pass; the rest is hashed
// from the file at the end. With a mapfile, the map is saved every few
// seconds once what it calls finished is written and synced.
class drive_rescue : public rescue_io {
public:
    drive_rescue(drive_reader& reader, const byte_range& r, copy_pipeline& pipe, progress_meter& progress,
                 const rescue_map& map)
        : reader_(reader), r_(r), pipe_(pipe), progress_(progress) {
        hashed_until_ = map.size() && map.at(r.offset) != block_status::finished ? r.offset : no_hash;
    }

    // Called with the map when it is to be saved.
    std::function<void(const rescue_map&)> save;

    bool read(std::uint64_t pos, std::uint8_t* out, std::size_t size) override { return reader_.read(pos, out, size); }
    std::uint8_t* buffer() override { return pipe_.buffer(); }
    void keep(std::uint64_t pos, std::size_t size) override {
        const bool hash = pos == hashed_until_;
        if (hash) hashed_until_ += size;
        pipe_.put(size, pos - r_.offset, true, hash);
    }
    bool stopping() override {
        if (interrupted || pipe_.failed() || progress_.failed()) return true;
        lost_ = reader_.lost();
        return lost_;
    }
    void tick(const rescue_map& map) override {
        progress_.update(map);
        if (save && std::chrono::steady_clock::now() - last_save_ >= map_save_interval) {
            save(map);
            last_save_ = std::chrono::steady_clock::now();
        }
    }

    bool lost() const { return lost_; }
    // Where the bytes hashed in order end: the file is hashed from there.
    std::uint64_t hashed_until() const { return hashed_until_ == no_hash ? r_.offset : hashed_until_; }

private:
    static constexpr std::uint64_t no_hash = ~std::uint64_t(0);
    drive_reader& reader_;
    const byte_range& r_;
    copy_pipeline& pipe_;
    progress_meter& progress_;
    std::uint64_t hashed_until_;
    bool lost_ = false;
    std::chrono::steady_clock::time_point last_save_ = std::chrono::steady_clock::now();
};

// Makes the file as long as the range: the end that was not read would
// otherwise be missing. Written only where nothing was written before.
void extend_file(std::FILE* file, const std::string& name, std::uint64_t length) {
    if (length == 0) return;
    if (std::fflush(file) != 0 || !platform::seek_file(file, length - 1))
        throw failure(trf("cannot write %1%: %2%", name, errno_text()));
    int last = std::fgetc(file);
    if (last != EOF) return;
    std::clearerr(file);
    if (!platform::seek_file(file, length - 1) || std::fputc(0, file) == EOF || std::fflush(file) != 0)
        throw failure(trf("cannot write %1%: %2%", name, errno_text()));
}

// Hashes the file's bytes [from, to) (file positions) through the
// pipeline's hash threads.
void hash_from_file(std::FILE* file, const std::string& name, std::uint64_t from, std::uint64_t to,
                    copy_pipeline& pipe) {
    if (from >= to) return;
    pipe.drain();
    if (std::fflush(file) != 0 || !platform::seek_file(file, from))
        throw failure(trf("cannot read %1% back: %2%", name, errno_text()));
    for (std::uint64_t at = from; at < to;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(pipe.buffer_bytes(), to - at));
        std::uint8_t* data = pipe.buffer();
        if (std::fread(data, 1, size, file) != size)
            throw failure(trf("cannot read %1% back: %2%", name,
                              std::feof(file) ? tr("the file is shorter than the copy") : errno_text()));
        pipe.put(size, 0, false, true);
        at += size;
    }
}

void check_written(copy_pipeline& pipe, const std::string& name) {
    pipe.drain();
    if (pipe.failed()) throw failure(trf("cannot write %1%: %2%", name, pipe.error()));
}

rescue_settings settings_for(const byte_range& r, const image_options& o) {
    rescue_settings s;
    s.sector = r.block_size;
    s.large_read = read_piece(r);
    s.cluster = std::max<std::uint64_t>(s.cluster / r.block_size, 1) * r.block_size;
    s.give_up = std::max(s.give_up, r.block_size);
    s.retries = o.retries;
    return s;
}

// The copy with --skip-errors: the rescue phases over a map kept in memory;
// what is not finished in the end stays zero and is listed.
copy_result copy_rescuing(drive_reader& reader, const byte_range& r, const image_options& o, temporary_file& temp,
                          copy_pipeline& pipe, progress_meter& progress) {
    rescue_map map(r.offset, r.length);
    drive_rescue io(reader, r, pipe, progress, map);
    const bool done = run_rescue(map, io, settings_for(r, o));
    check_written(pipe, path_utf8(temp.path()));
    check_stop(o, progress);
    if (!done && io.lost())
        throw failure(trf("reading drive %1% failed: %2%; %3% was not written", reader.index(),
                          reader.failure_detail(), o.file));
    extend_file(temp.get(), path_utf8(temp.path()), r.length);
    hash_from_file(temp.get(), path_utf8(temp.path()), io.hashed_until() - r.offset, r.length, pipe);
    copy_result result;
    result.digests = pipe.digests();
    result.unreadable = unfinished(map);
    progress.update(map, true);
    return result;
}

void add_digests(json& doc, const std::vector<std::pair<hash_kind, std::string>>& digests) {
    for (const auto& [kind, value] : digests) doc[hash_key(kind)] = value;
}

void put_line(const std::string& text) { out(text + "\n"); }

void print_digests(const std::vector<std::pair<hash_kind, std::string>>& digests) {
    for (const auto& [kind, value] : digests) put_line(std::string(hash_title(kind)) + ": " + value);
}

json image_json(std::uint32_t n, const image_options& o, const byte_range& r, const copy_result& copy,
                double seconds) {
    json doc;
    doc["drive"] = n;
    doc["file"] = o.file;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    add_digests(doc, copy.digests);
    doc["seconds"] = seconds;
    json bad = json::array();
    for (const auto& b : copy.unreadable) bad.push_back({{"offset", b.offset}, {"length", b.length}});
    doc["unreadable"] = std::move(bad);
    doc["unreadable_bytes"] = total_length(copy.unreadable);
    return doc;
}

std::string seconds_text(double seconds) { return (boost::format("%.2f") % seconds).str(); }

void print_image_text(std::uint32_t n, const image_options& o, const byte_range& r, const copy_result& copy,
                      double seconds) {
    std::string rate = seconds > 0 ? human_size(static_cast<std::uint64_t>(static_cast<double>(r.length) / seconds)) : "-";
    put_line(trf("Copied %1% bytes (%2%) of drive %3% to %4% in %5% s (%6%/s)", r.length, human_size(r.length), n,
                 printable(o.file), seconds_text(seconds), rate));
    print_digests(copy.digests);
    if (copy.unreadable.empty()) return;
    put_line(trf("Unreadable, filled with zeros: %1% bytes in %2% ranges", total_length(copy.unreadable),
                 copy.unreadable.size()));
    for (const auto& b : copy.unreadable)
        put_line("  " + trf("bytes %1% to %2% (%3% bytes)", b.offset, b.offset + b.length - 1, b.length));
}

// --- kalo image --map -------------------------------------------------------

std::string time_text(std::time_t t) {
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&t));
    return text;
}

// The mapfile of an earlier run, or nothing when there is none (or it is
// empty, as GNU ddrescue's manual has it); a failure when it is no mapfile
// or belongs to another copy.
std::optional<rescue_map> load_mapfile(const std::string& path, const drive_entry& d, const byte_range& r) {
    std::error_code ec;
    const fs::path p = utf8_path(path);
    auto status = fs::status(p, ec);
    if (!fs::exists(status)) return std::nullopt;
    if (!fs::is_regular_file(status)) throw failure(trf("%1% is no mapfile: not a regular file", path));
    const std::string text = read_mapfile_text(path);
    if (text.empty()) return std::nullopt;
    std::string error;
    auto map = parse_mapfile(text, error);
    if (!map) throw failure(trf("%1% is not a mapfile kalo can resume from: %2%", path, error));
    if (map->start() != r.offset || map->size() != r.length)
        throw failure(trf("%1% maps bytes %2% to %3%, but this copy is of bytes %4% to %5% of drive %6% (%7% bytes): "
                          "it belongs to another copy; give the same range or another mapfile",
                          path, map->start(), map->end(), r.offset, r.offset + r.length, d.index, d.size));
    for (const auto& b : map->blocks())
        if (b.pos % r.block_size || b.size % r.block_size)
            throw failure(trf("%1%: the block at byte %2% is not made of whole %3%-byte blocks; give the --block-size "
                              "it was made with",
                              path, b.pos, r.block_size));
    return map;
}

void image_with_map(environment& env, std::uint32_t n, const drive_entry& d, const image_options& o,
                    const byte_range& r, const std::vector<hash_kind>& hashes) {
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
    rescue_map map = resumed ? std::move(*loaded) : rescue_map(r.offset, r.length);

    interrupt_guard interrupt;
    bool created = false;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::open_in_place(o.file, created), std::fclose);
    if (!file) throw failure(trf("cannot open %1% for writing: %2%", o.file, errno_text()));

    const bool bar = !o.no_progress && platform::is_terminal(stderr);
    progress_meter progress(r.length, bar, o.progress_fd);
    drive_reader reader(env, d, r.block_size);
    copy_pipeline pipe(file.get(), hashes, read_piece(r), buffer_count);
    const std::time_t started = std::time(nullptr);
    const auto start = std::chrono::steady_clock::now();

    // The file's bytes first, then the map that calls them finished.
    auto save = [&](const rescue_map& m) {
        check_written(pipe, o.file);
        if (!platform::sync_file(file.get())) throw failure(trf("cannot write %1%: %2%", o.file, errno_text()));
        std::vector<std::string> comments{
            "Mapfile. Created by kalo " KALO_VERSION,
            "Copy of drive " + std::to_string(n) + " (" + (d.has_name ? printable(d.name) : "no name") + ", " +
                std::to_string(d.size) + " bytes) to " + printable(o.file) + ", block size " + std::to_string(r.block_size),
            "Start time:   " + time_text(started),
            "Current time: " + time_text(std::time(nullptr)),
            std::string(phase_name(m.current_status)) + (m.current_status == '+' ? "" : ", pass " +
                                                                                        std::to_string(m.current_pass))};
        temporary_file temp(utf8_path(map_path), false);
        const std::string text = format_mapfile(m, comments);
        if (std::fwrite(text.data(), 1, text.size(), temp.get()) != text.size())
            throw failure(trf("cannot write %1%: %2%", path_utf8(temp.path()), errno_text()));
        temp.commit(utf8_path(map_path), true);
    };

    drive_rescue io(reader, r, pipe, progress, map);
    io.save = save;
    rescue_settings settings = settings_for(r, o);
    // Bad sectors of an earlier run are read again at least once.
    if (resumed && map.bytes(block_status::bad)) settings.retries = std::max(settings.retries, 1u);
    const bool done = run_rescue(map, io, settings);
    // After a failed write the mapfile keeps its last saved state.
    check_written(pipe, o.file);
    if (done) extend_file(file.get(), o.file, r.length);
    save(map);
    progress.update(map, true);
    const int signal = interrupted;
    if (signal)
        throw failure(trf("interrupted by %1%; %2% says what was copied: the same command goes on from there",
                          signal_name(signal), map_path),
                      128 + signal);
    if (progress.failed())
        throw failure(tr("--progress: the progress lines cannot be written (the reader went away)"),
                      128 + broken_pipe_signal);
    if (!done)
        throw failure(trf("reading drive %1% failed: %2%; %3% says what was copied", n, reader.failure_detail(),
                          map_path));

    std::vector<std::pair<hash_kind, std::string>> digests;
    const bool complete = map.finished();
    if (complete) {
        hash_from_file(file.get(), o.file, io.hashed_until() - r.offset, r.length, pipe);
        digests = pipe.digests();
    }
    pipe.finish();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t rescued = map.bytes(block_status::finished), bad = map.bytes(block_status::bad);
    if (env.json) {
        json doc;
        doc["drive"] = n;
        doc["file"] = o.file;
        doc["map"] = map_path;
        doc["offset"] = r.offset;
        doc["length"] = r.length;
        doc["block_size"] = r.block_size;
        doc["complete"] = complete;
        doc["rescued"] = rescued;
        doc["bad"] = bad;
        doc["bad_areas"] = map.areas(block_status::bad);
        doc["non_tried"] = map.bytes(block_status::non_tried);
        doc["non_trimmed"] = map.bytes(block_status::non_trimmed);
        doc["non_scraped"] = map.bytes(block_status::non_scraped);
        add_digests(doc, digests);
        doc["seconds"] = seconds;
        print_json(doc);
    } else {
        put_line(trf("Rescued %1% of %2% bytes (%3%) of drive %4% to %5% in %6% s; the map is in %7%", rescued,
                     r.length, human_size(rescued), n, printable(o.file), seconds_text(seconds), printable(map_path)));
        put_line(trf("Bad: %1% bytes in %2% areas; non-tried %3%, non-trimmed %4%, non-scraped %5% bytes", bad,
                     map.areas(block_status::bad), map.bytes(block_status::non_tried),
                     map.bytes(block_status::non_trimmed), map.bytes(block_status::non_scraped)));
        print_digests(digests);
    }
    if (!complete) {
        print_error(trf("the copy is not complete: %1% bytes of drive %2% are not rescued; the same command goes on "
                        "(--retries N reads the bad sectors again)",
                        r.length - rescued, n));
        env.exit_code = exit_failure;
    }
}

}  // namespace

void image_command(environment& env, std::uint32_t n, const image_options& o) {
    const drive_entry& d = readable_drive(env, n);
    byte_range r = resolve_range(o.range, d, true);
    check_image_request(o, r);
    const std::vector<hash_kind> hashes = parse_hashes(o.hashes);
    if (o.map) return image_with_map(env, n, d, o, r, hashes);
    fs::path target = utf8_path(o.file);
    bool stream = check_target(o, target);
    if (stream && o.skip_errors)
        throw failure(trf("--skip-errors fills in what could not be read afterwards: %1% must be a regular file",
                          o.file),
                      exit_usage);

    interrupt_guard interrupt;
    temporary_file temp(target, stream);
    bool bar = !o.no_progress && platform::is_terminal(stderr);
    progress_meter progress(r.length, bar, o.progress_fd);
    drive_reader reader(env, d, r.block_size);
    auto start = std::chrono::steady_clock::now();
    copy_result copy;
    {
        copy_pipeline pipe(temp.get(), hashes, read_piece(r), buffer_count);
        if (o.skip_errors) {
            copy = copy_rescuing(reader, r, o, temp, pipe, progress);
        } else {
            copy_in_order(reader, r, o, pipe, progress);
            check_written(pipe, path_utf8(temp.path()));
            check_stop(o, progress);
            copy.digests = pipe.digests();
            progress.update(r.length, true);
        }
    }
    temp.commit(target, o.force);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (env.json)
        print_json(image_json(n, o, r, copy, seconds));
    else
        print_image_text(n, o, r, copy, seconds);
}

}  // namespace host
