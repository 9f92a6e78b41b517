// What file system a volume holds (type, version, label, UUID), found by
// the system's own prober where it has one: libblkid on Linux. The volume
// is reached only through a read callback, so that its bytes come from a
// drive of the plug-in like every other byte kalo reads, and only the
// bytes the prober looks at are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace host::platform {

struct file_system_info {
    std::string type;  // "ext4", "vfat", "ntfs", "exfat", "swap" ...
    std::string version;
    std::string label;
    std::string uuid;
};

// Reads length bytes at offset of the volume into out; offset and length
// are multiples of the volume's sector size. False when they cannot be read.
using volume_reader = std::function<bool(std::uint64_t offset, std::size_t length, std::uint8_t* out)>;

// Whether this build has a prober (false on Windows, where libblkid is not
// built: there the partition's type is all kalo knows).
bool file_system_probe_available();

// The file system on the volume of size bytes, nothing when the prober
// recognises none. error says why the probe could not be made (a read
// failed, no room for the prober's view of the volume); it is empty when
// the probe ran.
std::optional<file_system_info> probe_file_system(std::uint64_t size, std::uint32_t sector_size,
                                                  const volume_reader& read, std::string& error);

}  // namespace host::platform
