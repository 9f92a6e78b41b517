// Running the built kalo and the NBD servers the end-to-end tests talk to.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace hosttest {

namespace fs = std::filesystem;

// A temporary directory, removed with everything in it.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

struct result {
    int exit_code = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
    std::vector<std::string> err_lines() const;
};

struct run_options {
    // Environment changes: a value replaces the variable, nullopt removes
    // it. LANG=C.UTF-8 and no LANGUAGE, LC_*, KALO_DRIVES unless given.
    std::map<std::string, std::optional<std::string>> env;
    // Called with each line the program writes to its descriptor 3.
    std::function<void(const std::string&)> on_fd3_line;
};

// Runs the program with the arguments and waits for it.
result run(const std::vector<std::string>& argv, const run_options& options = {});

// Runs the program with stdin, stdout and stderr on a new terminal; returns
// everything it wrote there.
result run_on_terminal(const std::vector<std::string>& argv, const run_options& options = {});

// The kalo under test, and the sample disks of the build.
std::string kalo();
fs::path samples();

std::vector<std::uint8_t> read_file(const fs::path& path);
std::string sha256_hex(const std::vector<std::uint8_t>& data);

// A server process in the foreground, stopped (SIGTERM) when destroyed.
class server {
public:
    // Starts argv and waits until socket exists. Throws std::runtime_error
    // when the server ends or never makes its socket.
    server(const std::vector<std::string>& argv, fs::path socket);
    ~server();
    server(const server&) = delete;
    server& operator=(const server&) = delete;

    void kill_now();  // SIGKILL, then reaps it
    void signal(int number);
    const fs::path& socket() const { return socket_; }
    std::string uri(const std::string& export_name = "") const;

private:
    pid_t pid_ = -1;
    fs::path socket_;
};

// The path of a program, or empty when this machine lacks it.
std::string find_program(const std::string& name);

}  // namespace hosttest
