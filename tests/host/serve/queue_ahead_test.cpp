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
        waiting.resize(std::min(waiting.size(), ahead.wanted(r, most)));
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
    EXPECT_EQ(source.batches, 0);
}

// A drive that answers from memory: after the first request (which sends
// the waiting ones ahead, as for a drive not known yet) no request gets a
// read of its own sent ahead; the request and those waiting behind it go
// to one reader together, one batch for the 16 a client keeps in flight,
// and each later request of it is served from there. When the drive turns
// slow, each waiting request gets its own read again.
TEST_F(queue_ahead_test, a_drive_that_answers_from_memory_reads_the_waiting_requests_in_batches) {
    source.took = 3us;
    const auto requests = random_requests(160);
    serve_all({requests.begin(), requests.begin() + 80}, 16);
    const int collected = source.collected;
    EXPECT_LE(collected, 12);
    EXPECT_GE(source.batches, 4);
    EXPECT_LE(source.batches, 7);
    EXPECT_EQ(source.collected + source.taken + source.now_reads, 80);
    EXPECT_GE(ahead.served(), 80u - 7 - 2);
    EXPECT_EQ(source.outstanding(), 0u);
    EXPECT_EQ(source.largest_batch, 16u);
    // One slow batch among them (a read of the disk among 16 of the page
    // cache's) does not turn the drive slow.
    source.took = 100us;
    serve_all({requests.begin() + 80, requests.begin() + 96}, 16);
    source.took = 3us;
    serve_all({requests.begin() + 96, requests.begin() + 128}, 16);
    EXPECT_EQ(source.collected, collected);
    const int batches = source.batches;
    source.took = 400us;
    serve_all({requests.begin() + 128, requests.end()}, 16);
    EXPECT_LE(source.batches, batches + 1);
    EXPECT_GT(source.collected, collected + 10);
    EXPECT_EQ(source.outstanding(), 0u);

    // A batch holds no more than a reader's buffer.
    source.took = 3us;
    ahead = queue_ahead{5 * sector};
    source.batch_room = 5 * sector;
    source.largest_batch = 0;
    const int taken = source.taken;
    serve_all({requests.begin(), requests.begin() + 40}, 16);
    EXPECT_GT(source.taken, taken + 20);
    EXPECT_LE(source.largest_batch, 5u);
    EXPECT_GE(source.largest_batch, 3u);
}

// The drive changes after reads were sent ahead for the requests waiting
// behind the first (a slow drive), or after they were read in a batch with
// it (a drive that answers from memory). Only a request read for, coming
// in its turn, gets the bytes read then (it had been sent before the
// change, so a server that reads every request as it comes may answer it
// so); anything else reads the drive as it is now.
TEST_F(queue_ahead_test, reads_ahead_serve_only_the_requests_they_were_made_for) {
    const queued_read first{0, sector}, a{40 * sector, sector}, b{80 * sector, sector}, c{120 * sector, sector};
    struct step_case {
        const char* name;
        queued_read next;
        std::vector<queued_read> waiting_then;
        bool old_bytes;
        bool then_b_old;  // b, asked next, was read for before the change
        bool then_b_old_batched;
    };
    const step_case cases[] = {
        {"its request, in its turn", a, {b, c}, true, true, true},
        {"a request after it", b, {c}, false, false, false},
        {"the same offset, longer", {a.offset, 2 * sector}, {b, c}, false, false, false},
        {"the same offset, shorter", {a.offset, 512}, {b, c}, false, false, false},
        // A batch does not look at the queue again (the requests come in
        // the order they wait); reads sent ahead do.
        {"its request, but others wait now", a, {c, b}, true, false, true},
        {"its request, nothing waits now", a, {}, true, false, true},
    };
    for (const bool batched : {false, true}) {
        for (const auto& t : cases) {
            SCOPED_TRACE(std::string(t.name) + (batched ? ", batched" : ", sent ahead"));
            source.fill(1);
            source.took = batched ? 3us : 400us;
            ahead = queue_ahead{};
            read(first, {});
            const int batches = source.batches;
            read(first, {a, b, c});
            ASSERT_EQ(source.outstanding(), batched ? 1u : 3u);
            ASSERT_EQ(source.batches, batches + (batched ? 1 : 0));
            source.fill(2);
            const auto got = read(t.next, t.waiting_then);
            EXPECT_EQ(got[0], static_cast<std::uint8_t>(t.next.offset / 512 * 7 + (t.old_bytes ? 1 : 2)));
            const auto then_b = read(b, {c});
            const bool b_old = batched ? t.then_b_old_batched : t.then_b_old;
            EXPECT_EQ(then_b[0], static_cast<std::uint8_t>(b.offset / 512 * 7 + (b_old ? 1 : 2)));
            ahead.drop_all(source);
            EXPECT_EQ(source.outstanding(), 0u);
        }
    }
}

// A read sent ahead that failed, alone or in a batch: the request is read
// again, which either gives its bytes or says why.
TEST_F(queue_ahead_test, a_failed_read_sent_ahead_is_read_again) {
    const queued_read a{8 * sector, sector}, b{16 * sector, sector};
    for (const auto took : {400us, 3us}) {
        SCOPED_TRACE(took == 400us ? "alone" : "in a batch");
        source.ahead_fails = false;
        source.took = took;
        ahead = queue_ahead{};
        for (int i = 0; i < 8; ++i) read({0, sector}, {});
        read({0, sector}, {a, b});
        ASSERT_GT(source.outstanding(), 0u);
        source.ahead_fails = true;
        const int now_reads = source.now_reads;
        EXPECT_EQ(read(a, {b}), source.bytes(a.offset, a.count));
        EXPECT_EQ(source.now_reads, now_reads + 1);
        EXPECT_EQ(ahead.served(), 0u);
        ahead.drop_all(source);
        EXPECT_EQ(source.outstanding(), 0u);
    }
}

}  // namespace
