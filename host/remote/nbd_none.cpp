// Builds without libnbd: NBD URIs are refused.
#include "remote/remote_backend.h"

#include "base/failure.h"

namespace host {

bool nbd_available() { return false; }

std::unique_ptr<disk_backend> open_nbd_backend(const std::string& uri, std::uint32_t, const backend_options&) {
    throw failure(uri + ": this kalo was built without NBD support", exit_usage);
}

}  // namespace host
