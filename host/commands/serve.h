// kalo serve: drive N exported read-only over NBD, with nbdkit as the
// server and the nbdkit plugin of host/serve/ reading the drive through the
// same plug-in and drive source as every other command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/output.h"
#include "commands/commands.h"
#include "drives/drive_source.h"

namespace host {

// The longest export name NBD clients may send.
inline constexpr std::size_t export_name_limit = 4096;

struct serve_options {
    std::string socket;  // empty: serve on the TCP port
    int port = 0;
    std::string listen;  // the address the port is on; empty: localhost
    std::string export_name;
    std::string tls_psk;
    std::string tls_certificates;
    std::optional<std::string> partition;  // export only this partition of the drive
};

// What serve found out with the drive source open, to run once it is
// closed again: nbdkit opens the drives itself.
struct serve_plan {
    std::vector<std::string> argv;  // nbdkit's command line
    std::string private_dir;        // holds the pid file nbdkit writes once it serves
    std::string pid_file;
    std::string socket;             // the Unix socket nbdkit creates, or empty
    std::string uri;                // where clients find the export
    json info;                      // the --json document
    std::string ready_line;         // the text line for the user
    std::string log;                // --log FILE, which also keeps nbdkit's lines when it does not start
    std::string warning;            // for the user before serving, or empty
};

// Whether text can name the address to listen on: an IPv4 or IPv6 address
// (brackets allowed) or a host name.
bool valid_listen_address(const std::string& text);
// Whether the address to listen on is the machine's loopback address, which
// only the machine itself reaches.
bool loopback_address(const std::string& text);

// Checks drive n and the paths, and forms nbdkit's command line.
serve_plan plan_serve(environment& env, std::uint32_t n, const serve_options& options, const source_options& source);
// Runs nbdkit in the foreground until a stop signal; removes its socket.
// Throws host::failure when it cannot start or ends by itself.
void run_serve(const serve_plan& plan, bool json);

}  // namespace host
