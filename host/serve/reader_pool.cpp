#include "serve/reader_pool.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace host {

namespace {

// The messages on a reader's socket, one datagram each (SOCK_SEQPACKET
// keeps their edges). Both ends are the same program.
struct hello_message {
    std::int32_t ok;
    std::int32_t has_name;
    std::int32_t remote;
    std::uint32_t sector_size;
    std::uint64_t size;
    char text[2048];  // the drive's name, or why it cannot be read
};

// A request: the pieces to read, one after another, each into the buffer
// from the page boundary after the one before it on (so that the drive
// reads each straight into an aligned place). Only the pieces asked for
// are sent.
struct request_message {
    std::uint64_t pieces;
    read_piece piece[reader_pool::most_pieces];
};
constexpr std::size_t request_header = offsetof(request_message, piece);

struct reply_message {
    std::int32_t ok;       // every piece was read
    std::uint32_t micros;  // how long the drive took for them all
    std::uint64_t read_pieces;  // bit i: piece i was read
    char detail[1008];     // why the first that failed failed
};

// Where each piece lies in a reader's buffer; nothing when they do not fit.
std::optional<std::vector<std::size_t>> slots_of(const read_piece* pieces, std::size_t count,
                                                 std::size_t buffer_bytes) {
    std::vector<std::size_t> slots;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (at > buffer_bytes || pieces[i].count > buffer_bytes - at) return std::nullopt;
        slots.push_back(at);
        at += piece_room(pieces[i].count);
    }
    return slots;
}

void copy_text(char* to, std::size_t room, const std::string& text) {
    const std::size_t n = std::min(room - 1, text.size());
    std::memcpy(to, text.data(), n);
    to[n] = '\0';
}

bool send_whole(int socket, const void* message, std::size_t size) {
    for (;;) {
        const ssize_t sent = ::send(socket, message, size, MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent) == size;
        if (errno != EINTR) return false;
    }
}

// How long a side waits awake for the other's next message before it
// sleeps. Most answers come within it: a read from the page cache, the
// client's next request. Without it each message wakes a sleeping
// processor, which on a virtual machine costs more than the read itself
// (random 4 KiB reads of the page cache: 5.6 times faster awake). What it
// costs is a processor kept busy that long after the last message.
constexpr std::chrono::microseconds awake_wait{200};

// Waits for the next message, of at most `room` bytes: its size, or -1.
ssize_t receive_message(int socket, void* message, std::size_t room) {
    const auto until = std::chrono::steady_clock::now() + awake_wait;
    do {
        const ssize_t got = ::recv(socket, message, room, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno != EAGAIN && errno != EINTR) return -1;
        ::sched_yield();
    } while (std::chrono::steady_clock::now() < until);
    for (;;) {
        const ssize_t got = ::recv(socket, message, room, 0);
        if (got >= 0) return got;
        if (errno != EINTR) return -1;
    }
}

bool receive_whole(int socket, void* message, std::size_t size) {
    return receive_message(socket, message, size) == static_cast<ssize_t>(size);
}

// Reads the pieces of a request into the buffer.
reply_message read_pieces(drive_reader& drive, const request_message& request, std::uint8_t* buffer,
                          std::size_t buffer_bytes) {
    reply_message reply{};
    const auto slots = slots_of(request.piece, request.pieces, buffer_bytes);
    bool all = slots.has_value();
    std::string failure = all ? "" : "the pieces do not fit into the reader's buffer";
    for (std::size_t i = 0; slots && i < request.pieces; ++i) {
        const read_piece& piece = request.piece[i];
        std::string detail;
        bool ok = false;
        const auto start = std::chrono::steady_clock::now();
        try {
            ok = drive.read(piece.offset, buffer + (*slots)[i], piece.count, detail);
        } catch (const std::exception& e) {
            detail = e.what();
        }
        const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        reply.micros = static_cast<std::uint32_t>(std::min<std::int64_t>(reply.micros + micros, UINT32_MAX));
        if (ok)
            reply.read_pieces |= std::uint64_t{1} << i;
        else if (all) {
            all = false;
            failure = detail;
        }
    }
    reply.ok = all;
    copy_text(reply.detail, sizeof reply.detail, failure);
    return reply;
}

// The reader's signals: an interrupt at the terminal reaches the whole
// process group, and the server stops its readers itself when it ends.
void reader_signals() {
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGTERM, SIG_DFL);
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
}

// The reader process: opens the drive, says what it found, then reads what
// it is asked for until the server's end of the socket closes.
[[noreturn]] void serve_reads(int socket, std::uint8_t* buffer, std::size_t buffer_bytes,
                              const reader_pool::open_reader& open) {
    reader_signals();
    hello_message hello{};
    std::unique_ptr<drive_reader> drive;
    try {
        drive_facts facts;
        drive = open(facts);
        hello.ok = 1;
        hello.has_name = facts.has_name;
        hello.remote = facts.remote;
        hello.sector_size = facts.sector_size;
        hello.size = facts.size;
        copy_text(hello.text, sizeof hello.text, facts.name);
    } catch (const std::exception& e) {
        copy_text(hello.text, sizeof hello.text, e.what());
    }
    if (!send_whole(socket, &hello, sizeof hello) || !drive) ::_exit(1);
    request_message request;
    for (;;) {
        const ssize_t got = receive_message(socket, &request, sizeof request);
        if (got < static_cast<ssize_t>(request_header) || !request.pieces || request.pieces > reader_pool::most_pieces ||
            static_cast<std::size_t>(got) != request_header + request.pieces * sizeof(read_piece))
            break;
        const reply_message reply = read_pieces(*drive, request, buffer, buffer_bytes);
        if (!send_whole(socket, &reply, sizeof reply)) break;
    }
    // The drive is closed properly (its log flushed); nothing else of the
    // server's process, which this one copied, is run.
    drive.reset();
    ::_exit(0);
}

}  // namespace

reader_pool::reader_pool(std::size_t count, std::size_t buffer_bytes, const open_reader& open,
                         const std::function<bool(const drive_facts&)>& more, std::size_t first_buffer_bytes) {
    readers_.reserve(count);
    try {
        start_one(open, true, std::max(buffer_bytes, first_buffer_bytes));
        if (!more || more(facts_))
            for (std::size_t i = 1; i < count; ++i) start_one(open, false, buffer_bytes);
    } catch (...) {
        stop_all();
        throw;
    }
    for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (readers_[i].broken) continue;
        ++alive_;
        free_.push_back(i);
    }
    if (!alive_) {
        stop_all();
        throw std::runtime_error("no reader process could open the drive");
    }
}

reader_pool::~reader_pool() { stop_all(); }

void reader_pool::start_one(const open_reader& open, bool first, std::size_t buffer_bytes) {
    reader r;
    r.buffer_bytes = buffer_bytes;
    void* memory = ::mmap(nullptr, buffer_bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error(std::string("cannot map a reader's buffer: ") + std::strerror(errno));
    r.buffer = static_cast<std::uint8_t*>(memory);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        ::munmap(memory, buffer_bytes);
        throw std::runtime_error(std::string("cannot make a reader's socket: ") + std::strerror(errno));
    }
    r.pid = ::fork();
    if (r.pid == 0) {
        // Nothing of the server's but this reader's own socket stays open:
        // another reader's socket held here would keep that reader alive
        // after the server ended.
        ::close_range(3, static_cast<unsigned>(ends[1]) - 1, 0);
        ::close_range(static_cast<unsigned>(ends[1]) + 1, ~0U, 0);
        serve_reads(ends[1], r.buffer, buffer_bytes, open);
    }
    ::close(ends[1]);
    r.socket = ends[0];
    if (r.pid < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::munmap(memory, buffer_bytes);
        throw std::runtime_error(std::string("cannot start a reader process: ") + std::strerror(error));
    }
    readers_.push_back(r);
    hello_message hello{};
    const bool said = receive_whole(r.socket, &hello, sizeof hello);
    hello.text[sizeof hello.text - 1] = '\0';
    if (!said || !hello.ok) {
        readers_.back().broken = true;
        if (first)
            throw std::runtime_error(said ? hello.text : "the reader process ended while it opened the drive");
        return;
    }
    if (first) {
        facts_.size = hello.size;
        facts_.sector_size = hello.sector_size;
        facts_.has_name = hello.has_name != 0;
        facts_.name = hello.text;
        facts_.remote = hello.remote != 0;
    }
}

bool reader_pool::read(std::uint64_t offset, void* out, std::uint64_t count, std::string& detail,
                       std::chrono::microseconds* took) {
    std::size_t index;
    {
        std::unique_lock<std::mutex> hold(lock_);
        freed_.wait(hold, [this] { return !free_.empty() || !alive_; });
        if (!alive_) {
            detail = "no reader process is left";
            return false;
        }
        index = free_.back();
        free_.pop_back();
    }
    const bool ok = read_with(readers_[index], offset, out, count, detail, took);
    release(index);
    return ok;
}

void reader_pool::release(std::size_t index) {
    reader& r = readers_[index];
    bool last = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (r.broken)
            last = --alive_ == 0;
        else
            free_.push_back(index);
    }
    // One free reader serves one waiting thread; once none is left, every
    // waiting thread fails.
    if (last)
        freed_.notify_all();
    else
        freed_.notify_one();
}

// Takes a free reader whose buffer holds `bytes`, leaving keep_free free.
std::optional<std::size_t> reader_pool::claim(std::size_t bytes, std::size_t keep_free) {
    std::lock_guard<std::mutex> hold(lock_);
    if (free_.size() <= keep_free || bytes > readers_[free_.back()].buffer_bytes) return std::nullopt;
    const std::size_t index = free_.back();
    free_.pop_back();
    return index;
}

std::optional<std::size_t> reader_pool::send_ahead(std::uint64_t offset, std::uint64_t count, std::size_t keep_free) {
    return send_batch({read_piece{offset, count}}, keep_free);
}

std::optional<std::size_t> reader_pool::send_batch(const std::vector<read_piece>& pieces, std::size_t keep_free) {
    if (pieces.empty() || pieces.size() > most_pieces) return std::nullopt;
    // Where they lie does not depend on the buffer; the least buffer they
    // need is the last one's slot and its bytes.
    std::vector<std::size_t> slots = *slots_of(pieces.data(), pieces.size(), SIZE_MAX);
    const std::optional<std::size_t> index = claim(slots.back() + pieces.back().count, keep_free);
    if (!index) return std::nullopt;
    reader& r = readers_[*index];
    r.pieces = pieces;
    r.slots = std::move(slots);
    r.answered = false;
    std::string detail;
    if (!post(r, pieces.data(), pieces.size(), detail)) {
        release(*index);
        return std::nullopt;
    }
    return index;
}

// Waits once for the answer to what was sent ahead to r.
bool reader_pool::await(reader& r) {
    if (!r.answered) {
        r.answered = true;
        r.failure.clear();
        r.read_pieces = 0;
        answer(r, r.failure, &r.took, &r.read_pieces);
    }
    return !r.broken;
}

bool reader_pool::take(std::size_t index, std::size_t piece, void* out, std::string& detail,
                       std::chrono::microseconds* took) {
    reader& r = readers_[index];
    const bool alive = await(r);
    if (took) *took = r.took / std::max<std::size_t>(1, r.pieces.size());
    if (alive && piece < r.pieces.size() && (r.read_pieces >> piece & 1)) {
        std::memcpy(out, r.buffer + r.slots[piece], r.pieces[piece].count);
        return true;
    }
    detail = alive ? r.failure : "the reader process ended";
    return false;
}

bool reader_pool::collect(std::size_t index, void* out, std::string& detail, std::chrono::microseconds* took) {
    const bool ok = take(index, 0, out, detail, took);
    release(index);
    return ok;
}

void reader_pool::drop(std::size_t index) {
    await(readers_[index]);
    release(index);
}

// Sends the reader a request; a reader that cannot take it has ended.
bool reader_pool::post(reader& r, const read_piece* pieces, std::size_t count, std::string& detail) {
    request_message request;
    request.pieces = count;
    std::copy(pieces, pieces + count, request.piece);
    if (send_whole(r.socket, &request, request_header + count * sizeof(read_piece))) return true;
    r.broken = true;
    detail = "the reader process ended";
    return false;
}

// The reader's reply to the request sent to it.
bool reader_pool::answer(reader& r, std::string& detail, std::chrono::microseconds* took,
                         std::uint64_t* read_pieces) {
    reply_message reply;
    if (!receive_whole(r.socket, &reply, sizeof reply)) {
        r.broken = true;
        detail = "the reader process ended";
        return false;
    }
    if (took) *took = std::chrono::microseconds(reply.micros);
    if (read_pieces) *read_pieces = reply.read_pieces;
    if (!reply.ok) {
        reply.detail[sizeof reply.detail - 1] = '\0';
        detail = reply.detail;
        return false;
    }
    return true;
}

bool reader_pool::read_with(reader& r, std::uint64_t offset, void* out, std::uint64_t count, std::string& detail,
                            std::chrono::microseconds* took) {
    auto* to = static_cast<std::uint8_t*>(out);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t piece = std::min<std::uint64_t>(count - done, r.buffer_bytes);
        const read_piece one{offset + done, piece};
        if (!post(r, &one, 1, detail) || !answer(r, detail, took)) return false;
        std::memcpy(to + done, r.buffer, piece);
        done += piece;
    }
    return true;
}

std::vector<pid_t> reader_pool::pids() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<pid_t> found;
    for (const auto& r : readers_)
        if (!r.broken) found.push_back(r.pid);
    return found;
}

// Closing its socket ends a reader; one busy with a slow drive gets two
// seconds before it is killed.
void reader_pool::stop_all() {
    for (auto& r : readers_) {
        if (r.socket >= 0) ::close(r.socket);
        r.socket = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& r : readers_) {
        if (r.pid <= 0) continue;
        while (::waitpid(r.pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(r.pid, SIGKILL);
                ::waitpid(r.pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        r.pid = -1;
    }
    for (auto& r : readers_) {
        if (r.buffer) ::munmap(r.buffer, r.buffer_bytes);
        r.buffer = nullptr;
    }
}

}  // namespace host
