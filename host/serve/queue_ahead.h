// Reads sent ahead for the requests a client has already sent: while the
// server answers one request of a connection, the read requests waiting
// behind it in the connection's socket (serve/client_queue.h) go to free
// readers, each into its own buffer, and each request then takes its bytes
// from its own read.
//
// Each such read is made after its request was sent, as a server that
// reads every request as it comes makes it, so its bytes are as fresh as
// that server's. A read serves only the request it was sent for: the
// requests are answered in the order they wait in the socket, and a
// request that is not the first of those sent ahead (or a queue that no
// longer begins with them) drops them all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "serve/client_queue.h"
#include "serve/stream_ahead.h"

namespace host {

class queue_ahead {
public:
    static constexpr std::chrono::microseconds slow_read{30};
    static constexpr std::size_t fast_run = 8;
    static constexpr std::size_t most_depth = 64;

    // How many of the requests waiting the next read wants to see (none:
    // the queue need not be looked at), when it may send up to `most`
    // ahead.
    std::size_t wanted(std::size_t most) const;

    // Reads the request (count bytes at offset) into out, from the read
    // sent ahead for it when there is one; `waiting` are the read requests
    // queued behind it (at offsets of the drive, as this one), of which up
    // to `most` are sent ahead.
    bool read(ahead_source& source, std::uint64_t offset, void* out, std::uint32_t count,
              const std::vector<queued_read>& waiting, std::size_t most, std::string& detail);

    // Drops every read sent ahead (the connection closes, or its requests
    // go another way).
    void drop_all(ahead_source& source);

    std::size_t sent() const { return sent_.size(); }
    // The requests served from reads sent ahead.
    std::uint64_t served() const { return served_; }

private:
    void learn(std::chrono::microseconds took);

    struct sent_read {
        std::size_t ticket;
        queued_read request;
    };
    std::deque<sent_read> sent_;
    // How many reads are sent ahead: many for a drive that is slow (the
    // disk), so that it has many to work on; none for one that answers
    // from memory (the page cache), where a read sent ahead costs more
    // than it saves: more readers at work contend for the processors, and
    // a reader that has gone to sleep must be woken.
    std::size_t depth_ = 1;
    std::size_t fast_run_ = 0;
    std::uint64_t served_ = 0;
};

}  // namespace host
