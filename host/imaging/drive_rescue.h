// The pieces both kinds of image share: the rescue phases wired to a drive
// and a copy pipeline, and the steps around a copy (the piece size, the
// file made as long as the range, the hash of what was not hashed on the
// way, the writer's errors).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "drives/drive_reader.h"
#include "imaging/copy_pipeline.h"
#include "imaging/progress_meter.h"
#include "imaging/rescue.h"
#include "imaging/rescue_map.h"

namespace host {

// Buffers on their way between the reader, the writer and the hashes.
constexpr std::size_t buffer_count = 8;

// The bytes of one read of a copy: 4 MiB in whole blocks. Bad usage when a
// block is larger.
std::size_t read_piece(const byte_range& r);

// The rescue's settings for the range's block size and --retries.
rescue_settings settings_for(const byte_range& r, unsigned retries);

// The rescue phases on a drive: reads through the drive reader, good bytes
// into the pipeline at their place in the file. Bytes that come in order
// from the start of the range are hashed as they pass; the rest is hashed
// from the file at the end. With a mapfile, the map is saved every few
// seconds once what it calls finished is written and synced.
class drive_rescue : public rescue_io {
public:
    drive_rescue(drive_reader& reader, const byte_range& r, copy_pipeline& pipe, progress_meter& progress,
                 const rescue_map& map);

    // Called with the map when it is to be saved.
    std::function<void(const rescue_map&)> save;

    bool read(std::uint64_t pos, std::uint8_t* out, std::size_t size) override;
    void expect(std::uint64_t pos, std::size_t size) override { reader_.expect(pos, size); }
    std::uint8_t* buffer() override { return pipe_.buffer(); }
    void keep(std::uint64_t pos, std::size_t size) override;
    bool stopping() override;
    void tick(const rescue_map& map) override;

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
// otherwise be missing. Written only where nothing was written before;
// sparse: the file's length set, what it gains left a hole.
void extend_file(std::FILE* file, const std::string& name, std::uint64_t length, bool sparse = false);

// Hashes the file's bytes [from, to) (file positions) through the
// pipeline's hash threads.
void hash_from_file(std::FILE* file, const std::string& name, std::uint64_t from, std::uint64_t to,
                    copy_pipeline& pipe);

// Waits for the writer; throws host::failure when writing failed.
void check_written(copy_pipeline& pipe, const std::string& name);

// The part that is not finished, as ranges of bytes.
std::vector<bad_range> unfinished(const rescue_map& map);

}  // namespace host
