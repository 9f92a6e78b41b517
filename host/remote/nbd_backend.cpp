// NBD exports through libnbd: one connection per export, or several when the
// server allows it (multi-conn), large reads split into pieces with many
// requests in flight spread over the connections (with one, the range after a
// sequential read sent ahead: nbd_stream.h), every wait bounded. The NBD
// module (nbd_module.h) that kalo loads at the first NBD URI.
#include "remote/nbd_module.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <libnbd.h>

#include "base/failure.h"
#include "base/i18n.h"
#include "remote/early_reads.h"
#include "remote/nbd_export.h"
#include "remote/nbd_stream.h"
#include "remote/share_threads.h"

namespace host {

namespace {

constexpr std::size_t max_in_flight = 64;  // per connection
constexpr int max_connections = 16;
// How long a connection beyond the first may take to be ready.
constexpr int extra_handshake_ms = 2000;
constexpr std::uint64_t piece_bytes = 256 * 1024;
// A read with few connections goes in larger pieces, up to this size, while
// each connection still has pieces_per_connection of them in flight: fewer
// requests for the server to answer, no fewer bytes on their way.
constexpr std::uint64_t largest_piece_bytes = 2 * 1024 * 1024;
constexpr std::uint64_t pieces_per_connection = 4;

bool power_of_two(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

class nbd_backend final : public disk_backend {
public:
    nbd_backend(const std::string& uri, std::uint32_t sector_size, const backend_options& options)
        : uri_(uri), timeout_ms_(options.io_timeout_ms), stop_(options.stop) {
        nbd_handle* first = open_connection();
        handles_.push_back(first);
        read_geometry(first, sector_size);
        read_name(first);
        if (options.connections > 1 && nbd_can_multi_conn(first) == 1) open_more_connections(options.connections);
    }

    ~nbd_backend() override { close_all(true); }

    std::string name() const override { return name_; }
    std::uint64_t size() const override { return size_; }
    std::uint32_t sector_size() const override { return sector_size_; }
    std::uint64_t trailing_bytes() const override { return trailing_; }
    std::string warning() const override { return warning_; }
    bool lost() const override {
        std::lock_guard guard(lock_);
        return handles_.empty();
    }

    // Sent at once on the first connection, beside the reads expected
    // before it; its answer waits for the read of exactly that range.
    void expect(std::uint64_t offset, std::size_t length) override {
        std::lock_guard guard(lock_);
        if (handles_.empty() || length == 0 || length > piece_ || offset % min_block_ || length % min_block_) return;
        early_read* e = early_.add(offset, length, reads_);
        if (!e) return;
        nbd_completion_callback done{early_read::on_complete, e, nullptr};
        if (nbd_aio_pread(handles_[0], e->bytes.data(), length, offset, done, 0) == -1) early_.drop_newest();
    }

    bool read(std::uint64_t offset, void* buffer, std::size_t length, std::string& error) override {
        std::lock_guard guard(lock_);
        if (handles_.empty()) {
            error = trf("%1%: the connection was lost: %2%", uri_, lost_reason_);
            return false;
        }
        if (length == 0) return true;
        ++reads_;
        if (!early_.empty()) {
            const int taken = take_early(offset, buffer, length, error);
            if (taken >= 0) {
                stream_.other_read();
                return taken == 1;
            }
        }
        std::uint64_t first = offset / min_block_ * min_block_;
        std::uint64_t end = (offset + length + min_block_ - 1) / min_block_ * min_block_;
        if (first == offset && end == offset + length) return read_aligned(offset, buffer, length, error);
        // The server cannot address single bytes: read whole blocks around
        // the range and copy the part asked for.
        std::vector<std::uint8_t> bounce(end - first);
        if (!read_aligned(first, bounce.data(), bounce.size(), error)) return false;
        std::memcpy(buffer, bounce.data() + (offset - first), length);
        return true;
    }

private:
    // The requests of one connection's share of a read in flight.
    struct batch {
        std::size_t in_flight = 0;
        int error = 0;
    };
    struct lane {
        batch* owner = nullptr;
        std::size_t in_flight = 0;
    };

    // The answer of the early read of exactly this range, waited for: 1
    // when it brought the bytes, 0 when it failed, -1 when there is none.
    int take_early(std::uint64_t offset, void* buffer, std::size_t length, std::string& error) {
        early_read* e = early_.find(offset, length, reads_);
        if (!e) return -1;
        while (!e->done) {
            const int r = poll(handles_[0]);
            if (r != 1) {
                lose(poll_failure(r));
                error = trf("%1%: %2%", uri_, lost_reason_);
                return 0;
            }
        }
        const int failed = e->error;
        if (!failed) std::memcpy(buffer, e->bytes.data(), length);
        early_.remove(e);
        if (!failed) return 1;
        const std::string reason = std::strerror(failed);
        if (nbd_aio_is_dead(handles_[0]) == 1 || nbd_aio_is_closed(handles_[0]) == 1) lose(reason);
        error = trf("%1%: read of %2% bytes at byte %3% failed: %4%", uri_, length, offset, reason);
        return 0;
    }

    static int on_complete(void* user_data, int* error) {
        auto* l = static_cast<lane*>(user_data);
        --l->in_flight;
        --l->owner->in_flight;
        if (*error && !l->owner->error) l->owner->error = *error;
        return 1;  // retire the command
    }

    // With goodbye the server is told first, which waits for it; without,
    // the connections are just dropped.
    void close_all(bool goodbye = false) {
        for (nbd_handle* h : handles_) {
            // A server that cannot be told goodbye is left anyway: closing
            // the handle drops the connection.
            if (goodbye) (void)nbd_shutdown(h, 0);
            nbd_close(h);
        }
        handles_.clear();
        // Closed, the connections write into no early read's bytes, nor
        // into the range read ahead.
        early_.clear();
        stream_.forget();
    }

    [[noreturn]] void fail_open(const std::string& message) {
        close_all();
        throw failure(trf("%1%: %2%", uri_, message));
    }

    // Waits for the server at most the I/O time-out without any progress,
    // in slices short enough that a stop request is seen at once: 1 when
    // something happened, 0 on time-out, -1 on error, -2 when asked to stop.
    int poll(nbd_handle* h) { return poll(h, timeout_ms_); }
    int poll(nbd_handle* h, int timeout_ms) {
        constexpr int slice_ms = 200;
        for (int waited = 0; waited < timeout_ms;) {
            if (stop_ && *stop_) return -2;
            const int slice = std::min(slice_ms, timeout_ms - waited);
            const int r = nbd_poll(h, slice);
            if (r != 0) return r;
            waited += slice;
        }
        return 0;
    }

    std::string poll_failure(int r) {
        if (r == -2) return tr("interrupted");
        if (r == 0) return tr("the server did not answer in time");
        return nbd_message();
    }

    // The export's size, its sector and the size of the pieces a read is
    // cut into, from what the first connection learnt of the server.
    void read_geometry(nbd_handle* first, std::uint32_t sector_size) {
        std::int64_t size = nbd_get_size(first);
        if (size < 0) fail_open(nbd_message());
        std::int64_t minimum = nbd_get_block_size(first, LIBNBD_SIZE_MINIMUM);
        std::int64_t maximum = nbd_get_block_size(first, LIBNBD_SIZE_MAXIMUM);
        preferred_ = nbd_get_block_size(first, LIBNBD_SIZE_PREFERRED);
        min_block_ = power_of_two(minimum) ? static_cast<std::uint64_t>(minimum) : 1;
        // The server's minimum block is the smallest unit it can address:
        // the disk's sector when it is one of the usual sizes.
        if (sector_size)
            sector_size_ = sector_size;
        else if (min_block_ >= 512 && min_block_ <= 65536)
            sector_size_ = static_cast<std::uint32_t>(min_block_);
        else
            sector_size_ = 512;
        piece_ = piece_bytes;
        if (maximum > 0) piece_ = std::min<std::uint64_t>(piece_, static_cast<std::uint64_t>(maximum));
        if (power_of_two(preferred_) && static_cast<std::uint64_t>(preferred_) <= piece_)
            piece_ = piece_ / static_cast<std::uint64_t>(preferred_) * static_cast<std::uint64_t>(preferred_);
        piece_ = std::max<std::uint64_t>(piece_ / min_block_ * min_block_, min_block_);
        largest_piece_ = piece_;
        while (largest_piece_ * 2 <= largest_piece_bytes &&
               (maximum <= 0 || largest_piece_ * 2 <= static_cast<std::uint64_t>(maximum)))
            largest_piece_ *= 2;
        size_ = static_cast<std::uint64_t>(size) / sector_size_ * sector_size_;
        trailing_ = static_cast<std::uint64_t>(size) - size_;
    }

    // The name the drive goes by: the export's description, else its
    // names, else the URI.
    void read_name(nbd_handle* first) {
        name_ = take_string(nbd_get_export_description(first));
        if (name_.empty()) name_ = take_string(nbd_get_canonical_export_name(first));
        if (name_.empty()) name_ = take_string(nbd_get_export_name(first));
        if (name_.empty()) name_ = uri_;
    }

    // More connections, for a server that says that each sees what the
    // others see. Their handshakes run at once, each on a thread of its own
    // (one after the other, every handshake's round trips, and with TLS its
    // key exchange, would add up). One that cannot be opened, or whose
    // handshake the server leaves waiting (a server that takes fewer
    // clients than it could serve), is done without: the first is enough to
    // read everything. One that describes another export than the first
    // (size, block sizes, flags) would read another disk into the same
    // copy: it is closed, and one warning says so.
    void open_more_connections(int wanted) {
        std::vector<nbd_handle*> more(static_cast<std::size_t>(std::min(wanted, max_connections) - 1));
        std::vector<std::thread> openers;
        for (auto& h : more) openers.emplace_back([this, &h] { h = open_extra_connection(); });
        for (auto& t : openers) t.join();
        const export_facts expected = facts_of(handles_[0]);
        std::size_t dropped = 0;
        std::string difference;
        for (nbd_handle* h : more) {
            const std::string d = h ? expected.difference(facts_of(h)) : "";
            if (d.empty()) {
                if (h) handles_.push_back(h);
                continue;
            }
            if (!dropped++) difference = d;
            nbd_close(h);
        }
        if (dropped)
            warning_ = trf("%1%: %2% of the %3% connections to the server describe another export than the first one "
                           "(%4%) and are not used",
                           uri_, dropped, dropped + handles_.size(), difference);
    }

    // One more connection to the export; the ones open so far are closed
    // when it fails.
    nbd_handle* open_connection() {
        nbd_handle* h = nbd_create();
        if (!h) fail_open(nbd_message());
        auto give_up = [&](const std::string& message) {
            nbd_close(h);
            fail_open(message);
        };
        if (!prepare_connection(h)) give_up(nbd_message());
        if (uri_.rfind("nbds", 0) == 0 && nbd_supports_tls(h) != 1) {
            nbd_close(h);
            close_all();
            throw failure(trf("%1%: this libnbd was built without TLS", uri_));
        }
        if (nbd_aio_connect_uri(h, uri_.c_str()) == -1) give_up(nbd_message());
        while (nbd_aio_is_connecting(h) == 1) {
            int r = poll(h);
            if (r != 1) give_up(poll_failure(r));
        }
        if (nbd_aio_is_ready(h) != 1) give_up(nbd_message());
        return h;
    }

    // A connection beyond the first, or null when it cannot be had within
    // extra_handshake_ms; the connections open so far stay as they are.
    nbd_handle* open_extra_connection() {
        nbd_handle* h = nbd_create();
        if (!h) return nullptr;
        if (!prepare_connection(h) || nbd_aio_connect_uri(h, uri_.c_str()) == -1) {
            nbd_close(h);
            return nullptr;
        }
        while (nbd_aio_is_connecting(h) == 1)
            if (poll(h, std::min(timeout_ms_, extra_handshake_ms)) != 1) break;
        if (nbd_aio_is_ready(h) != 1) {
            nbd_close(h);
            return nullptr;
        }
        return h;
    }

    // The connections cannot be trusted any more: close them, so that
    // nothing can still be written into a buffer that its caller has given
    // up.
    void lose(const std::string& reason) {
        lost_reason_ = reason;
        close_all();
    }

    // What one connection's share of a read came to.
    struct share_result {
        int poll = 1;        // as poll(): 1 when every answer came
        std::string reason;  // why the wait failed or a request could not be sent
        int error = 0;       // the first error the server answered
    };

    // The pieces index, index + count, index + 2 count ... of a read, on
    // connection index, with up to max_in_flight requests out. Runs on the
    // connection's own thread: libnbd's error texts are per thread.
    share_result read_share(std::size_t index, std::size_t count, std::uint64_t piece, std::uint64_t offset,
                            std::uint8_t* out, std::size_t length) {
        nbd_handle* h = handles_[index];
        batch b;
        lane l{&b, 0};
        share_result result;
        std::uint64_t next = index * piece;
        const std::uint64_t stride = count * piece;
        while (next < length || b.in_flight > 0) {
            while (result.reason.empty() && !b.error && next < length && b.in_flight < max_in_flight) {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, length - next));
                nbd_completion_callback done{on_complete, &l, nullptr};
                if (nbd_aio_pread(h, out + next, n, offset + next, done, 0) == -1) {
                    result.reason = nbd_message();
                    break;
                }
                ++l.in_flight;
                ++b.in_flight;
                next += stride;
            }
            if (b.in_flight == 0) break;
            int r = poll(h);
            if (r != 1) {
                result.poll = r;
                result.reason = poll_failure(r);
                return result;
            }
        }
        result.error = b.error;
        return result;
    }

    bool read_aligned(std::uint64_t offset, void* buffer, std::size_t length, std::string& error) {
        auto* out = static_cast<std::uint8_t*>(buffer);
        // A read of fewer pieces than there are connections uses as many
        // connections as it has pieces: a small read (one sector, in a
        // rescue's later phases) stays on the caller's thread, wakes no other.
        std::uint64_t piece = piece_;
        const std::uint64_t each = handles_.size() == 1 ? nbd_stream::pieces_per_read : pieces_per_connection;
        while (piece < largest_piece_ && length / (piece * 2) >= handles_.size() * each) piece *= 2;
        const std::size_t pieces = static_cast<std::size_t>((length + piece - 1) / piece);
        const std::size_t count = std::min(handles_.size(), pieces);
        std::vector<share_result> results(count);
        // A single connection sends the range after a stream's read ahead;
        // more receive each on a thread of its own, as one thread copying
        // every answer out of the sockets is the bottleneck.
        if (handles_.size() == 1) {
            const auto got = stream_.read(handles_[0], [&] { return poll(handles_[0]); }, piece, offset, out, length,
                                          size_ / min_block_ * min_block_);
            results[0] = share_result{got.poll, got.poll != 1 ? poll_failure(got.poll) : got.reason, got.error};
        } else {
            helpers_.run(count,
                         [&](std::size_t i) { results[i] = read_share(i, count, piece, offset, out, length); });
        }
        for (const auto& r : results)
            if (r.poll != 1) {
                lose(r.reason);
                error = trf("%1%: %2%", uri_, lost_reason_);
                return false;
            }
        for (const auto& r : results) {
            if (r.reason.empty() && !r.error) continue;
            std::string reason = !r.reason.empty() ? r.reason : std::strerror(r.error);
            for (nbd_handle* h : handles_)
                if (nbd_aio_is_dead(h) == 1 || nbd_aio_is_closed(h) == 1) {
                    lose(reason);
                    break;
                }
            error = trf("%1%: read of %2% bytes at byte %3% failed: %4%", uri_, length, offset, reason);
            return false;
        }
        return true;
    }

    std::string uri_;
    int timeout_ms_;
    const volatile std::sig_atomic_t* stop_;
    mutable std::mutex lock_;
    std::vector<nbd_handle*> handles_;  // empty once the connections were lost
    share_threads helpers_;             // the threads of connections 1, 2 ...
    early_reads early_;  // on the first connection
    nbd_stream stream_;  // the reads of a single connection
    std::uint64_t reads_ = 0;
    std::string lost_reason_;
    std::string name_;
    std::string warning_;  // about connections that were not used
    std::uint64_t size_ = 0;
    std::uint64_t trailing_ = 0;
    std::uint32_t sector_size_ = 512;
    std::uint64_t min_block_ = 1;
    std::int64_t preferred_ = 0;
    std::uint64_t piece_ = piece_bytes;
    std::uint64_t largest_piece_ = piece_bytes;
};

}  // namespace

namespace {

// The module's texts go through kalo's catalog.
std::string (*translate)(const char*) = nullptr;

}  // namespace

std::string tr(const char* text) { return translate ? translate(text) : std::string(text); }

}  // namespace host

extern "C" __attribute__((visibility("default"))) void kalo_nbd_open_backend(const host::nbd_module_request* request,
                                                                            host::nbd_module_result* result) {
    using namespace host;
    result->backend = nullptr;
    result->exit_code = exit_failure;
    if (request->abi != nbd_module_abi) {
        result->error = std::string(request->uri ? request->uri : "") + ": the NBD module belongs to another kalo";
        return;
    }
    if (request->translate) translate = request->translate;
    try {
        backend_options options;
        options.io_timeout_ms = request->io_timeout_ms;
        options.connections = request->connections;
        options.stop = request->stop;
        result->backend = new nbd_backend(request->uri, request->sector_size, options);
    } catch (const failure& f) {
        result->error = f.what();
        result->exit_code = f.code();
    } catch (const std::exception& e) {
        result->error = std::string(request->uri) + ": " + e.what();
    }
}
