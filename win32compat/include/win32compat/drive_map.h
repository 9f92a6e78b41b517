// The drive map: which device is \\.\PhysicalDriveN.
//
// KALO_DRIVES holds paths of block devices or disk-image files separated by
// ':'; entry N is \\.\PhysicalDriveN. An entry may end in "@SECTORSIZE"
// (disk.img@4096) to serve an image with that logical sector size. Without
// KALO_DRIVES the map lists the machine's whole-disk block devices. Devices
// are opened read-only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <win32compat/device.h>

namespace win32compat {

// The entry for a drive index, or null when there is none. The map is built
// at first use.
WIN32COMPAT_API std::shared_ptr<device_source> drive_source(std::size_t index);

// Number of entries.
WIN32COMPAT_API std::size_t drive_count();

// Replaces the whole map (tests, or a host that serves its own images).
WIN32COMPAT_API void set_drive_map(std::vector<std::shared_ptr<device_source>> entries);

// Puts one entry at an index, growing the map with empty entries as needed;
// a null entry removes it.
WIN32COMPAT_API void set_drive(std::size_t index, std::shared_ptr<device_source> entry);

// Forgets the map; the next use builds it again from the environment.
WIN32COMPAT_API void reload_drive_map();

// Parses a KALO_DRIVES value into entries (empty items are skipped).
WIN32COMPAT_API std::vector<std::shared_ptr<device_source>> parse_drive_list(const char* value);

// An entry for a disk-image file or block device path.
WIN32COMPAT_API std::shared_ptr<device_source> path_source(std::string path, std::uint32_t sector_size = 0);

// Number of handles that are open at this moment (every kind).
WIN32COMPAT_API std::size_t open_handle_count();

}  // namespace win32compat

namespace win32compat {

// The device path of drive index N's disk interface, as SetupAPI lists it
// and CreateFileW opens it:
//   \\?\kalo#disk#N#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}
WIN32COMPAT_API std::u16string disk_interface_path(std::size_t index);

}  // namespace win32compat
