// Reader processes for the nbdkit plugin: the plug-in's drives are objects
// for one thread at a time and the plug-in keeps process-wide state, so
// one process can read its drive once at a time only. To serve several
// clients and many requests at once, the plugin starts several reader
// processes, each with its own plug-in and drive, and hands each request
// to one that is free.
//
// A reader reads into a buffer it shares with the server, page-aligned,
// so that a request on whole sectors is one read of the drive whatever
// the alignment of the server's own buffer; the server copies the bytes
// from there. Requests larger than the buffer are read in pieces of its
// size. A reader ends when the server's end of its socket closes (the
// server ended, however), so none outlives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serve/stream_ahead.h"

namespace host {

// What the readers say about the drive they read.
struct drive_facts {
    std::uint64_t size = 0;
    std::uint32_t sector_size = 0;
    bool has_name = false;
    std::string name;
    bool remote = false;  // a drive behind the remote disk service
};

// A drive as one reader process holds it.
class drive_reader {
public:
    virtual ~drive_reader() = default;
    // Reads count bytes at offset into out (page-aligned); false and a
    // reason (or nothing) in detail when the drive cannot read them.
    virtual bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string& detail) = 0;
};

class reader_pool {
public:
    // Opens the drive in a new reader process, filling in its facts; throws
    // std::exception with the reason when it cannot.
    using open_reader = std::function<std::unique_ptr<drive_reader>(drive_facts&)>;

    // Starts `count` readers with buffers of buffer_bytes each (a multiple
    // of the page size; the first reader's of first_buffer_bytes when that
    // is larger, as a drive that only one reader reads wants larger
    // pieces); only the first when `more` says no for the facts
    // the first found. Throws std::runtime_error with the first reader's
    // reason when it cannot open the drive; readers that fail later are
    // left out.
    reader_pool(std::size_t count, std::size_t buffer_bytes, const open_reader& open,
                const std::function<bool(const drive_facts&)>& more = {}, std::size_t first_buffer_bytes = 0);
    ~reader_pool();
    reader_pool(const reader_pool&) = delete;
    reader_pool& operator=(const reader_pool&) = delete;

    const drive_facts& facts() const { return facts_; }
    std::size_t readers() const { return readers_.size(); }

    // Reads count bytes at offset into out through a free reader, waiting
    // for one; false and the reason in detail when the drive cannot read
    // them or no reader is left. Safe to call from many threads at once.
    // `took`, when given, is how long the drive took for it (the last piece
    // of a request larger than a reader's buffer).
    bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string& detail,
              std::chrono::microseconds* took = nullptr);

    // A read sent ahead: a free reader starts reading count bytes (at most
    // its buffer) at offset and holds them until they are collected or
    // dropped. Never waits: nothing is sent (nullopt) when no more than
    // keep_free readers are free, so that reads made now always find one
    // soon, or when count is larger than the free reader's buffer.
    std::optional<std::size_t> send_ahead(std::uint64_t offset, std::uint64_t count, std::size_t keep_free);
    // Waits for the read sent ahead to reader `index`, copies its bytes into
    // out and frees the reader; false and the reason when it failed. `took`,
    // when given, is how long the reader's drive took for it.
    bool collect(std::size_t index, void* out, std::string& detail, std::chrono::microseconds* took = nullptr);
    // Frees the reader of a read sent ahead or a batch whose bytes are not
    // wanted (any more).
    void drop(std::size_t index);

    // The most pieces a batch holds.
    static constexpr std::size_t most_pieces = 32;
    // A batch sent ahead: a free reader reads the pieces one after another,
    // each from a page boundary of its buffer on, and holds them until the
    // batch is dropped. Never waits, as send_ahead; nothing is sent when the
    // pieces do not fit into the free reader's buffer together.
    std::optional<std::size_t> send_batch(const std::vector<read_piece>& pieces, std::size_t keep_free);
    // The bytes of piece `piece` of the batch sent to reader `index`, into
    // out; the first piece taken waits for the reader. False and the reason
    // when that piece failed. `took`, when given, is how long the drive took
    // for a piece, on average over the batch.
    bool take(std::size_t index, std::size_t piece, void* out, std::string& detail,
              std::chrono::microseconds* took = nullptr);

    // The process ids of the readers still serving (for tests).
    std::vector<pid_t> pids() const;

private:
    struct reader {
        pid_t pid = -1;
        int socket = -1;          // the server's end
        std::uint8_t* buffer = nullptr;
        std::size_t buffer_bytes = 0;
        bool broken = false;
        // What was sent ahead: the pieces, where each lies in the buffer,
        // and once the reader has answered, which of them it read.
        std::vector<read_piece> pieces;
        std::vector<std::size_t> slots;
        bool answered = false;
        std::uint64_t read_pieces = 0;
        std::string failure;
        std::chrono::microseconds took{};
    };

    void start_one(const open_reader& open, bool first, std::size_t buffer_bytes);
    bool read_with(reader& r, std::uint64_t offset, void* out, std::uint64_t count, std::string& detail,
                   std::chrono::microseconds* took);
    bool post(reader& r, const read_piece* pieces, std::size_t count, std::string& detail);
    bool answer(reader& r, std::string& detail, std::chrono::microseconds* took = nullptr,
                std::uint64_t* read_pieces = nullptr);
    std::optional<std::size_t> claim(std::size_t bytes, std::size_t keep_free);
    bool await(reader& r);
    void release(std::size_t index);
    void stop_all();

    drive_facts facts_;
    std::vector<reader> readers_;
    mutable std::mutex lock_;
    std::condition_variable freed_;
    std::vector<std::size_t> free_;  // the readers waiting for work, the last freed last
    std::size_t alive_ = 0;
};

}  // namespace host
