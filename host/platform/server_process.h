// Running a server program in the foreground as a child of kalo: started,
// watched until it says it is ready and until it ends, and stopped when
// kalo is asked to stop (SIGINT, SIGTERM). One implementation per platform.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace host::platform {

// Whether this platform can run the server of `kalo serve`.
bool server_available();

// The path of a program found in PATH, or empty.
std::string find_in_path(const std::string& name);

struct server_outcome {
    bool started = false;   // the program could be started at all
    bool ready = false;     // ready_file appeared
    bool stopped = false;   // kalo was asked to stop and stopped it
    int exit_status = 0;    // its exit status, or 128 + the signal that ended it
    std::string error;      // why it could not be started
    std::string messages;   // what it wrote on stderr before it was ready (all of it when it never was)
};

// Starts argv[0] (a path) with argv, calls on_ready once the file
// ready_file exists, and waits for the program to end. What the program
// writes on stderr is kept until it is ready (for kalo to say in its own
// words why it did not start), then passed on to kalo's stderr. A SIGINT or SIGTERM
// sent to kalo meanwhile is passed on to the program as SIGTERM (SIGKILL
// when it has not ended 10 s later). The program ends with kalo, too.
server_outcome run_server(const std::vector<std::string>& argv, const std::string& ready_file,
                          const std::function<void()>& on_ready);

// A new private folder for the server's files (its pid file), or empty. It
// is marked as this process's for as long as the process lives (a file in
// it stays locked), with the server's Unix socket (or empty), so that a
// later kalo can tell it from one whose kalo was killed.
std::string make_private_dir(const std::string& socket);

// Removes the private folder and what is in it, once the server ended.
void remove_private_dir(const std::string& dir);

// Removes what a kalo serve that was killed left: its private folder, and
// its Unix socket when nothing listens on it any more. Only folders of this
// user that such a kalo made and nobody holds are touched.
void remove_abandoned_server_files();

}  // namespace host::platform
