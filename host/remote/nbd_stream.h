// The reads of a backend with one connection: a read that starts where the
// previous one ended (a sequential stream) sends, behind its own requests,
// the requests of the range after it into a buffer of its own, so that the
// server has work queued while the host takes the bytes of one read and asks
// for the next, and the pipe never runs dry at a read's end.
//
// The bytes read ahead must be what the export holds when the read that
// takes them is made, as far as any read of a server can tell: the export is
// read-only to kalo, but its bytes can change on the server. So the range
// ahead
//   - is read only for a read that continues a stream (a random read is
//     read alone), as the range right after it and at most as long,
//   - serves only the very next read, and only when that read starts where
//     the range starts (any other read, an early one included, drops it),
//   - hands its bytes out once (what the next read does not take is dropped),
//   - and serves only within max_age of when its requests went out (a
//     stream that pauses reads the server again).
// What it hands out is therefore what the server held at most max_age
// before, in the range right after the previous read: the same bytes one
// larger read, made when the range ahead was sent, would have given. A
// range ahead that failed (an unreadable sector further on) is read again,
// alone, by the read that wants it: the failure is that read's own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <libnbd.h>

namespace host {

class nbd_stream {
public:
    using clock = std::chrono::steady_clock;
    // Waits once for the server: 1 when something happened, else the
    // failure code of the backend's poll.
    using waiter = std::function<int()>;
    struct outcome {
        int poll = 1;        // as the waiter: 1 when every answer came
        std::string reason;  // why a request could not be sent
        int error = 0;       // the first error the server answered
    };

    static constexpr std::chrono::milliseconds max_age{50};
    // The range ahead is only the start of the next read: enough for the
    // server to have work at the read's end; the rest goes straight into
    // the caller's buffer, not through a copy.
    static constexpr std::uint64_t most_ahead = 2 * 1024 * 1024;
    // A read of a single connection goes in at least this many pieces: the
    // server answers several at once (nbdkit on threads of its own).
    static constexpr std::uint64_t pieces_per_read = 8;
    static constexpr std::size_t max_in_flight = 64;

    explicit nbd_stream(std::function<clock::time_point()> now = clock::now) : now_(std::move(now)) {}

    // Reads length bytes at offset into out on connection h, in pieces of
    // piece bytes, and, when it continues a stream, sends the range after
    // it up to disk_end. All of them aligned as the server wants.
    outcome read(nbd_handle* h, const waiter& wait, std::uint64_t piece, std::uint64_t offset, std::uint8_t* out,
                 std::size_t length, std::uint64_t disk_end);

    // Another read was served on the connection: the range ahead serves
    // no read any more, and the next read starts no stream.
    void other_read() {
        next_ = no_stream;
        if (ahead_) ahead_->stale = true;
    }

    // The connection was closed: no request writes into the range ahead.
    void forget() {
        if (ahead_) ahead_->requests = group{};
        ahead_ = nullptr;
        next_ = no_stream;
    }

    // The requests of one range in flight.
    struct group {
        std::size_t in_flight = 0;
        int error = 0;
        static int on_complete(void* user_data, int* error);
    };

private:
    static constexpr std::uint64_t no_stream = ~std::uint64_t{0};
    struct range_ahead {
        std::uint64_t offset = 0;
        std::size_t length = 0;  // the part whose requests went out
        std::unique_ptr<std::uint8_t[]> bytes;
        group requests;
        clock::time_point sent{};
        bool stale = false;
    };
    struct sender {
        std::uint64_t offset;  // of the next piece
        std::uint64_t end;
        std::uint8_t* into;    // where the piece at `offset` goes
        group* requests;
    };

    bool send(nbd_handle* h, sender& s, std::uint64_t piece, std::size_t& in_flight, outcome& result);
    int settle(const waiter& wait);
    range_ahead* start_ahead(std::uint64_t offset, std::size_t length, std::uint64_t disk_end);
    outcome read_alone(nbd_handle* h, const waiter& wait, std::uint64_t piece, std::uint64_t offset,
                       std::uint8_t* out, std::size_t length);

    std::function<clock::time_point()> now_;
    range_ahead slots_[2];
    range_ahead* ahead_ = nullptr;  // the range ahead in flight or answered
    std::uint64_t next_ = no_stream;  // where the previous read ended
};

}  // namespace host
