// A disk held in memory, served through win32compat's drive map: reads
// through it cost what the plug-in and the layer add, and no device time.
#pragma once

#include <cstdint>
#include <memory>

#include <win32compat/device.h>

namespace bench {

// A drive-map entry for a disk of size bytes (a multiple of 512) whose byte
// at offset i is a function of i, so that reads can be checked.
std::shared_ptr<win32compat::device_source> memory_disk(std::uint64_t size);

// The byte that memory_disk holds at an offset.
inline std::uint8_t memory_disk_byte(std::uint64_t offset) {
    return static_cast<std::uint8_t>((offset >> 9) * 7 + (offset & 511));
}

}  // namespace bench
