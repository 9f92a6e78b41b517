// Child processes for the tests: programs run to their end with their
// output captured and a deadline, and servers kept running in the
// background for the life of an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kalo_test {

struct run_result {
    int exit_code = -1;  // the exit status, or 128 + signal
    bool timed_out = false;
    std::string out;
    std::string err;
    std::vector<std::string> err_lines() const;
};

// Changes to the environment: a value sets the variable, nullopt removes it.
using environment_changes = std::map<std::string, std::optional<std::string>>;

struct run_options {
    environment_changes env = {};
    // The program is killed (SIGKILL) and the result marked timed out when
    // it runs longer.
    std::chrono::milliseconds deadline{60000};
    // Called every few milliseconds while the program runs, with the time
    // since its start.
    std::function<void(std::chrono::milliseconds)> tick = {};
    // Called with each line the program writes to its descriptor 3; without
    // it the program has no descriptor 3.
    std::function<void(const std::string&)> on_fd3_line = {};
    // The width of the terminal of run_on_terminal.
    unsigned short columns = 100;
};

// Runs argv (argv[0] a path or a name looked up in PATH) with stdin on
// /dev/null and waits for it.
run_result run_program(const std::vector<std::string>& argv, const run_options& options = {});

// Runs argv with stdin, stdout and stderr on a new terminal (30 lines of
// options.columns) and
// returns everything it wrote there (in out); no deadline, no descriptor 3.
run_result run_on_terminal(const std::vector<std::string>& argv, const run_options& options = {});

// Runs a command line through /bin/sh with stdin as the test's; its exit
// status (-1 when it did not exit), and its stdout and stderr together when
// asked for.
int shell(const std::string& command, std::string* output = nullptr);
// The text as one word of a shell command line.
std::string shell_quote(const std::string& text);

// A server in the background, stopped when the object goes (SIGTERM, then
// SIGKILL if it does not end).
class server_process {
public:
    enum class errors { shown, hidden };

    // Starts argv (stdin and stdout on /dev/null; stderr the test's unless
    // hidden) and waits until `ready` exists, a socket or a file it makes
    // (one left over from an earlier server is removed first).
    // Throws std::runtime_error when the server ends first or takes over
    // 20 s.
    server_process(const std::vector<std::string>& argv, std::filesystem::path ready,
                   errors shown = errors::shown);
    ~server_process();
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;

    void kill_now();  // SIGKILL, then reaps it
    void signal(int number);
    // Sends the signal and waits for the server to end: its exit status
    // (128 + signal when a signal ended it), or -1 when it was still running
    // after 30 s and had to be killed. (kalo serve itself gives nbdkit 10 s
    // before it kills it; the wait here outlasts that.)
    int stop(int number);
    // The NBD URI of an export on the Unix socket it was started for.
    std::string uri(const std::string& export_name = "") const;
    const std::filesystem::path& socket() const { return ready_; }

private:
    pid_t pid_ = -1;
    std::filesystem::path ready_;
};

// nbdkit in the foreground on the Unix socket, ending with its parent, with
// args after its options (plugin, filters, parameters).
std::unique_ptr<server_process> start_nbdkit(const std::filesystem::path& socket, const std::vector<std::string>& args,
                                             server_process::errors shown = server_process::errors::shown);

}  // namespace kalo_test
