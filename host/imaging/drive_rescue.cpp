#include "imaging/drive_rescue.h"

#include <algorithm>

#include "base/failure.h"
#include "base/i18n.h"
#include "imaging/interrupts.h"
#include "platform/platform.h"

namespace host {

namespace {

constexpr std::size_t chunk_bytes = 4 * 1024 * 1024;
constexpr auto map_save_interval = std::chrono::seconds(5);

}  // namespace

std::size_t read_piece(const byte_range& r) {
    std::size_t piece = chunk_bytes / r.block_size * r.block_size;
    if (piece == 0) throw failure(trf("--block-size must be at most %1% bytes", chunk_bytes), exit_usage);
    return piece;
}

rescue_settings settings_for(const byte_range& r, unsigned retries) {
    rescue_settings s;
    s.sector = r.block_size;
    s.large_read = read_piece(r);
    s.cluster = std::max<std::uint64_t>(s.cluster / r.block_size, 1) * r.block_size;
    s.give_up = std::max(s.give_up, r.block_size);
    s.retries = retries;
    return s;
}

drive_rescue::drive_rescue(drive_reader& reader, const byte_range& r, copy_pipeline& pipe, progress_meter& progress,
                           const rescue_map& map)
    : reader_(reader), r_(r), pipe_(pipe), progress_(progress) {
    hashed_until_ = map.size() && map.at(r.offset) != block_status::finished ? r.offset : no_hash;
}

bool drive_rescue::read(std::uint64_t pos, std::uint8_t* out, std::size_t size) {
    const bool good = reader_.read(pos, out, size);
    progress_.count_read(good);
    return good;
}

void drive_rescue::keep(std::uint64_t pos, std::size_t size) {
    const bool hash = pos == hashed_until_;
    if (hash) hashed_until_ += size;
    pipe_.put(size, pos - r_.offset, true, hash);
}

bool drive_rescue::stopping() {
    if (interrupted || pipe_.failed() || progress_.failed()) return true;
    lost_ = reader_.lost();
    return lost_;
}

void drive_rescue::tick(const rescue_map& map) {
    progress_.update(map);
    if (save && std::chrono::steady_clock::now() - last_save_ >= map_save_interval) {
        save(map);
        last_save_ = std::chrono::steady_clock::now();
    }
}

void extend_file(std::FILE* file, const std::string& name, std::uint64_t length, bool sparse) {
    if (length == 0) return;
    if (sparse) {
        if (!platform::grow_file(file, length)) throw failure(trf("cannot write %1%: %2%", name, errno_text()));
        return;
    }
    if (std::fflush(file) != 0 || !platform::seek_file(file, length - 1))
        throw failure(trf("cannot write %1%: %2%", name, errno_text()));
    int last = std::fgetc(file);
    if (last != EOF) return;
    std::clearerr(file);
    if (!platform::seek_file(file, length - 1) || std::fputc(0, file) == EOF || std::fflush(file) != 0)
        throw failure(trf("cannot write %1%: %2%", name, errno_text()));
}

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

}  // namespace host
