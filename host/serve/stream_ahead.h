// Reads sent ahead of a connection's sequential stream of large requests:
// while the server answers one request, free readers already read the
// next ones, each into its own buffer, so the stream is read by several
// readers at once although its connection asks for one request at a time.
//
// The bytes read ahead must never be older than what a client could
// expect of a server that reads nothing ahead (the drive may change under
// a running server). So they
//   - serve only the very next request of their connection, and only if it
//     starts where they start and is as long;
//   - are handed out once;
//   - serve only within max_age of their read being sent;
// and any other request drops them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace host {

// A piece of a drive to read.
struct read_piece {
    std::uint64_t offset = 0;
    std::uint64_t count = 0;
};

// The room a piece of a batch takes in a reader's buffer: each lies there
// from a 4 KiB boundary on, so that a direct read of it lands on an
// aligned place.
constexpr std::uint64_t piece_room(std::uint64_t count) { return (count + 4095) / 4096 * 4096; }

// Where reads come from: sent ahead and collected later, or read now.
class ahead_source {
public:
    virtual ~ahead_source() = default;
    // Starts a read; nothing when no reader can take it now.
    virtual std::optional<std::size_t> send_ahead(std::uint64_t offset, std::uint64_t count) = 0;
    // The bytes of a read started before, into out; false and the reason
    // when it failed.
    virtual bool collect(std::size_t ticket, void* out, std::string& detail) = 0;
    // Gives up a read started before, or what is left of a batch.
    virtual void drop(std::size_t ticket) = 0;
    // Starts the reads of several pieces, which one reader makes one after
    // another; nothing when no reader can take them now (the default).
    virtual std::optional<std::size_t> send_batch(const std::vector<read_piece>&) { return std::nullopt; }
    // The bytes of piece `piece` of a batch, into out; the first piece taken
    // waits for the whole batch. The batch stays the caller's until it is
    // dropped.
    virtual bool take(std::size_t, std::size_t, void*, std::string& detail) {
        detail = "no batch";
        return false;
    }
    // How long the drive took for the read collected or made last.
    virtual std::chrono::microseconds last_took() const { return {}; }
    // Reads now.
    virtual bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string& detail) = 0;
};

class stream_ahead {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds max_age{50};
    // Reads a stream keeps sent ahead.
    static constexpr std::size_t depth = 4;

    explicit stream_ahead(std::function<clock::time_point()> now = clock::now) : now_(std::move(now)) {}

    // Reads count bytes at offset into out for the connection, from a read
    // sent ahead where one may serve it; `sequential` says the request
    // follows the connection's previous one, so that reads are sent ahead
    // of it. The drive ends at drive_size.
    bool read(ahead_source& source, std::uint64_t drive_size, std::uint64_t offset, void* out, std::uint32_t count,
              bool sequential, std::string& detail);

    // Drops every read sent ahead (the connection closes).
    void drop_all(ahead_source& source);

private:
    struct sent_read {
        std::size_t ticket;
        std::uint64_t offset;
        std::uint64_t count;
        clock::time_point at;
    };

    void send_more(ahead_source& source, std::uint64_t drive_size, std::uint64_t next, std::uint32_t count);

    std::deque<sent_read> sent_;
    std::function<clock::time_point()> now_;
};

}  // namespace host
