// --disk on Linux: the images become entries of win32compat's drive map,
// after the entries that KALO_DRIVES or /sys/block gave, so that
// \\.\PhysicalDriveN of each image is the next free index.
#include "platform/drives.h"

#include <win32compat/drive_map.h>

#include "remote_backend.h"

namespace host {

bool disk_images_available() { return true; }

void add_disk_images(const std::vector<std::string>& images) {
    for (const auto& image : images) {
        std::string path = image;
        std::uint32_t sector_size = split_sector_size(path);
        win32compat::set_drive(win32compat::drive_count(), win32compat::path_source(path, sector_size));
    }
}

}  // namespace host
