// Running kalo and NBD servers from the fault tests, with a deadline so
// that a program that hangs is stopped and reported instead of hanging the
// test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace faults {

struct run_result {
    int exit_code = -1;  // the exit status, or 128 + signal
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct run_options {
    // Changes to the environment: a value sets the variable, nullopt
    // removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::chrono::milliseconds deadline{60000};
    // Called every few milliseconds while the program runs, with the time
    // since its start.
    std::function<void(std::chrono::milliseconds)> tick;
};

// Runs argv (argv[0] a path or a name looked up in PATH) with stdin on
// /dev/null and waits for it, killing it at the deadline.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

// A server process, killed when destroyed.
class server_process {
public:
    // Starts argv and waits until the file `ready` exists (a socket).
    // Throws std::runtime_error when it ends first or takes over 20 s.
    server_process(const std::vector<std::string>& argv, std::filesystem::path ready);
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    void kill_now();  // SIGKILL, then reaps it

private:
    pid_t pid_ = -1;
};

// The path of a program in PATH, or empty.
std::string find_program(const std::string& name);

// A temporary directory, removed with its contents.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace faults
