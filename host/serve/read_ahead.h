// Windows read ahead for the nbdkit plugin: a small request that no window
// holds reads a whole window from its offset on, and the requests after it
// are copied from memory.
//
// A window must never outlive the bytes it copied: the drive may change
// under a running server (an image written to, truncated or replaced), and
// a client must then read what the drive holds, as it would from a server
// without windows. So a window
//   - serves only the connection whose request read it (a new client never
//     sees bytes read before it came, and a window goes with its connection),
//   - hands each of its bytes out at most once (a client that reads a range
//     again reads the drive again),
//   - and serves only for max_age after its read (a client that comes back
//     later reads the drive again).
// What a window hands out is therefore what the drive held at most max_age
// before, for a range that client had not read from it yet: the same bytes
// one larger read of the client's, made at the window's read, would have
// given.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "drives/aligned_buffer.h"

namespace host {

// How large a window is, and which requests skip the windows.
struct window_shape {
    std::size_t window_bytes;
    // Requests of this size and more skip the windows; at most one past
    // window_bytes, so that every request the windows take fits one.
    std::size_t direct_from;
    constexpr bool fits() const { return direct_from <= window_bytes + 1; }
};

class read_ahead {
public:
    using clock = std::chrono::steady_clock;
    // Reads count bytes of the drive at offset into out; false on failure.
    using drive_read = std::function<bool(std::uint64_t offset, void* out, std::uint64_t count)>;

    static constexpr std::chrono::milliseconds max_age{50};
    static constexpr std::size_t window_count = 4;
    // Windows hand bytes out in units of this many bytes: a request that
    // shares a unit with one handed out before reads the drive.
    static constexpr std::uint64_t unit = 512;

    explicit read_ahead(std::function<clock::time_point()> now = clock::now) : now_(std::move(now)) {}

    void shape(window_shape shape) { shape_ = shape; }
    // Whether a request of count bytes goes through the windows; one that
    // does not is read straight from the drive, and needs no lock of the
    // windows around it.
    bool takes(std::uint32_t count) const { return count < shape_.direct_from; }

    // Reads count bytes at offset for connection `connection` into out;
    // false when the drive cannot read them. A window that cannot be read
    // whole (an unreadable sector past the request) does not fail the
    // request: it is read alone then.
    bool read(std::uint64_t connection, const drive_read& drive, std::uint64_t drive_size, std::uint64_t offset,
              void* out, std::uint32_t count);

    // Drops the windows of a connection that has closed.
    void forget(std::uint64_t connection);

private:
    struct window {
        aligned_buffer bytes;
        std::uint64_t owner = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;  // 0: holds nothing
        clock::time_point read_at;
        std::uint64_t used = 0;    // when it last served, to replace the oldest
        std::vector<bool> handed_out;  // per unit from offset on
    };

    window* serving(std::uint64_t connection, std::uint64_t offset, std::uint32_t count);
    window& oldest();
    static void hand_out(window& w, std::uint64_t offset, std::uint32_t count);

    window_shape shape_{1024 * 1024, 128 * 1024};
    std::array<window, window_count> windows_;
    std::uint64_t clock_ = 0;
    std::function<clock::time_point()> now_;
};

}  // namespace host
