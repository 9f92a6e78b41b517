// The answers a disk driver gives to the disk and storage control requests,
// from what is known of the disk: its size, sector size, number and bus.
// Devices of every kind (images, block devices, scripted test devices)
// answer the requests they have nothing special to say about through here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <win32compat/device.h>
#include <winioctl.h>

namespace win32compat {

struct disk_facts {
    std::uint64_t size = 0;           // bytes, a whole number of sectors
    std::uint32_t sector_size = 512;  // logical
    DWORD device_number = 0;
    STORAGE_BUS_TYPE bus_type = BusTypeFileBackedVirtual;
    BYTE device_type = 0;             // SCSI peripheral device type (0: direct access)
    std::string vendor;               // STORAGE_DEVICE_DESCRIPTOR strings
    std::string product;
    std::string revision;
    std::string serial;
    bool removable = false;
    // Reads whole sectors for the partition-table reader; may be empty, and
    // then layout requests fail as for a driver that cannot read the disk.
    std::function<bool(std::uint64_t lba, std::uint32_t count, std::uint8_t* out)> read_sectors;
};

// Answers IOCTL_DISK_GET_DRIVE_GEOMETRY(_EX), IOCTL_DISK_GET_PARTITION_INFO,
// IOCTL_DISK_GET_LENGTH_INFO, IOCTL_DISK_GET_DRIVE_LAYOUT(_EX),
// IOCTL_STORAGE_GET_DEVICE_NUMBER and IOCTL_STORAGE_QUERY_PROPERTY; every
// other code fails with ERROR_INVALID_FUNCTION.
WIN32COMPAT_API io_result disk_control(const disk_facts& disk, DWORD code, const void* in, DWORD in_size, void* out,
                                       DWORD out_size);

// A read-sectors callback over the device's own reads, for disk_facts of
// that device: whole sectors inside the disk, delivered in full or not at
// all. The facts must outlive the callback.
WIN32COMPAT_API std::function<bool(std::uint64_t lba, std::uint32_t count, std::uint8_t* out)> sector_reader(
    device& dev, const disk_facts& facts);

// The synthesized geometry: 255 tracks per cylinder, 63 sectors per track.
WIN32COMPAT_API DISK_GEOMETRY disk_geometry(const disk_facts& disk);

}  // namespace win32compat
