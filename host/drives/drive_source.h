// Where the drives come from, set up as every command of kalo and the
// nbdkit plugin behind `kalo serve` see them: the plug-in's log, the --disk
// images in the drive map, the --remote backends behind the remote disk
// service, and the loaded plug-in with its tree session.
#pragma once

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "drives/plugin_host.h"

namespace host {

class remote_publication;

struct source_options {
    std::string plugin;                // the plug-in library; empty: the one built with kalo
    std::string log;                   // append the plug-in's log here; empty: none
    bool verbose = false;              // every line of the plug-in's log on stderr, not one warning a kind
    std::vector<std::string> disks;    // --disk images
    std::vector<std::string> remotes;  // --remote URIs
    int io_timeout = 30;               // seconds
    int connections = 4;               // most NBD connections to one export
};

// Everything a command needs to reach its drives, in the order it is set
// up. Throws host::failure when something cannot be set up; the parts set
// up so far end then, the plug-in's objects before the service they hold.
class drive_source {
public:
    // stop: non-zero once the process was asked to stop (a signal), or null.
    drive_source(const source_options& options, const volatile std::sig_atomic_t* stop);
    ~drive_source();
    drive_source(const drive_source&) = delete;
    drive_source& operator=(const drive_source&) = delete;

    plugin_session& session() { return *session_; }
    remote_publication* publication() { return publication_.get(); }

    // Ends the plug-in's objects, then the service; the number of COM
    // objects of the service still alive afterwards (0 when all went).
    long close();

private:
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> log_file_{nullptr, std::fclose};
    std::unique_ptr<host_context> context_;
    std::unique_ptr<remote_publication> publication_;
    std::unique_ptr<plugin_session> session_;
};

// Drive n of the session, readable, or a failure that says why not.
const drive_entry& readable_drive(plugin_session& session, std::uint32_t n);

}  // namespace host
