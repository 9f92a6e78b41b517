// The serve plugin's reader processes: every byte right under many threads
// at once, requests larger than a reader's buffer, readers that really
// read at the same time, a reader's failure and its reason, readers that
// die, and readers that end with the server however it ends.
#include "serve/reader_pool.h"
#include "serve/sequential_stream.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

using host::drive_facts;
using host::drive_reader;
using host::reader_pool;

constexpr std::size_t page = 4096;
constexpr std::size_t buffer_bytes = 64 * 1024;
constexpr std::uint64_t drive_bytes = 1024 * 1024;

std::uint8_t byte_at(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 2654435761u) >> 13); }

// What the readers share with the test across the processes: how many are
// inside a read now and the most there were at once; a gate that holds
// every read until enough readers are inside.
struct shared_counts {
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> gate{0};  // reads wait until `most` reaches it (0: no wait)
    std::atomic<std::uint64_t> largest{0};  // the largest read the drive saw
    std::atomic<int> delay_ms{0};           // how long each read takes at least
};

shared_counts* map_counts() {
    void* memory = ::mmap(nullptr, sizeof(shared_counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap");
    return new (memory) shared_counts;
}

// A drive of computed bytes that refuses buffers off a page boundary (the
// bounce buffer's promise) and reads past its end.
class computed_reader : public drive_reader {
public:
    explicit computed_reader(shared_counts* counts) : counts_(counts) {}
    bool read(std::uint64_t offset, void* out, std::uint64_t count, std::string& detail) override {
        const int now = ++counts_->inside;
        for (std::uint64_t l = counts_->largest; count > l && !counts_->largest.compare_exchange_weak(l, count);) {}
        for (int most = counts_->most; now > most && !counts_->most.compare_exchange_weak(most, now);) {}
        // Waits for the other readers for as long as it takes, up to a
        // bound that only a failing pool reaches.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (counts_->most < counts_->gate && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(counts_->delay_ms));
        bool ok = true;
        if (reinterpret_cast<std::uintptr_t>(out) % page) {
            detail = "buffer off a page boundary";
            ok = false;
        } else if (offset + count > drive_bytes) {
            detail = "past the end at " + std::to_string(offset);
            ok = false;
        } else {
            auto* bytes = static_cast<std::uint8_t*>(out);
            for (std::uint64_t i = 0; i < count; ++i) bytes[i] = byte_at(offset + i);
        }
        --counts_->inside;
        return ok;
    }

private:
    shared_counts* counts_;
};

struct reader_pool_test : ::testing::Test {
    shared_counts* counts = map_counts();
    ~reader_pool_test() override { ::munmap(counts, sizeof *counts); }

    reader_pool::open_reader opener() {
        shared_counts* c = counts;
        return [c](drive_facts& facts) -> std::unique_ptr<drive_reader> {
            facts.size = drive_bytes;
            facts.sector_size = 512;
            facts.has_name = true;
            facts.name = "computed";
            return std::make_unique<computed_reader>(c);
        };
    }
    static std::vector<std::uint8_t> expected(std::uint64_t offset, std::uint64_t count) {
        std::vector<std::uint8_t> bytes(count);
        for (std::uint64_t i = 0; i < count; ++i) bytes[i] = byte_at(offset + i);
        return bytes;
    }
};

bool gone(pid_t pid) {
    // A reader of another parent may stay a zombie a moment: it counts as gone.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return true;
    int id = 0;
    char name[256] = {}, state = 0;
    const bool read = std::fscanf(f, "%d %255s %c", &id, name, &state) == 3;
    std::fclose(f);
    return read && state == 'Z';
}

bool all_gone(const std::vector<pid_t>& pids) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool every = true;
        for (pid_t p : pids) every = every && gone(p);
        if (every || std::chrono::steady_clock::now() >= deadline) return every;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Eight threads read ranges of every size, from one sector to several
// buffers, at odd offsets into unaligned buffers: every byte is the
// drive's, and the drive saw only page-aligned buffers.
TEST_F(reader_pool_test, every_byte_is_the_drives_under_many_threads) {
    reader_pool pool(4, buffer_bytes, opener());
    EXPECT_EQ(pool.readers(), 4u);
    EXPECT_EQ(pool.facts().size, drive_bytes);
    EXPECT_EQ(pool.facts().name, "computed");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937_64 random(t);
            for (int i = 0; i < 200; ++i) {
                const std::uint64_t count = 512 * (1 + random() % (3 * buffer_bytes / 512));
                const std::uint64_t offset = 512 * (random() % ((drive_bytes - count) / 512 + 1));
                std::vector<std::uint8_t> out(count + 1);
                std::string detail;
                // One byte in: the server's buffer need not be aligned.
                if (!pool.read(offset, out.data() + 1, count, detail) ||
                    std::vector<std::uint8_t>(out.begin() + 1, out.end()) != expected(offset, count))
                    ++wrong;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
}

// A request larger than the buffer is read in pieces of the buffer's size;
// the first reader's buffer may be larger (a drive only it reads), and then
// takes the request in larger pieces. Every byte is the drive's either way.
TEST_F(reader_pool_test, requests_are_read_in_pieces_of_the_readers_buffer) {
    struct size_case {
        std::size_t first_buffer, expected_piece;
    };
    for (const size_case c : {size_case{0, buffer_bytes}, size_case{4 * buffer_bytes, 4 * buffer_bytes},
                              size_case{buffer_bytes / 2, buffer_bytes}}) {
        SCOPED_TRACE(c.first_buffer);
        counts->largest = 0;
        reader_pool pool(1, buffer_bytes, opener(), {}, c.first_buffer);
        std::vector<std::uint8_t> out(8 * buffer_bytes);
        std::string detail;
        EXPECT_TRUE(pool.read(page, out.data(), out.size(), detail)) << detail;
        EXPECT_EQ(out, expected(page, out.size()));
        EXPECT_EQ(counts->largest, c.expected_piece);
    }
}

// Four readers are inside a read at the same time: each read waits until
// four are in, which a pool that took one request at a time never reaches.
TEST_F(reader_pool_test, the_readers_read_at_the_same_time) {
    reader_pool pool(4, buffer_bytes, opener());
    counts->gate = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::uint8_t> out(page);
            std::string detail;
            if (!pool.read(static_cast<std::uint64_t>(t) * page, out.data(), page, detail) ||
                out != expected(static_cast<std::uint64_t>(t) * page, page))
                ++failed;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(counts->most, 4);
}

// Each answer says how long the drive took for it, for a read made now, for
// one sent ahead and for a batch: the time of the drive's read, not of the
// trip.
TEST_F(reader_pool_test, each_answer_says_how_long_the_drive_took) {
    using std::chrono::milliseconds;
    reader_pool pool(2, buffer_bytes, opener());
    std::vector<std::uint8_t> out(page);
    std::string detail;
    for (const int delay : {0, 40}) {
        SCOPED_TRACE(delay);
        counts->delay_ms = delay;
        std::chrono::microseconds took{-1};
        ASSERT_TRUE(pool.read(0, out.data(), page, detail, &took)) << detail;
        const auto sent = pool.send_ahead(page, page, 0);
        ASSERT_TRUE(sent);
        // Collected well after the read ended: what it says is the read's.
        std::this_thread::sleep_for(milliseconds(delay + 100));
        std::chrono::microseconds ahead_took{-1};
        ASSERT_TRUE(pool.collect(*sent, out.data(), detail, &ahead_took)) << detail;
        for (const auto t : {took, ahead_took}) {
            EXPECT_GE(t, milliseconds(delay));
            EXPECT_LT(t, milliseconds(delay + 80));
        }
    }
    // A batch's answer says how long a piece took, on average: three of
    // 30 ms take 90 ms together.
    counts->delay_ms = 30;
    const auto batch = pool.send_batch({{0, page}, {page, page}, {2 * page, page}}, 0);
    ASSERT_TRUE(batch);
    std::chrono::microseconds piece_took{-1};
    ASSERT_TRUE(pool.take(*batch, 2, out.data(), detail, &piece_took)) << detail;
    pool.drop(*batch);
    EXPECT_GE(piece_took, milliseconds(30));
    EXPECT_LT(piece_took, milliseconds(60));
}

// A read the drive refuses fails with the drive's reason, and the reader
// serves the next one; a drive the first reader cannot open stops the
// pool with the reason.
TEST_F(reader_pool_test, the_drives_reasons_come_through) {
    reader_pool pool(2, buffer_bytes, opener());
    std::vector<std::uint8_t> out(page);
    std::string detail;
    EXPECT_FALSE(pool.read(drive_bytes, out.data(), page, detail));
    EXPECT_EQ(detail, "past the end at " + std::to_string(drive_bytes));
    detail.clear();
    EXPECT_TRUE(pool.read(0, out.data(), page, detail)) << detail;
    EXPECT_EQ(out, expected(0, page));

    // Only the first reader starts when the facts it found say so.
    reader_pool alone(4, buffer_bytes, opener(), [](const drive_facts& facts) { return facts.name != "computed"; });
    EXPECT_EQ(alone.pids().size(), 1u);
    EXPECT_TRUE(alone.read(0, out.data(), page, detail)) << detail;

    auto refuse = [](drive_facts&) -> std::unique_ptr<drive_reader> { throw std::runtime_error("there is no drive 3"); };
    try {
        reader_pool refused(2, buffer_bytes, refuse);
        ADD_FAILURE() << "a pool whose drive cannot be opened started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "there is no drive 3");
    }
}

// Reads sent ahead run on free readers at the same time, each holding its
// bytes until collected; they leave keep_free readers free for reads made
// now, take nothing larger than a buffer, and a dropped one frees its
// reader as a collected one does.
TEST_F(reader_pool_test, reads_sent_ahead_run_at_once_and_leave_readers_free) {
    reader_pool pool(4, buffer_bytes, opener());
    counts->gate = 3;
    std::vector<std::size_t> sent;
    for (std::uint64_t i = 0; i < 4; ++i) {
        const auto ticket = pool.send_ahead(i * buffer_bytes, buffer_bytes, 1);
        if (ticket) sent.push_back(*ticket);
    }
    ASSERT_EQ(sent.size(), 3u) << "one of four readers is kept free";
    EXPECT_FALSE(pool.send_ahead(0, buffer_bytes, 1)) << "the one kept free was taken";
    std::vector<std::uint8_t> out(page);
    std::string detail;
    // The free one serves a read now while the others hold their bytes.
    EXPECT_TRUE(pool.read(drive_bytes - page, out.data(), page, detail)) << detail;
    EXPECT_EQ(out, expected(drive_bytes - page, page));
    out.assign(buffer_bytes, 0);
    EXPECT_TRUE(pool.collect(sent[1], out.data(), detail)) << detail;
    EXPECT_EQ(out, expected(buffer_bytes, buffer_bytes));
    EXPECT_TRUE(pool.collect(sent[0], out.data(), detail)) << detail;
    EXPECT_EQ(out, expected(0, buffer_bytes));
    pool.drop(sent[2]);
    EXPECT_GE(counts->most, 3) << "the reads sent ahead did not run at once";
    counts->gate = 0;

    EXPECT_FALSE(pool.send_ahead(0, buffer_bytes + page, 0)) << "larger than a buffer";
    // Every reader is free again, and a failed read sent ahead says why.
    sent.clear();
    for (int i = 0; i < 4; ++i) {
        const auto ticket = pool.send_ahead(drive_bytes, page, 0);
        ASSERT_TRUE(ticket) << i;
        sent.push_back(*ticket);
    }
    EXPECT_FALSE(pool.send_ahead(0, page, 0));
    EXPECT_FALSE(pool.collect(sent[0], out.data(), detail));
    EXPECT_EQ(detail, "past the end at " + std::to_string(drive_bytes));
    for (std::size_t i = 1; i < sent.size(); ++i) pool.drop(sent[i]);
    EXPECT_TRUE(pool.read(0, out.data(), page, detail)) << detail;
}

// A batch: one reader reads its pieces one after another, each from a
// page boundary of its buffer on (the drive refuses any other place), so
// that pieces of any length come back whole, in any order and more than
// once; a piece the drive refuses fails alone, with its reason. Pieces
// that do not fit into a buffer together are not sent, nor more than a
// batch holds; keep_free holds as for a single read; a dropped batch,
// taken from or not, frees its reader.
TEST_F(reader_pool_test, a_batch_reads_its_pieces_one_after_another_on_one_reader) {
    using host::read_piece;
    reader_pool pool(2, buffer_bytes, opener());
    const std::vector<read_piece> pieces{{0, 512}, {3 * page + 512, page + 512}, {drive_bytes, page}, {10 * page, 2 * page}};
    const auto ticket = pool.send_batch(pieces, 0);
    ASSERT_TRUE(ticket);
    std::string detail;
    for (const std::size_t i : {1u, 0u, 3u, 1u}) {
        SCOPED_TRACE(i);
        std::vector<std::uint8_t> out(pieces[i].count);
        ASSERT_TRUE(pool.take(*ticket, i, out.data(), detail)) << detail;
        EXPECT_EQ(out, expected(pieces[i].offset, pieces[i].count));
    }
    std::vector<std::uint8_t> out(page);
    EXPECT_FALSE(pool.take(*ticket, 2, out.data(), detail));
    EXPECT_EQ(detail, "past the end at " + std::to_string(drive_bytes));
    EXPECT_EQ(counts->most, 1) << "the pieces were not read one after another";
    EXPECT_FALSE(pool.send_batch(pieces, 1)) << "the reader kept free was taken";
    pool.drop(*ticket);

    struct fit_case {
        std::size_t pieces;
        std::uint64_t count;
        bool sent;
    };
    const std::size_t most = reader_pool::most_pieces;
    for (const fit_case t : {fit_case{buffer_bytes / page, page, true}, {buffer_bytes / page + 1, page, false},
                             {buffer_bytes / page, 512, true}, {buffer_bytes / page + 1, 512, false},
                             {1, buffer_bytes, true}, {2, buffer_bytes / 2 + 512, false}}) {
        SCOPED_TRACE(testing::Message() << t.pieces << " of " << t.count);
        const auto sent = pool.send_batch(std::vector<read_piece>(t.pieces, read_piece{page, t.count}), 0);
        EXPECT_EQ(sent.has_value(), t.sent);
        if (sent) pool.drop(*sent);
    }
    ASSERT_LT(buffer_bytes / page, most);
    reader_pool large(1, most * 2 * page, opener());
    EXPECT_FALSE(large.send_batch(std::vector<read_piece>(most + 1, read_piece{0, 512}), 0));
    const auto whole = large.send_batch(std::vector<read_piece>(most, read_piece{page, 512}), 0);
    ASSERT_TRUE(whole);
    out.assign(512, 0);
    EXPECT_TRUE(large.take(*whole, most - 1, out.data(), detail)) << detail;
    EXPECT_EQ(out, expected(page, 512));
    large.drop(*whole);

    // Both readers free again: two reads at once.
    counts->gate = 2;
    counts->most = 0;
    std::vector<std::uint8_t> other(page);
    std::string other_detail;
    std::thread second([&] { EXPECT_TRUE(pool.read(page, other.data(), page, other_detail)) << other_detail; });
    EXPECT_TRUE(pool.read(0, out.data(), page, detail)) << detail;
    second.join();
    EXPECT_EQ(counts->most, 2);
}

// A reader that dies fails the request it had and is left out; the others
// go on serving, and with none left a read fails at once.
TEST_F(reader_pool_test, a_reader_that_dies_is_left_out) {
    reader_pool pool(2, buffer_bytes, opener());
    const std::vector<pid_t> pids = pool.pids();
    ASSERT_EQ(pids.size(), 2u);
    std::vector<std::uint8_t> out(page);
    std::string detail;
    ::kill(pids[1], SIGKILL);
    ::waitpid(pids[1], nullptr, 0);
    int failures = 0;
    for (int i = 0; i < 4; ++i) {
        if (!pool.read(0, out.data(), page, detail)) {
            ++failures;
            EXPECT_EQ(detail, "the reader process ended");
        } else {
            EXPECT_EQ(out, expected(0, page));
        }
    }
    EXPECT_LE(failures, 1);
    EXPECT_EQ(pool.pids(), std::vector<pid_t>{pids[0]});
    ::kill(pids[0], SIGKILL);
    ::waitpid(pids[0], nullptr, 0);
    EXPECT_FALSE(pool.read(0, out.data(), page, detail));
    EXPECT_FALSE(pool.read(0, out.data(), page, detail));
    EXPECT_EQ(detail, "no reader process is left");
}

// The readers end with the pool, and with a server killed outright.
TEST_F(reader_pool_test, no_reader_outlives_the_server) {
    std::vector<pid_t> pids;
    {
        reader_pool pool(3, buffer_bytes, opener());
        pids = pool.pids();
    }
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_TRUE(all_gone(pids));

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t server = ::fork();
    if (server == 0) {
        // A server that stays until it is killed, or until the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        reader_pool pool(3, buffer_bytes, opener());
        const std::vector<pid_t> own = pool.pids();
        (void)!::write(ends[1], own.data(), sizeof(pid_t) * own.size());
        for (;;) ::pause();
    }
    ::close(ends[1]);
    std::vector<pid_t> orphans(3);
    std::size_t got = 0;
    for (ssize_t n = 1; n > 0 && got < sizeof(pid_t) * 3; got += n > 0 ? static_cast<std::size_t>(n) : 0)
        n = ::read(ends[0], reinterpret_cast<char*>(orphans.data()) + got, sizeof(pid_t) * 3 - got);
    ::close(ends[0]);
    const bool alive = got == sizeof(pid_t) * 3 && !gone(orphans[0]) && !gone(orphans[1]) && !gone(orphans[2]);
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    ASSERT_EQ(got, sizeof(pid_t) * 3);
    EXPECT_TRUE(alive) << "the readers were gone before the server";
    EXPECT_TRUE(all_gone(orphans));
}

// A reader keeps nothing of the server's open: a pipe the server had when
// it started its readers ends as soon as the server closes its end (a
// reader holding it, or a listening socket, would keep it open).
TEST_F(reader_pool_test, a_reader_holds_nothing_of_the_servers_open) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    reader_pool pool(2, buffer_bytes, opener());
    ::close(ends[1]);
    pollfd wait_for{ends[0], POLLIN, 0};
    ASSERT_EQ(::poll(&wait_for, 1, 10000), 1) << "the pipe stayed open";
    char byte;
    EXPECT_EQ(::read(ends[0], &byte, 1), 0);
    ::close(ends[0]);
}

// Which requests follow the connection's stream.
TEST(sequential_stream, requests_near_the_last_end_follow_it) {
    constexpr std::uint64_t k = 1024;
    struct step {
        std::uint64_t offset, count;
        bool follows;
    };
    const step steps[] = {
        {0, 4 * k, false},                  // the first request
        {4 * k, 4 * k, true},               // right after
        {16 * k, 4 * k, true},              // a little ahead: requests arriving shuffled
        {12 * k, 4 * k, true},              // a little behind
        {600 * k, 4 * k, false},            // far ahead
        {604 * k, 64 * k, true},
        {668 * k + host::sequential_stream::reach + 512, 4 * k, false},  // just past the reach
        {100 * k, 4 * k, false},            // far behind
    };
    host::sequential_stream stream;
    for (const step& s : steps) EXPECT_EQ(stream.follows(s.offset, s.count), s.follows) << s.offset / k << " KiB";
}

}  // namespace
