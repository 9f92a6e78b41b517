// --disk on Windows: not available. The plug-in opens the machine's own
// \\.\PhysicalDriveN itself and nothing stands between it and the system,
// so image files cannot be slipped in as local drives; --remote serves
// them through the remote disk service instead.
#include "drives/disk_images.h"

#include <string>

#include <windows.h>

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

// No record of the plug-in's opens is kept by the system: the drive is
// opened again as the plug-in opens it, and what Windows answers is the
// reason.
std::uint32_t local_drive_open_error(std::uint32_t index) {
    const std::wstring path = L"\\\\.\\PhysicalDrive" + std::to_wstring(index);
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(handle);
    return 0;
}

std::size_t local_drive_count() { return 0; }

std::string partition_device_node(const std::string&, std::uint32_t) { return {}; }

}  // namespace host
