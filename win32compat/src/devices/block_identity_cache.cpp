#include "block_identity_cache.h"

namespace win32compat {

block_identity block_identity_cache::get(const linux_kernel& kernel, unsigned major, unsigned minor) {
    std::lock_guard guard(lock_);
    if (known_ && (!name_.empty() || (major == major_ && minor == minor_))) return identity_;
    std::string name = !name_.empty() ? name_ : kernel.block_name(major, minor);
    identity_ = name.empty() ? block_identity{} : identify_block_device(kernel, name);
    major_ = major;
    minor_ = minor;
    known_ = true;
    return identity_;
}

block_identity identity_of(const linux_kernel& kernel, unsigned major, unsigned minor,
                           block_identity_cache* identities) {
    if (identities) return identities->get(kernel, major, minor);
    std::string name = kernel.block_name(major, minor);
    return name.empty() ? block_identity{} : identify_block_device(kernel, name);
}

}  // namespace win32compat
