// A block device's identity as a drive-map entry keeps it: worked out from
// sysfs at the first friendly name or open, and again only when the entry's
// path has come to name another device (another device number).
#pragma once

#include <mutex>
#include <string>

#include "block_identity.h"
#include "linux_kernel.h"

namespace win32compat {

class block_identity_cache {
public:
    // The device's sysfs name is found from its device number.
    block_identity_cache() = default;
    // The disk block/<name>, whatever its number.
    explicit block_identity_cache(std::string name) : name_(std::move(name)) {}

    // The identity of the device with this number (not looked at when the
    // cache has a name of its own); empty when sysfs does not list it.
    block_identity get(const linux_kernel& kernel, unsigned major, unsigned minor);

private:
    std::mutex lock_;
    const std::string name_;
    bool known_ = false;
    unsigned major_ = 0, minor_ = 0;
    block_identity identity_;
};

// The identity of the device with this number: from the cache when one is
// given, straight from sysfs otherwise.
block_identity identity_of(const linux_kernel& kernel, unsigned major, unsigned minor,
                           block_identity_cache* identities);

}  // namespace win32compat
