// The server of `kalo serve` as a child process on POSIX systems.
#include "platform/server_process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace host::platform {

namespace {

volatile std::sig_atomic_t stop_requested = 0;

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

std::string make_private_dir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kalo-serve-XXXXXX";
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

server_outcome run_server(const std::vector<std::string>& argv, const std::string& ready_file,
                          const std::function<void()>& on_ready) {
    server_outcome outcome;
    stop_handlers handlers;

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The child starts with the stop signals at their defaults and none
    // blocked, whatever kalo's own handlers are.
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
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], nullptr, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) {
        outcome.error = std::strerror(rc);
        return outcome;
    }
    outcome.started = true;

    double stop_sent_at = 0;
    bool killed = false;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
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
    return outcome;
}

}  // namespace host::platform
