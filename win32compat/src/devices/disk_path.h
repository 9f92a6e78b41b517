// The disk at a path of KALO_DRIVES: a block device, or else an image file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <win32compat/device.h>

#include "block_identity_cache.h"
#include "linux_kernel.h"

namespace win32compat {

// Opens the disk at the path. A block device's identity comes from the
// cache when one is given.
std::shared_ptr<device> open_disk_path(std::shared_ptr<linux_kernel> kernel, const std::string& path,
                                       std::uint32_t sector_size, DWORD& error,
                                       block_identity_cache* identities = nullptr);

// Its friendly name, found without opening it.
std::u16string disk_path_friendly_name(linux_kernel& kernel, const std::string& path,
                                       block_identity_cache* identities = nullptr);

}  // namespace win32compat
