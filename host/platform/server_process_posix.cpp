// The server of `kalo serve` as a child process on POSIX systems.
#include "platform/server_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace host::platform {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

extern "C" void on_stop(int) { stop_requested = 1; }

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

// The handlers for the stop signals while the server runs, and the old
// ones back afterwards.
class stop_handlers {
public:
    stop_handlers() {
        stop_requested = 0;
        struct sigaction action {};
        action.sa_handler = on_stop;
        sigemptyset(&action.sa_mask);
        for (std::size_t i = 0; i < std::size(stop_signals); ++i) sigaction(stop_signals[i], &action, &previous_[i]);
    }
    ~stop_handlers() {
        for (std::size_t i = 0; i < std::size(stop_signals); ++i) sigaction(stop_signals[i], &previous_[i], nullptr);
    }
    stop_handlers(const stop_handlers&) = delete;
    stop_handlers& operator=(const stop_handlers&) = delete;

private:
    struct sigaction previous_[std::size(stop_signals)] {};
};

double now_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

bool server_available() { return true; }

std::string find_in_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

namespace {

constexpr const char* private_prefix = "kalo-serve-";
constexpr const char* owner_file = "owner";  // locked while the kalo lives; holds the socket's path

std::string temporary_folder() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Whether a server listens on the Unix socket at path.
bool listened_on(const std::string& path) {
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) return true;  // cannot tell: leave it
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const bool refused = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         (errno == ECONNREFUSED || errno == ENOENT);
    close(fd);
    return !refused;
}

// The folder's server files, when its kalo is gone: the lock on its owner
// file is free.
void remove_if_abandoned(const std::string& dir) {
    const std::string owner = dir + "/" + owner_file;
    const int fd = open(owner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat s {};
    if (fstat(fd, &s) != 0 || !S_ISREG(s.st_mode) || s.st_uid != geteuid() || flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return;
    }
    char socket_path[4096] = {};
    const ssize_t n = read(fd, socket_path, sizeof socket_path - 1);
    const std::string socket = n > 0 ? std::string(socket_path, static_cast<std::size_t>(n)) : std::string();
    struct stat ss {};
    if (!socket.empty() && lstat(socket.c_str(), &ss) == 0 && S_ISSOCK(ss.st_mode) && ss.st_uid == geteuid() &&
        !listened_on(socket))
        unlink(socket.c_str());
    unlink((dir + "/nbdkit.pid").c_str());
    unlink(owner.c_str());
    rmdir(dir.c_str());
    close(fd);
}

}  // namespace

std::string make_private_dir(const std::string& socket) {
    std::string pattern = temporary_folder() + "/" + private_prefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    // The lock lives as long as this process: the descriptor stays open
    // (and is not inherited by the server).
    const int fd = open((pattern + "/" + owner_file).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
        write(fd, socket.data(), socket.size()) != static_cast<ssize_t>(socket.size())) {
        if (fd >= 0) close(fd);
        return {};
    }
    return pattern;
}

void remove_private_dir(const std::string& dir) {
    if (dir.empty()) return;
    unlink((dir + "/nbdkit.pid").c_str());
    unlink((dir + "/" + owner_file).c_str());
    rmdir(dir.c_str());
}

void remove_abandoned_server_files() {
    DIR* dir = opendir(temporary_folder().c_str());
    if (!dir) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() == std::strlen(private_prefix) + 6 && name.rfind(private_prefix, 0) == 0)
            remove_if_abandoned(temporary_folder() + "/" + name);
    }
    closedir(dir);
}

namespace {

// Starts the server: the stop signals at their defaults and none blocked,
// whatever kalo's own handlers are; its stderr into a pipe whose reading
// end (non-blocking, or -1 without one) goes to messages. 0, or the error.
int spawn(const std::vector<std::string>& argv, pid_t& pid, int& messages) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int s : stop_signals) sigaddset(&defaults, s);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    int pipe_ends[2] = {-1, -1};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (pipe2(pipe_ends, O_CLOEXEC) == 0) {
        fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_adddup2(&files, pipe_ends[1], STDERR_FILENO);
    }
    const int rc = posix_spawn(&pid, args[0], &files, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (pipe_ends[1] >= 0) close(pipe_ends[1]);
    if (rc != 0 && pipe_ends[0] >= 0) close(pipe_ends[0]);
    messages = rc == 0 ? pipe_ends[0] : -1;
    return rc;
}

}  // namespace

server_outcome run_server(const std::vector<std::string>& argv, const std::string& ready_file,
                          const std::function<void()>& on_ready) {
    server_outcome outcome;
    stop_handlers handlers;

    int messages = -1;
    pid_t pid = -1;
    if (const int rc = spawn(argv, pid, messages); rc != 0) {
        outcome.error = std::strerror(rc);
        return outcome;
    }
    outcome.started = true;
    auto take_messages = [&] {
        char buffer[4096];
        for (ssize_t n; messages >= 0 && (n = read(messages, buffer, sizeof buffer)) > 0;) {
            if (outcome.ready)
                write_all(STDERR_FILENO, buffer, static_cast<std::size_t>(n));
            else if (outcome.messages.size() < 65536)
                outcome.messages.append(buffer, static_cast<std::size_t>(n));
        }
    };

    double stop_sent_at = 0;
    bool killed = false;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        take_messages();
        if (r == pid) {
            outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (r < 0 && errno != EINTR) {
            outcome.exit_status = 1;
            break;
        }
        if (!outcome.ready && access(ready_file.c_str(), F_OK) == 0) {
            outcome.ready = true;
            // What it said while it started goes out now, as it would have.
            write_all(STDERR_FILENO, outcome.messages.data(), outcome.messages.size());
            on_ready();
        }
        if (stop_requested && !outcome.stopped) {
            outcome.stopped = true;
            stop_sent_at = now_seconds();
            kill(pid, SIGTERM);
        }
        if (outcome.stopped && !killed && now_seconds() - stop_sent_at > 10) {
            killed = true;
            kill(pid, SIGKILL);
        }
        timespec pause{0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    take_messages();
    if (messages >= 0) close(messages);
    return outcome;
}

}  // namespace host::platform
