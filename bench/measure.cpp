// kalo_measure: runs a program and reports its wall time and peak memory.
//
//   kalo_measure [-n RUNS] [-o OUT] [-e ERR] -- PROGRAM [ARGS...]
//
// Runs PROGRAM RUNS times (default 1), one after the other, with its
// standard output going to OUT and its standard error to ERR (both
// /dev/null unless given; appended to). For each run it prints one line:
//   SECONDS MAX_RSS_KIB EXIT_STATUS
// where SECONDS is the time from just before the fork to just after the
// child was reaped, and MAX_RSS_KIB the child's peak resident set. A child
// ended by a signal reports 128 + the signal's number. Exits 0 when every
// run exited 0, 1 otherwise, 2 on bad usage.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

double now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int usage() {
    std::fprintf(stderr, "usage: kalo_measure [-n RUNS] [-o OUT] [-e ERR] -- PROGRAM [ARGS...]\n");
    return 2;
}

int open_for_append(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

}  // namespace

int main(int argc, char** argv) {
    long runs = 1;
    std::string out = "/dev/null", err = "/dev/null";
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return usage();
        if (arg == "-n") {
            char* end = nullptr;
            runs = std::strtol(argv[++i], &end, 10);
            if (*end || runs < 1) return usage();
        } else if (arg == "-o") {
            out = argv[++i];
        } else if (arg == "-e") {
            err = argv[++i];
        } else {
            return usage();
        }
    }
    if (i >= argc) return usage();
    char** program = argv + i;

    int out_fd = open_for_append(out);
    int err_fd = open_for_append(err);
    if (out_fd < 0 || err_fd < 0) {
        std::fprintf(stderr, "kalo_measure: cannot open %s: %s\n", out_fd < 0 ? out.c_str() : err.c_str(),
                     std::strerror(errno));
        return 2;
    }

    bool all_ok = true;
    for (long run = 0; run < runs; ++run) {
        std::fflush(stdout);
        const double start = now();
        const pid_t child = fork();
        if (child < 0) {
            std::fprintf(stderr, "kalo_measure: fork: %s\n", std::strerror(errno));
            return 1;
        }
        if (child == 0) {
            if (dup2(out_fd, STDOUT_FILENO) < 0 || dup2(err_fd, STDERR_FILENO) < 0) _exit(127);
            execvp(program[0], program);
            std::fprintf(stderr, "kalo_measure: %s: %s\n", program[0], std::strerror(errno));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        while (wait4(child, &status, 0, &usage) < 0) {
            if (errno != EINTR) {
                std::fprintf(stderr, "kalo_measure: wait4: %s\n", std::strerror(errno));
                return 1;
            }
        }
        const double seconds = now() - start;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code != 0) all_ok = false;
        std::printf("%.6f %ld %d\n", seconds, usage.ru_maxrss, code);
    }
    return all_ok ? 0 : 1;
}
