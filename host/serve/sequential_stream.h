// Whether a connection's requests form a sequential stream: only then is
// reading ahead worth it. A request that starts near where the
// connection's previous one ended follows it; the first request of a
// connection, and one far from the previous, do not. "Near" allows for
// requests that a client sends in order but that arrive at the drive a
// little shuffled, as several server threads take them at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

namespace host {

class sequential_stream {
public:
    static constexpr std::uint64_t reach = 256 * 1024;

    // Records a request of the connection; true when it follows the one
    // before. Safe to call from several threads at once.
    bool follows(std::uint64_t offset, std::uint64_t count) {
        const std::uint64_t last = end_.exchange(offset + count);
        return last != none && near(last, offset);
    }

    // Whether a request at offset follows one that ended at `last`.
    static bool near(std::uint64_t last, std::uint64_t offset) {
        return offset >= last ? offset - last <= reach : last - offset <= reach;
    }

private:
    static constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
    std::atomic<std::uint64_t> end_{none};
};

}  // namespace host
