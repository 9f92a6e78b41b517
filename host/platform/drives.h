// Image files served as local drives (--disk): they join the platform's
// drive list after the machine's own disks, before the plug-in enumerates.
#pragma once

#include <string>
#include <vector>

namespace host {

// Each image is a path, optionally ending in "@SECTORSIZE". Throws
// host::failure when the platform cannot serve images.
void add_disk_images(const std::vector<std::string>& images);

// Whether this platform can serve image files as local drives.
bool disk_images_available();

}  // namespace host
