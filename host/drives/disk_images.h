// Image files served as local drives (--disk): they join the platform's
// drive list after the machine's own disks, before the plug-in enumerates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// Each image is a path, optionally ending in "@SECTORSIZE". Throws
// host::failure when the platform cannot serve images or when they would
// take indexes beyond the plug-in's drive_limit.
void add_disk_images(const std::vector<std::string>& images);

// Whether this platform can serve image files as local drives.
bool disk_images_available();

// The most drives the plug-in looks at: indexes 0 to 255.
inline constexpr std::size_t drive_limit = 256;

// One warning for each entry of the platform's drive list that cannot be a
// drive (a missing file, a FIFO, a bad sector size ...), and for each whose
// last bytes make no whole sector.
void warn_unusable_drive_entries();

// The image file or block device behind local drive `index`, or empty
// where there is none or the drives are the system's own (Windows).
std::string local_drive_file(std::uint32_t index);

// The Win32 code the last open of local drive `index` failed with, as the
// system answered it (ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION ...), or 0
// when it opened, was never tried or is no entry.
std::uint32_t local_drive_open_error(std::uint32_t index);

// How many entries the platform's drive list holds, at most drive_limit;
// 0 where the drives are the system's own (Windows).
std::size_t local_drive_count();

// The block device behind local drive `index` ("/dev/sda"), or empty for an
// image file, a drive of no such entry and where the drives are the
// system's own without such paths (Windows).
std::string block_device_path(std::uint32_t index);

// The device node Linux gives a partition of that block device: its
// number appended ("/dev/sda5"), after a "p" when the disk's name ends in
// a digit ("/dev/nvme0n1p5", "/dev/loop0p1").
std::string partition_device_node(const std::string& disk, std::uint32_t linux_number);

}  // namespace host
