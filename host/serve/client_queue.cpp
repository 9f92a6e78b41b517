#include "serve/client_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace host {

namespace {

constexpr std::uint32_t request_magic = 0x25609513;
constexpr std::uint16_t command_read = 0;

std::uint64_t big_endian(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

bool int_option(int fd, int name, int& value) {
    socklen_t size = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, name, &value, &size) == 0;
}

// A connection's socket: a stream socket that does not listen.
bool connected_stream(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int type = 0, listening = 1;
    return int_option(fd, SO_TYPE, type) && type == SOCK_STREAM && int_option(fd, SO_ACCEPTCONN, listening) &&
           !listening;
}

}  // namespace

std::vector<queued_read> parse_queued_reads(const std::uint8_t* bytes, std::size_t size, std::size_t most) {
    std::vector<queued_read> reads;
    for (std::size_t at = 0; at + request_header_bytes <= size && reads.size() < most; at += request_header_bytes) {
        const std::uint8_t* h = bytes + at;
        // A write carries its bytes after the header, and anything else
        // may end the connection: the reads after it are not counted on.
        if (big_endian(h, 4) != request_magic || big_endian(h + 6, 2) != command_read) break;
        reads.push_back({big_endian(h + 16, 8), static_cast<std::uint32_t>(big_endian(h + 24, 4))});
    }
    return reads;
}

std::vector<queued_read> peek_queued_reads(int socket, std::size_t most) {
    std::uint8_t bytes[64 * request_header_bytes];
    const std::size_t want = std::min(most, sizeof bytes / request_header_bytes) * request_header_bytes;
    const ssize_t got = ::recv(socket, bytes, want, MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return {};
    return parse_queued_reads(bytes, static_cast<std::size_t>(got), most);
}

int socket_thread_reads(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return -1;
    char text[256];
    const ssize_t got = ::read(file, text, sizeof text - 1);
    ::close(file);
    if (got <= 0) return -1;
    text[got] = '\0';
    // "NR ARG1 ARG2 ...", the arguments in hexadecimal; "running" or a
    // negative number when the thread is not in a system call.
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    if (end == text || *end != ' ') return -1;
    if (number != SYS_read && number != SYS_recvfrom && number != SYS_readv && number != SYS_recvmsg) return -1;
    const char* arg = end + 1;
    const unsigned long long fd = std::strtoull(arg, &end, 16);
    if (end == arg || fd > 1u << 30) return -1;
    return connected_stream(static_cast<int>(fd)) ? static_cast<int>(fd) : -1;
}

socket_finder::~socket_finder() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void socket_finder::watch(pid_t tid) {
    std::unique_lock<std::mutex> hold(lock_);
    found_.erase(tid);
    std::erase_if(watching_, [tid](const watched& w) { return w.tid == tid; });
    watching_.push_back({tid, clock::now()});
    // Started by the first connection, after nbdkit has made itself a
    // daemon (a thread does not outlive its process's fork).
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_all();
    // The handshake's waits are short: the finder is awake before it
    // starts (a sleeping thread takes longer to wake than some of them).
    const std::uint64_t before = sweeps_;
    swept_.wait_for(hold, std::chrono::milliseconds(5), [&] { return sweeps_ != before || stop_; });
}

// The socket becomes the connection's, and its thread is no longer
// watched (with the lock).
int socket_finder::own(pid_t tid, int fd) {
    owned_.insert(fd);
    unknown_.erase(tid);
    std::erase_if(watching_, [tid](const watched& w) { return w.tid == tid; });
    return fd;
}

// A socket the finder saw for `tid`, handed out once (with the lock).
int socket_finder::found_for(pid_t tid) {
    auto f = found_.find(tid);
    if (f == found_.end()) return -1;
    const int fd = f->second.fd;
    found_.erase(f);
    return fd;
}

// The one connected stream socket of the process that no connection owns
// or has been seen with, when no connection but the caller's, which is
// opening, may own one unseen: no other is in its handshake, none open
// lacks its socket (with the lock). -1 when there is none such, or more
// than one.
int socket_finder::only_socket_left() const {
    if (!unknown_.empty()) return -1;
    const auto handshakes = std::count_if(watching_.begin(), watching_.end(), [](const watched& w) { return !w.opened; });
    if (handshakes > 1) return -1;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    int only = -1, seen = 0;
    while (const dirent* e = ::readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd == ::dirfd(fds) || owned_.count(static_cast<int>(fd))) continue;
        if (std::any_of(found_.begin(), found_.end(), [fd](const auto& f) { return f.second.fd == fd; })) continue;
        if (!connected_stream(static_cast<int>(fd))) continue;
        only = static_cast<int>(fd);
        ++seen;
    }
    ::closedir(fds);
    return seen == 1 ? only : -1;
}

int socket_finder::open(pid_t tid, bool& still_looking) {
    std::lock_guard<std::mutex> hold(lock_);
    still_looking = false;
    int fd = found_for(tid);
    if (fd < 0) fd = only_socket_left();
    if (fd >= 0) return own(tid, fd);
    unknown_.insert(tid);
    for (watched& w : watching_)
        if (w.tid == tid) still_looking = w.opened = true;
    return -1;
}

int socket_finder::take(pid_t tid, bool& still_looking) {
    std::lock_guard<std::mutex> hold(lock_);
    still_looking = false;
    if (!unknown_.count(tid)) return -1;
    if (const int fd = found_for(tid); fd >= 0) return own(tid, fd);
    still_looking = std::any_of(watching_.begin(), watching_.end(), [tid](const watched& w) { return w.tid == tid; });
    return -1;
}

void socket_finder::close(pid_t tid, int socket) {
    std::lock_guard<std::mutex> hold(lock_);
    if (socket >= 0) owned_.erase(socket);
    unknown_.erase(tid);
    found_.erase(tid);
    std::erase_if(watching_, [tid](const watched& w) { return w.tid == tid; });
}

// The handshake is a few round trips: the threads are looked at again and
// again, yielding the processor in between, until each shows its socket or
// its patience ends.
void socket_finder::run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_) {
        if (watching_.empty()) {
            wake_.wait(hold);
            continue;
        }
        const std::vector<watched> now = watching_;
        hold.unlock();
        std::vector<std::pair<watched, int>> seen;
        for (const watched& w : now)
            if (const int fd = socket_thread_reads(w.tid); fd >= 0) seen.emplace_back(w, fd);
        ::sched_yield();
        hold.lock();
        const clock::time_point t = clock::now();
        for (const auto& [w, fd] : seen) {
            // Only for the thread that was looked at, not one watched anew.
            auto same = std::find_if(watching_.begin(), watching_.end(),
                                     [&w = w](const watched& x) { return x.tid == w.tid && x.since == w.since; });
            if (same == watching_.end()) continue;
            watching_.erase(same);
            found_[w.tid] = {fd, t};
        }
        std::erase_if(watching_, [t](const watched& w) { return t - w.since > patience; });
        // What no connection took (its handshake failed) is forgotten.
        std::erase_if(found_, [t](const auto& f) { return t - f.second.at > 2 * patience; });
        ++sweeps_;
        swept_.notify_all();
    }
}

}  // namespace host
