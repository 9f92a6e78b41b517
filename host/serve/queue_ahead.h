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
//
// A drive that answers from memory gets a batch instead: the request and
// those waiting behind it go to one reader in one message, which reads
// them one after another, and each request in its turn takes its bytes
// from there. One trip to a reader and back then serves them all, where
// each request would otherwise wait for a trip of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "serve/client_queue.h"
#include "serve/stream_ahead.h"

namespace host {

class queue_ahead {
public:
    static constexpr std::chrono::microseconds slow_read{30};
    static constexpr std::size_t batch_pieces = 32;

    // batch_bytes: the most a batch reads, all its pieces together (each
    // from a 4 KiB boundary on).
    explicit queue_ahead(std::size_t batch_bytes = 1024 * 1024) : batch_bytes_(batch_bytes) {}

    // How many of the requests waiting the request wants to see (none: the
    // queue need not be looked at), when it may send up to `most` ahead.
    std::size_t wanted(queued_read request, std::size_t most) const;

    // Reads the request (count bytes at offset) into out, from the read
    // sent ahead for it when there is one; `waiting` are the read requests
    // queued behind it (at offsets of the drive, as this one), of which up
    // to `most` are sent ahead.
    bool read(ahead_source& source, std::uint64_t offset, void* out, std::uint32_t count,
              const std::vector<queued_read>& waiting, std::size_t most, std::string& detail);

    // Drops every read sent ahead (the connection closes, or its requests
    // go another way).
    void drop_all(ahead_source& source);

    std::size_t sent() const { return sent_.size() + (batch_ ? batch_->requests.size() - batch_->next : 0); }
    // The requests served from reads sent ahead, and how many of those from
    // batches.
    std::uint64_t served() const { return served_; }
    std::uint64_t batched() const { return batched_; }

private:
    void learn(std::chrono::microseconds took);
    bool from_batch(ahead_source& source, queued_read request, void* out, std::string& detail);
    bool start_batch(ahead_source& source, queued_read request, void* out,
                     const std::vector<queued_read>& waiting, std::string& detail);
    void end_batch(ahead_source& source);
    bool read_now(ahead_source& source, queued_read request, void* out, std::string& detail);

    struct sent_read {
        std::size_t ticket;
        queued_read request;
    };
    std::deque<sent_read> sent_;
    // How long the drive takes for a read, a running average: a drive that
    // is slow (the disk) gets a read of its own for each request waiting,
    // so that it has many to work on; one that answers from memory (the
    // page cache) gets batches, where a read sent ahead costs more than it
    // saves: more readers at work contend for the processors, and a reader
    // that has gone to sleep must be woken. A new connection starts as
    // slow: on a slow drive a first batch would read its pieces one after
    // another.
    std::chrono::duration<double, std::micro> average_ = slow_read;
    bool slow() const { return average_ >= slow_read; }
    std::uint64_t served_ = 0;
    std::uint64_t batched_ = 0;

    struct batch {
        std::size_t ticket;
        std::vector<queued_read> requests;
        std::size_t next;  // the piece the next request takes
    };
    std::optional<batch> batch_;
    std::size_t batch_bytes_;
};

}  // namespace host
