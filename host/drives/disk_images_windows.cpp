// --disk on Windows: not available. The plug-in opens the machine's own
// \\.\PhysicalDriveN itself and nothing stands between it and the system,
// so image files cannot be slipped in as local drives; --remote serves
// them through the remote disk service instead.
#include "drives/disk_images.h"

#include "base/failure.h"
#include "base/i18n.h"

namespace host {

bool disk_images_available() { return false; }

void add_disk_images(const std::vector<std::string>& images) {
    if (images.empty()) return;
    throw failure(tr("--disk is not available on Windows: give image files to --remote instead"), exit_usage);
}

// Windows has no drive list of kalo's to check: the drives are the system's.
void warn_unusable_drive_entries() {}

// The system's own drives have no paths of that kind here.
std::string local_drive_file(std::uint32_t) { return {}; }

std::string block_device_path(std::uint32_t) { return {}; }

std::string partition_device_node(const std::string&, std::uint32_t) { return {}; }

}  // namespace host
