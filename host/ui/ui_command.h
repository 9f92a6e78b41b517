// kalo ui: the drives' tree as a page in the browser, served read-only
// from this process until it is stopped (Ctrl-C).
#pragma once

#include <string>

#include "drives/plugin_host.h"

namespace host {
class remote_publication;
}

namespace host::ui {

struct ui_options {
    unsigned short port = 0;           // 0: one the system picks
    std::string listen = "127.0.0.1";  // an IP address of this machine
    bool json = false;                 // the address as a JSON document
    std::string jobs_dir;              // where jobs may write; empty: the page only reads
};

// Serves the page for session's drives (remote: the service behind them in
// remote mode, or null) and prints its address with the access token.
// Throws host::failure when it cannot listen.
void ui_command(plugin_session& session, remote_publication* remote, const ui_options& options);

}  // namespace host::ui
