// Windows has no nbdkit: `kalo serve` is not available there.
#include "platform/server_process.h"

namespace host::platform {

bool server_available() { return false; }

std::string find_in_path(const std::string&) { return {}; }

server_outcome run_server(const std::vector<std::string>&, const std::string&, const std::function<void()>&) {
    server_outcome outcome;
    outcome.error = "not available on this platform";
    return outcome;
}

std::string make_private_dir(const std::string&) { return {}; }

void remove_private_dir(const std::string&) {}

void remove_abandoned_server_files() {}

}  // namespace host::platform
