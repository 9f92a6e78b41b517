// The requests waiting in a client's socket: which of its bytes are read
// requests, that looking leaves them to the server, and how a connection's
// socket is found from the thread that reads it.
#include "serve/client_queue.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

using host::parse_queued_reads;
using host::queued_read;
using host::request_header_bytes;

void put(std::vector<std::uint8_t>& to, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) to.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An NBD request header as a client writes it.
std::vector<std::uint8_t> request(std::uint16_t type, std::uint64_t offset, std::uint32_t count,
                                  std::uint32_t magic = 0x25609513) {
    std::vector<std::uint8_t> h;
    put(h, magic, 4);
    put(h, 0, 2);  // flags
    put(h, type, 2);
    put(h, 0x1122334455667788u, 8);  // the client's cookie
    put(h, offset, 8);
    put(h, count, 4);
    return h;
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& parts) {
    std::vector<std::uint8_t> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

constexpr std::uint16_t read_command = 0, write_command = 1, disconnect = 2;

TEST(client_queue, only_the_read_requests_before_anything_else_count) {
    const auto r1 = request(read_command, 5ull << 32, 4096), r2 = request(read_command, 512, 1 << 20);
    struct parse_case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t most;
        std::vector<queued_read> reads;
    };
    auto cut = [](std::vector<std::uint8_t> b, std::size_t n) { return b.resize(b.size() - n), b; };
    const parse_case cases[] = {
        {"two reads", joined({r1, r2}), 8, {{5ull << 32, 4096}, {512, 1 << 20}}},
        {"at most one", joined({r1, r2}), 1, {{5ull << 32, 4096}}},
        {"a read cut short", cut(joined({r1, r2}), 1), 8, {{5ull << 32, 4096}}},
        {"a write between", joined({r1, request(write_command, 0, 4096), r2}), 8, {{5ull << 32, 4096}}},
        {"a disconnect first", joined({request(disconnect, 0, 0), r1}), 8, {}},
        {"not a request's magic", joined({request(read_command, 0, 4096, 0x25609514), r1}), 8, {}},
        {"nothing", {}, 8, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_queued_reads(c.bytes.data(), c.bytes.size(), c.most), c.reads);
    }
}

struct socket_pair {
    int ends[2] = {-1, -1};
    explicit socket_pair(int type = SOCK_STREAM) { EXPECT_EQ(::socketpair(AF_UNIX, type, 0, ends), 0); }
    ~socket_pair() {
        for (int fd : ends)
            if (fd >= 0) ::close(fd);
    }
};

TEST(client_queue, looking_at_the_queue_leaves_every_byte_to_the_server) {
    socket_pair pair;
    const auto bytes = joined({request(read_command, 4096, 4096), request(read_command, 0, 512)});
    ASSERT_EQ(::write(pair.ends[1], bytes.data(), bytes.size() - 3), static_cast<ssize_t>(bytes.size() - 3));
    EXPECT_EQ(host::peek_queued_reads(pair.ends[0], 16), (std::vector<queued_read>{{4096, 4096}}));
    ASSERT_EQ(::write(pair.ends[1], bytes.data() + bytes.size() - 3, 3), 3);
    EXPECT_EQ(host::peek_queued_reads(pair.ends[0], 16), (std::vector<queued_read>{{4096, 4096}, {0, 512}}));
    std::vector<std::uint8_t> got(bytes.size());
    EXPECT_EQ(::read(pair.ends[0], got.data(), got.size()), static_cast<ssize_t>(got.size()));
    EXPECT_EQ(got, bytes);
    EXPECT_TRUE(host::peek_queued_reads(pair.ends[0], 16).empty());
}

// A thread blocked reading a descriptor, until it gets a byte.
struct blocked_reader {
    std::promise<pid_t> tid;
    std::thread thread;
    explicit blocked_reader(int fd, std::function<void(pid_t)> first = {}) {
        thread = std::thread([this, fd, first] {
            if (first) first(::gettid());
            tid.set_value(::gettid());
            char byte;
            (void)!::read(fd, &byte, 1);
        });
    }
};

// What the thread waits in, as the kernel says, until it shows its socket
// or 2 s have passed.
int seen_socket(pid_t tid) {
    for (int i = 0; i < 400; ++i) {
        if (const int fd = host::socket_thread_reads(tid); fd >= 0) return fd;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

TEST(client_queue, the_socket_a_thread_waits_on_is_found_and_nothing_else) {
    socket_pair stream, datagrams(SOCK_SEQPACKET);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    struct wait_case {
        const char* name;
        int read_from, wake;
        bool found;
    };
    const wait_case cases[] = {
        {"a connected stream socket", stream.ends[0], stream.ends[1], true},
        {"a socket of datagrams (a reader's)", datagrams.ends[0], datagrams.ends[1], false},
        {"a pipe", pipe_ends[0], pipe_ends[1], false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        blocked_reader reader(c.read_from);
        const pid_t tid = reader.tid.get_future().get();
        if (c.found) {
            EXPECT_EQ(seen_socket(tid), c.read_from);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(host::socket_thread_reads(tid), -1);
        }
        ASSERT_EQ(::write(c.wake, "x", 1), 1);
        reader.thread.join();
        EXPECT_EQ(host::socket_thread_reads(tid), -1) << "a thread that has ended";
    }
    EXPECT_EQ(host::socket_thread_reads(::gettid()), -1) << "a thread that runs";
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
}

// A thread the finder watches from its start, blocked reading `fd`
// until the finder has seen it there, as a connection's thread is in its
// handshake before the connection opens.
pid_t seen_by(blocked_reader& reader, int fd) {
    const pid_t tid = reader.tid.get_future().get();
    EXPECT_EQ(seen_socket(tid), fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return tid;
}

// The finder watches a connection's thread from its first callback: once
// the thread waits for the client, its socket is the connection's, handed
// out once.
TEST(client_queue, the_finder_hands_out_the_socket_of_the_thread_it_watches) {
    host::socket_finder finder;
    socket_pair stream;
    blocked_reader reader(stream.ends[0], [&finder](pid_t self) { finder.watch(self); });
    const pid_t tid = seen_by(reader, stream.ends[0]);
    bool looking = true;
    EXPECT_EQ(finder.open(tid, looking), stream.ends[0]);
    EXPECT_FALSE(looking);
    EXPECT_EQ(finder.take(tid, looking), -1) << "handed out twice";
    ASSERT_EQ(::write(stream.ends[1], "x", 1), 1);
    reader.thread.join();
    finder.close(tid, stream.ends[0]);
}

// A thread that waits in nothing the finder can read (a busy machine hid
// its handshake): its connection's socket is known only when it is the
// one connected stream socket that no other connection may own. One that
// stays unseen is given up after the finder's patience.
TEST(client_queue, a_socket_not_seen_is_known_only_when_no_other_can_be_it) {
    // The test's stream sockets: the server's end of a connection found
    // and owned, and the one left.
    socket_pair pair;
    struct unseen_case {
        const char* name;
        bool other_handshake, other_open_without_socket, third_socket;
        bool known;
    };
    const unseen_case cases[] = {
        {"the only socket left", false, false, false, true},
        {"another connection in its handshake", true, false, false, false},
        {"another connection open without its socket", false, true, false, false},
        {"two sockets left", false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::socket_finder finder;
        blocked_reader owner(pair.ends[0], [&finder](pid_t self) { finder.watch(self); });
        const pid_t owner_tid = seen_by(owner, pair.ends[0]);
        bool looking = false;
        ASSERT_EQ(finder.open(owner_tid, looking), pair.ends[0]);

        std::optional<socket_pair> third;
        if (c.third_socket) third.emplace();
        std::atomic<bool> done{false};
        auto idle = [&](pid_t& tid, std::promise<void>& ready) {
            return std::thread([&] {
                tid = ::gettid();
                finder.watch(tid);
                ready.set_value();
                while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            });
        };
        pid_t other_tid = 0, tid = 0;
        std::promise<void> other_ready, ready;
        std::thread other;
        if (c.other_handshake || c.other_open_without_socket) {
            other = idle(other_tid, other_ready);
            other_ready.get_future().get();
            if (c.other_open_without_socket) {
                // Opened while two sockets were left: it may own either.
                socket_pair more;
                EXPECT_EQ(finder.open(other_tid, looking), -1);
            }
        }
        std::thread self = idle(tid, ready);
        ready.get_future().get();
        const int got = finder.open(tid, looking);
        EXPECT_EQ(got, c.known ? pair.ends[1] : -1);
        EXPECT_EQ(looking, !c.known);
        if (c.third_socket) {
            // Still unseen after the finder's patience: given up.
            std::this_thread::sleep_for(host::socket_finder::patience + std::chrono::milliseconds(100));
            EXPECT_EQ(finder.take(tid, looking), -1);
            EXPECT_FALSE(looking) << "still looking after its patience";
        }
        done = true;
        self.join();
        if (other.joinable()) other.join();
        ASSERT_EQ(::write(pair.ends[1], "x", 1), 1);
        owner.thread.join();
    }
}

}  // namespace
