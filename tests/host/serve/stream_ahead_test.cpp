// Reads sent ahead of a connection's sequential stream: they serve the
// stream's next requests with the drive's bytes, keep the readers busy ahead
// of it, and never hand out bytes older than the rule allows once the drive
// has changed; every read sent ahead is collected or dropped exactly once.
#include "serve/stream_ahead.h"

#include <gtest/gtest.h>

#include <vector>

#include "recorded_source.h"

namespace {

using host::stream_ahead;
using clock_type = stream_ahead::clock;

constexpr std::uint32_t request = 4096;
constexpr std::uint64_t drive_bytes = 64 * request + 1024;  // a short last request

using recorded_source = hosttest::recorded_source<drive_bytes>;

struct stream_ahead_test : ::testing::Test {
    recorded_source source;
    clock_type::time_point now = clock_type::now();
    stream_ahead ahead{[this] { return now; }};

    std::vector<std::uint8_t> read(std::uint64_t offset, std::uint32_t count, bool sequential = true) {
        std::vector<std::uint8_t> out(count);
        std::string detail;
        EXPECT_TRUE(ahead.read(source, drive_bytes, offset, out.data(), count, sequential, detail)) << detail;
        return out;
    }
};

// A whole stream: the first request reads by itself and sends nothing
// ahead; from the second on the readers stay `depth` requests ahead, the
// requests are served from them, and nothing is read past the drive's end,
// whose last request is shorter.
TEST_F(stream_ahead_test, a_sequential_stream_is_served_from_reads_sent_ahead) {
    EXPECT_EQ(read(0, request, false), source.bytes(0, request));
    EXPECT_EQ(source.outstanding(), 0u);
    for (std::uint64_t at = request; at < drive_bytes; at += request) {
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::uint64_t>(request, drive_bytes - at));
        EXPECT_EQ(read(at, count), source.bytes(at, count)) << at;
        if (at + count < drive_bytes) {
            EXPECT_GT(source.outstanding(), 0u) << at;
        }
        EXPECT_LE(source.outstanding(), stream_ahead::depth);
    }
    EXPECT_EQ(source.now_reads, 2);  // the first two requests; the others were sent ahead
    EXPECT_EQ(source.furthest_end, drive_bytes);
    EXPECT_EQ(source.outstanding(), 0u);
    EXPECT_EQ(source.dropped, 0);
}

// The drive changes after reads were sent ahead. What comes next must read
// the new bytes in every case but one: the very next request, where the
// first read sent ahead starts, within max_age of its sending.
TEST_F(stream_ahead_test, bytes_sent_ahead_serve_only_the_very_next_request_and_only_briefly) {
    struct step_case {
        const char* name;
        std::uint64_t offset;       // of the next request after 0 and `request`
        std::uint32_t count;
        std::chrono::milliseconds pause;
        bool read_elsewhere_first;  // another request between
        bool old_bytes_allowed;
    };
    const step_case cases[] = {
        {"the very next request", 2 * request, request, std::chrono::milliseconds(0), false, true},
        {"just within the age", 2 * request, request, stream_ahead::max_age, false, true},
        {"after a pause", 2 * request, request, stream_ahead::max_age + std::chrono::milliseconds(1), false, false},
        {"after another request", 2 * request, request, std::chrono::milliseconds(0), true, false},
        {"starting inside the range", 2 * request + 512, request - 512, std::chrono::milliseconds(0), false, false},
        {"half the range", 2 * request, request / 2, std::chrono::milliseconds(0), false, false},
        {"a range further on", 3 * request, request, std::chrono::milliseconds(0), false, false},
    };
    for (const step_case& c : cases) {
        SCOPED_TRACE(c.name);
        source = recorded_source();
        ahead.drop_all(source);
        read(0, request, false);
        read(request, request);
        ASSERT_GT(source.outstanding(), 0u);
        source.fill(2);
        now += c.pause;
        if (c.read_elsewhere_first) {
            EXPECT_EQ(read(40 * request, 512, false), source.bytes(40 * request, 512));
        }
        // Taken as following the stream even then: the rule, not the
        // stream's guess, keeps the old bytes out.
        const auto got = read(c.offset, c.count, true);
        if (c.old_bytes_allowed) {
            recorded_source old;
            EXPECT_EQ(got, old.bytes(c.offset, c.count));
        } else {
            EXPECT_EQ(got, source.bytes(c.offset, c.count));
        }
        // Bytes handed out once are not handed out again.
        EXPECT_EQ(read(c.offset, c.count, true), source.bytes(c.offset, c.count));
        ahead.drop_all(source);
        EXPECT_EQ(source.outstanding(), 0u);
    }
}

// No reader free: nothing is sent ahead and every request reads by itself;
// a read sent ahead that failed makes the request read by itself, and the
// stream goes on.
TEST_F(stream_ahead_test, without_free_readers_or_with_failed_reads_ahead_requests_read_themselves) {
    source.free_readers = 0;
    for (std::uint64_t at = 0; at < 8 * request; at += request)
        EXPECT_EQ(read(at, request, at != 0), source.bytes(at, request));
    EXPECT_EQ(source.now_reads, 8);

    source = recorded_source();
    read(0, request, false);
    read(request, request);
    source.ahead_fails = true;
    EXPECT_EQ(read(2 * request, request), source.bytes(2 * request, request));
    EXPECT_EQ(source.collected, 1);
    EXPECT_EQ(source.now_reads, 3);
    source.ahead_fails = false;
    EXPECT_EQ(read(3 * request, request), source.bytes(3 * request, request));
    ahead.drop_all(source);
    EXPECT_EQ(source.outstanding(), 0u);
}

}  // namespace
