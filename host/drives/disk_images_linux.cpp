// --disk on Linux: the images become entries of win32compat's drive map,
// after the entries that KALO_DRIVES or /sys/block gave, so that
// \\.\PhysicalDriveN of each image is the next free index.
#include "drives/disk_images.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <win32compat/drive_map.h>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "remote/remote_backend.h"

namespace host {

bool disk_images_available() { return true; }

void add_disk_images(const std::vector<std::string>& images) {
    const std::size_t first = win32compat::drive_count();
    if (first + images.size() > drive_limit)
        throw failure(trf("--disk %1%: the drive map already holds %2% entries and the plug-in reads at most %3% "
                          "drives (0 to %4%)",
                          images[drive_limit > first ? drive_limit - first : 0], first, drive_limit, drive_limit - 1),
                      exit_usage);
    for (const auto& image : images) {
        std::string path = image;
        std::uint32_t sector_size = split_sector_size(path);
        win32compat::set_drive(win32compat::drive_count(), win32compat::path_source(path, sector_size));
    }
}

void warn_unusable_drive_entries() {
    const char* value = std::getenv("KALO_DRIVES");
    if (!value) return;
    // The entries as the layer reads them: separated by ':', each with an
    // optional "@SECTORSIZE".
    const std::string list = value;
    std::size_t index = 0;
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        const std::size_t n = index++;
        if (n >= drive_limit) {
            warn(trf("KALO_DRIVES entry %1% (%2%): the plug-in reads drives 0 to %3% only", n, entry,
                     drive_limit - 1));
            continue;
        }
        std::string path = entry;
        try {
            const std::uint32_t sector_size = split_sector_size(path);
            if (std::uint64_t trailing = check_disk_file(path, sector_size, exit_usage))
                warn(trf("KALO_DRIVES entry %1%: %2%", n, trailing_bytes_warning(path, trailing, sector_size)));
        } catch (const failure& f) {
            warn(trf("KALO_DRIVES entry %1% is not usable: %2%", n, f.what()));
        }
    }
}

std::string local_drive_file(std::uint32_t index) {
    const auto source = win32compat::drive_source(index);
    return source ? source->description() : std::string();
}

std::uint32_t local_drive_open_error(std::uint32_t index) {
    const auto source = win32compat::drive_source(index);
    return source ? source->last_open_error() : 0;
}

std::size_t local_drive_count() { return std::min(win32compat::drive_count(), drive_limit); }

std::string block_device_path(std::uint32_t index) {
    const std::string path = local_drive_file(index);
    std::error_code ec;
    return std::filesystem::is_block_file(path, ec) ? path : std::string();
}

std::string partition_device_node(const std::string& disk, std::uint32_t linux_number) {
    if (disk.empty() || linux_number == 0) return {};
    const bool digit = std::isdigit(static_cast<unsigned char>(disk.back())) != 0;
    return disk + (digit ? "p" : "") + std::to_string(linux_number);
}

}  // namespace host
