#include "disk_path.h"

#include <filesystem>

#include "block_device.h"
#include "image_device.h"
#include "unicode_util.h"

namespace win32compat {

std::shared_ptr<device> open_disk_path(std::shared_ptr<linux_kernel> kernel, const std::string& path,
                                       std::uint32_t sector_size, DWORD& error, block_identity_cache* identities) {
    file_info info;
    if (kernel->stat(path, info) == 0 && info.type == file_info::kind::block)
        return block_device::open(std::move(kernel), path, sector_size, error, identities);
    return image_device::open(std::move(kernel), path, sector_size, error);
}

std::u16string disk_path_friendly_name(linux_kernel& kernel, const std::string& path,
                                       block_identity_cache* identities) {
    file_info info;
    if (kernel.stat(path, info) == 0 && info.type == file_info::kind::block)
        return utf8_to_utf16(identity_of(kernel, info.major, info.minor, identities).friendly_name);
    // Windows names a file-backed virtual disk after its backing file.
    return utf8_to_utf16(std::filesystem::path(path).filename().string());
}

}  // namespace win32compat
