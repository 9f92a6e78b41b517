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
};

// Starts argv[0] (a path) with argv, calls on_ready once the file
// ready_file exists, and waits for the program to end. A SIGINT or SIGTERM
// sent to kalo meanwhile is passed on to the program as SIGTERM (SIGKILL
// when it has not ended 10 s later). The program ends with kalo, too.
server_outcome run_server(const std::vector<std::string>& argv, const std::string& ready_file,
                          const std::function<void()>& on_ready);

// A new private folder for the server's files (its pid file), or empty.
std::string make_private_dir();

}  // namespace host::platform
