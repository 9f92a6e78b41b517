// Reads sent ahead for the requests waiting in a connection's socket: a
// slow drive gets many at once and each request its own read; a drive that
// answers from memory gets none; a read serves only the request it was
// sent for, and every read sent ahead is collected or dropped exactly once.
#include "serve/queue_ahead.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "recorded_source.h"

namespace {

using host::queue_ahead;
using host::queued_read;
using namespace std::chrono_literals;

constexpr std::uint32_t sector = 4096;
constexpr std::uint64_t drive_bytes = 256 * sector;
using recorded_source = hosttest::recorded_source<drive_bytes>;

struct queue_ahead_test : ::testing::Test {
    recorded_source source;
    queue_ahead ahead;

    // One request, with `waiting` behind it in the socket, as many as the
    // reader asks to see.
    std::vector<std::uint8_t> read(queued_read r, std::vector<queued_read> waiting, std::size_t most = 12) {
        waiting.resize(std::min(waiting.size(), ahead.wanted(most)));
        std::vector<std::uint8_t> out(r.count);
        std::string detail;
        EXPECT_TRUE(ahead.read(source, r.offset, out.data(), r.count, waiting, most, detail)) << detail;
        return out;
    }

    // A client that keeps `in_flight` requests sent: request i is answered
    // while the next in_flight - 1 wait.
    void serve_all(const std::vector<queued_read>& requests, std::size_t in_flight) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto from = requests.begin() + static_cast<std::ptrdiff_t>(i + 1);
            const auto to = requests.begin() + static_cast<std::ptrdiff_t>(std::min(requests.size(), i + in_flight));
            ASSERT_EQ(read(requests[i], {from, to}), source.bytes(requests[i].offset, requests[i].count)) << i;
        }
    }
};

std::vector<queued_read> random_requests(std::size_t n) {
    std::mt19937 generator(7);
    std::vector<queued_read> requests;
    for (std::size_t i = 0; i < n; ++i)
        requests.push_back({std::uniform_int_distribution<std::uint64_t>(0, drive_bytes / sector - 2)(generator) * sector,
                            sector * std::uniform_int_distribution<std::uint32_t>(1, 2)(generator)});
    return requests;
}

// A drive slower than a trip to a reader: the reads sent ahead grow to as
// many as wait (here 12 of 15), and all requests but the first few are
// served from them; nothing is left sent ahead at the end.
TEST_F(queue_ahead_test, a_slow_drive_reads_the_waiting_requests_at_once) {
    source.took = 400us;
    std::size_t most_outstanding = 0;
    const auto requests = random_requests(200);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto from = requests.begin() + static_cast<std::ptrdiff_t>(i + 1);
        const auto to = requests.begin() + static_cast<std::ptrdiff_t>(std::min(requests.size(), i + 16));
        ASSERT_EQ(read(requests[i], {from, to}), source.bytes(requests[i].offset, requests[i].count)) << i;
        most_outstanding = std::max(most_outstanding, source.outstanding());
    }
    EXPECT_EQ(most_outstanding, 12u);
    EXPECT_GE(ahead.served(), requests.size() - 5);
    EXPECT_EQ(ahead.served(), static_cast<std::uint64_t>(source.collected));
    EXPECT_LE(source.now_reads, 5);
    EXPECT_EQ(source.outstanding(), 0u);
    EXPECT_EQ(source.dropped, 0);
}

// A drive that answers from memory: after a short run nothing more is sent
// ahead, and the queue is no longer looked at; when the drive turns slow,
// reads are sent ahead again.
TEST_F(queue_ahead_test, a_drive_that_answers_from_memory_gets_no_reads_sent_ahead) {
    source.took = 3us;
    const auto requests = random_requests(120);
    serve_all({requests.begin(), requests.begin() + 60}, 16);
    const int collected = source.collected;
    EXPECT_LE(collected, 8);
    EXPECT_EQ(ahead.wanted(12), 0u);
    serve_all({requests.begin() + 60, requests.begin() + 90}, 16);
    EXPECT_EQ(source.collected, collected);
    source.took = 400us;
    serve_all({requests.begin() + 90, requests.end()}, 16);
    EXPECT_GT(source.collected, collected + 10);
    EXPECT_EQ(source.outstanding(), 0u);
}

// The drive changes after reads were sent ahead for the requests waiting
// behind the first. Only the request a read was sent for, coming in its
// turn, gets the bytes read then (it had been sent before the change, so a
// server that reads every request as it comes may answer it so); anything
// else reads the drive as it is now.
TEST_F(queue_ahead_test, a_read_sent_ahead_serves_only_the_request_it_was_sent_for) {
    const queued_read first{0, sector}, a{40 * sector, sector}, b{80 * sector, sector}, c{120 * sector, sector};
    struct step_case {
        const char* name;
        queued_read next;
        std::vector<queued_read> waiting_then;
        bool old_bytes;
        bool then_b_old;  // b, asked next, still has its read sent ahead
    };
    const step_case cases[] = {
        {"its request, in its turn", a, {b, c}, true, true},
        {"a request after it", b, {c}, false, false},
        {"the same offset, longer", {a.offset, 2 * sector}, {b, c}, false, false},
        {"the same offset, shorter", {a.offset, 512}, {b, c}, false, false},
        {"its request, but others wait now", a, {c, b}, true, false},
        {"its request, nothing waits now", a, {}, true, false},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        source.fill(1);
        source.took = 400us;
        ahead = queue_ahead{};
        for (int i = 0; i < 3; ++i) read(first, {a, b, c});  // the depth grows to 3
        read(first, {a, b, c});
        ASSERT_EQ(source.outstanding(), 3u);
        source.fill(2);
        const auto got = read(t.next, t.waiting_then);
        EXPECT_EQ(got[0], static_cast<std::uint8_t>(t.next.offset / 512 * 7 + (t.old_bytes ? 1 : 2)));
        const auto then_b = read(b, {c});
        EXPECT_EQ(then_b[0], static_cast<std::uint8_t>(b.offset / 512 * 7 + (t.then_b_old ? 1 : 2)));
        ahead.drop_all(source);
        EXPECT_EQ(source.outstanding(), 0u);
    }
}

// A read sent ahead that failed: the request is read again, which either
// gives its bytes or says why.
TEST_F(queue_ahead_test, a_failed_read_sent_ahead_is_read_again) {
    source.took = 400us;
    const queued_read a{8 * sector, sector}, b{16 * sector, sector};
    read({0, sector}, {a, b});
    ASSERT_GT(source.outstanding(), 0u);
    source.ahead_fails = true;
    const int now_reads = source.now_reads;
    EXPECT_EQ(read(a, {b}), source.bytes(a.offset, a.count));
    EXPECT_EQ(source.now_reads, now_reads + 1);
    EXPECT_EQ(ahead.served(), 0u);
    ahead.drop_all(source);
}

}  // namespace
