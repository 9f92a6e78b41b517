#include "support.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace hosttest {

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "kalo-host-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::string> result::err_lines() const {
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

namespace {

std::vector<std::string> environment(const run_options& options) {
    std::map<std::string, std::optional<std::string>> vars;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto it = vars.begin(); it != vars.end();) {
        if (it->first == "LANGUAGE" || it->first.rfind("LC_", 0) == 0 || it->first == "KALO_DRIVES" ||
            it->first == "KALO_LOCALEDIR")
            it = vars.erase(it);
        else
            ++it;
    }
    vars["LANG"] = "C.UTF-8";
    for (const auto& [k, v] : options.env) vars[k] = v;
    std::vector<std::string> env;
    for (const auto& [k, v] : vars)
        if (v) env.push_back(k + "=" + *v);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> p;
    for (auto& s : strings) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

}  // namespace

result run(const std::vector<std::string>& argv, const run_options& options) {
    int out_pipe[2], err_pipe[2], fd3_pipe[2];
    if (pipe(out_pipe) || pipe(err_pipe) || pipe(fd3_pipe)) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment(options);
    auto arg_p = pointers(args);
    auto env_p = pointers(env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Out of the way of 0 to 3 first, then into place.
        int o = fcntl(out_pipe[1], F_DUPFD, 10), e = fcntl(err_pipe[1], F_DUPFD, 10);
        int p = fcntl(fd3_pipe[1], F_DUPFD, 10), null = open("/dev/null", O_RDONLY);
        null = fcntl(null, F_DUPFD, 10);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], fd3_pipe[0], fd3_pipe[1]}) close(fd);
        dup2(null, 0);
        dup2(o, 1);
        dup2(e, 2);
        if (options.on_fd3_line)
            dup2(p, 3);
        else
            close(3);
        for (int fd : {o, e, p, null}) close(fd);
        execve(arg_p[0], arg_p.data(), env_p.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    close(fd3_pipe[1]);
    result r;
    std::string fd3_text;
    struct stream {
        int fd;
        std::string* text;
    } streams[] = {{out_pipe[0], &r.out}, {err_pipe[0], &r.err}, {fd3_pipe[0], &fd3_text}};
    int open_count = 3;
    while (open_count > 0) {
        pollfd fds[3];
        int n = 0;
        for (auto& s : streams)
            if (s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
        if (poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            for (auto& s : streams) {
                if (s.fd != fds[i].fd) continue;
                char buffer[65536];
                ssize_t got = read(s.fd, buffer, sizeof buffer);
                if (got <= 0) {
                    close(s.fd);
                    s.fd = -1;
                    --open_count;
                    continue;
                }
                s.text->append(buffer, static_cast<std::size_t>(got));
                if (s.text == &fd3_text && options.on_fd3_line) {
                    std::size_t nl;
                    while ((nl = fd3_text.find('\n')) != std::string::npos) {
                        options.on_fd3_line(fd3_text.substr(0, nl));
                        fd3_text.erase(0, nl + 1);
                    }
                }
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

result run_on_terminal(const std::vector<std::string>& argv, const run_options& options) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment(options);
    auto arg_p = pointers(args);
    auto env_p = pointers(env);
    int master = -1;
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) {
        execve(arg_p[0], arg_p.data(), env_p.data());
        _exit(127);
    }
    result r;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got > 0) {
            r.out.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        break;  // EIO once the child has closed the terminal
    }
    close(master);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string kalo() { return KALO_BINARY; }
fs::path samples() { return KALO_SAMPLES; }

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string sha256_hex(const std::vector<std::uint8_t>& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < size; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

server::server(const std::vector<std::string>& argv, fs::path socket) : socket_(std::move(socket)) {
    std::vector<std::string> args = argv;
    auto arg_p = pointers(args);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        close(null);
        execvp(arg_p[0], arg_p.data());
        _exit(127);
    }
    // Wait for the socket; the server ending first is a failure.
    for (int i = 0; i < 1000; ++i) {
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(argv[0] + " ended before it made its socket");
        }
        std::error_code ec;
        if (fs::exists(socket_, ec)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
    throw std::runtime_error(argv[0] + " made no socket");
}

server::~server() {
    if (pid_ > 0) {
        ::kill(pid_, SIGCONT);
        ::kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }
}

void server::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = -1;
}

void server::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

std::string server::uri(const std::string& export_name) const {
    return "nbd+unix:///" + export_name + "?socket=" + socket_.string();
}

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (!candidate.empty() && access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return {};
}

}  // namespace hosttest
