// What a client has asked for that the server has not taken yet: the NBD
// requests waiting in the connection's socket. nbdkit answers a
// connection's requests one after another (kalo serve runs it with one
// thread a connection), while a client such as nbdcopy keeps many of them
// in flight. Seeing the reads that wait, the plugin hands them to free
// readers at once (serve/queue_ahead.h), so that a connection's requests
// are read in parallel although they are answered in turn.
//
// nbdkit does not tell a plugin its connection's socket. The connection's
// thread shows it: while the thread waits for the client's next message of
// the handshake, /proc/self/task/TID/syscall names the read it is blocked
// in and its descriptor. The socket is only looked at with MSG_PEEK, which
// leaves every byte to nbdkit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace host {

struct queued_read {
    std::uint64_t offset = 0;
    std::uint32_t count = 0;
    bool operator==(const queued_read&) const = default;
};

// An NBD request's header, as a client sends it (no extended headers).
constexpr std::size_t request_header_bytes = 28;

// The read requests at the start of `bytes` (whole headers only), up to
// the first message that is not a read request; at most `most` of them.
std::vector<queued_read> parse_queued_reads(const std::uint8_t* bytes, std::size_t size, std::size_t most);

// The read requests waiting in a connection's socket, left in it.
std::vector<queued_read> peek_queued_reads(int socket, std::size_t most);

// The connected stream socket that thread `tid` of this process is blocked
// reading from; -1 when it is running or blocked in anything else.
int socket_thread_reads(pid_t tid);

// Finds the sockets of new connections: a connection's thread is watched
// from its first callback (nbdkit's preconnect) until its handshake shows
// the socket it reads, for `patience` at most. When a busy machine hides
// the handshake's short waits, the socket is known all the same if it is
// the process's one connected stream socket that no other connection may
// own.
class socket_finder {
public:
    using clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds patience{200};

    socket_finder() = default;
    ~socket_finder();
    socket_finder(const socket_finder&) = delete;
    socket_finder& operator=(const socket_finder&) = delete;

    // Starts watching thread `tid` (forgetting what was found for an
    // earlier thread of that id); returns once the finder looks.
    void watch(pid_t tid);
    // At the open of the connection whose handshake thread is `tid`: its
    // socket, found from the handshake or as the only one it can be; -1
    // when neither tells (`still_looking` says whether the finder may
    // still find it, for take).
    int open(pid_t tid, bool& still_looking);
    // The socket the finder has seen since for an open connection; -1 when
    // none (yet).
    int take(pid_t tid, bool& still_looking);
    // The connection has ended (or is not to be looked at); `socket` is
    // what open or take gave it, -1 for none.
    void close(pid_t tid, int socket);

private:
    void run();
    int own(pid_t tid, int fd);
    int found_for(pid_t tid);
    int only_socket_left() const;

    struct watched {
        pid_t tid;
        clock::time_point since;
        bool opened = false;
    };
    std::mutex lock_;
    std::condition_variable wake_, swept_;
    std::uint64_t sweeps_ = 0;  // the times the finder has looked
    std::vector<watched> watching_;
    struct socket_seen {
        int fd;
        clock::time_point at;
    };
    std::map<pid_t, socket_seen> found_;
    std::set<int> owned_;              // the sockets of open connections
    std::set<pid_t> unknown_;          // open connections whose socket is not known
    std::thread thread_;
    bool stop_ = false;
};

}  // namespace host
