#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "files.h"

extern char** environ;

namespace fs = std::filesystem;

namespace kalo_test {

namespace {

std::vector<std::string> environment(const environment_changes& changes) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (!changes.count(entry.substr(0, entry.find('=')))) out.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

int status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status_code(status);
}

// Starts argv with stdin on /dev/null, stdout and stderr on the given
// descriptors (the test's own when -1) and fd3 on descriptor 3 (none when
// -1).
pid_t spawn(const std::vector<std::string>& argv, const environment_changes& env, int out_fd, int err_fd,
            int fd3 = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    if (fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    else if (fcntl(3, F_GETFD) >= 0)
        posix_spawn_file_actions_addclose(&actions, 3);
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = environment(env);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(envs);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    return pid;
}

}  // namespace

std::vector<std::string> run_result::err_lines() const {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        lines.push_back(err.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

run_result run_program(const std::vector<std::string>& argv, const run_options& options) {
    int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    const int streams = options.on_fd3_line ? 3 : 2;
    for (int i = 0; i < streams; ++i)
        if (pipe2(pipes[i], O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(argv, options.env, pipes[0][1], pipes[1][1], pipes[2][1]);
    for (int i = 0; i < streams; ++i) close(pipes[i][1]);

    run_result r;
    std::string fd3_text;
    std::string* sinks[3] = {&r.out, &r.err, &fd3_text};
    pollfd fds[3];
    for (int i = 0; i < streams; ++i) fds[i] = {pipes[i][0], POLLIN, 0};
    int open_pipes = streams;
    const auto start = std::chrono::steady_clock::now();
    char buffer[65536];
    while (open_pipes > 0) {
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (elapsed >= options.deadline) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        if (options.tick) options.tick(elapsed);
        if (poll(fds, static_cast<nfds_t>(streams), 5) < 0 && errno != EINTR) break;
        for (int i = 0; i < streams; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
        for (std::size_t nl; options.on_fd3_line && (nl = fd3_text.find('\n')) != std::string::npos;) {
            options.on_fd3_line(fd3_text.substr(0, nl));
            fd3_text.erase(0, nl + 1);
        }
    }
    for (int i = 0; i < streams; ++i)
        if (fds[i].fd >= 0) close(fds[i].fd);
    r.exit_code = reap(pid);
    return r;
}

run_result run_on_terminal(const std::vector<std::string>& argv, const run_options& options) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment(options.env);
    auto arg_p = pointers(args);
    auto env_p = pointers(env);
    int master = -1;
    winsize size{};
    size.ws_col = options.columns;
    size.ws_row = 30;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        execve(arg_p[0], arg_p.data(), env_p.data());
        _exit(127);
    }
    run_result r;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            r.out.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // EIO once the child has closed the terminal
    }
    close(master);
    r.exit_code = reap(pid);
    return r;
}

int shell(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    const int status = pclose(pipe);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

namespace {

// Whether a socket file is there and its server listens on it: a server
// binds (which makes the file) before it listens, and a client that comes
// in between is refused. A listening socket is one of /proc/net/unix with
// the flag __SO_ACCEPTCON (0x10000).
bool ready_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec) return false;
    // A path with a line break spans two lines of the table: the file has
    // to do then, as where there is no table.
    if (status.type() != fs::file_type::socket || path.string().find('\n') != std::string::npos) return true;
    std::FILE* table = std::fopen("/proc/net/unix", "r");
    if (!table) return true;
    char line[4352];
    bool listening = false;
    const std::string wanted = path.string();
    while (!listening && std::fgets(line, sizeof line, table)) {
        // Seven fields, then the path to the end of the line, spaces and all.
        unsigned long flags = 0;
        int path_at = 0;
        if (std::sscanf(line, "%*s %*s %*s %lx %*s %*s %*s %n", &flags, &path_at) < 1 || path_at == 0) continue;
        std::string bound = line + path_at;
        if (!bound.empty() && bound.back() == '\n') bound.pop_back();
        listening = (flags & 0x10000) && bound == wanted;
    }
    std::fclose(table);
    return listening;
}

}  // namespace

server_process::server_process(const std::vector<std::string>& argv, fs::path ready, errors shown)
    : ready_(std::move(ready)) {
    // A socket left by an earlier server that was killed would pass for
    // this one's before it has made its own.
    std::error_code ignored;
    fs::remove(ready_, ignored);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = spawn(argv, {}, null, shown == errors::hidden ? null : -1);
    close(null);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(argv[0] + " ended before it was ready");
        }
        if (ready_file(ready_)) return;
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
            kill_now();
            throw std::runtime_error(argv[0] + " did not get ready");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

server_process::~server_process() {
    if (pid_ <= 0) return;
    // A stopped server must be able to act on the SIGTERM.
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
}

void server_process::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    reap(pid_);
    pid_ = -1;
}

void server_process::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

int server_process::stop(int number) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, number);
    for (int i = 0; i < 3000; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
    return -1;
}

std::string server_process::uri(const std::string& export_name) const {
    return "nbd+unix:///" + export_name + "?socket=" + ready_.string();
}

std::unique_ptr<server_process> start_nbdkit(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                             server_process::errors shown) {
    std::vector<std::string> argv{find_program("nbdkit"), "-f", "--exit-with-parent", "-U", socket.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<server_process>(argv, socket, shown);
}

}  // namespace kalo_test
