// What a local drive says it is, as a disk tool shows it: the storage
// driver's device descriptor, the ATA IDENTIFY DEVICE data and the SCSI
// INQUIRY data that the naming probes read, and the sector sizes. The plug-in
// names its drives with the same probes; kalo info shows all they read.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace comp {

// The storage driver's STORAGE_DEVICE_DESCRIPTOR, its strings cleaned.
struct device_descriptor {
    DWORD bus_type = 0;  // STORAGE_BUS_TYPE as a plain number
    bool removable = false;
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
};

// The fields of IDENTIFY DEVICE data that a disk tool shows.
struct ata_identity {
    std::string model;
    std::string serial;
    std::string firmware;
    std::uint32_t logical_sector_size = 512;
    std::uint32_t physical_sector_size = 512;
    bool smart_supported = false;
    bool smart_enabled = false;
    // Word 217: 0 not reported, 1 a medium that does not rotate (solid
    // state), otherwise the rate in revolutions per minute.
    std::uint16_t rotation_rate = 0;
};

// The standard INQUIRY's identification fields.
struct inquiry_identity {
    std::string vendor;
    std::string product;
    std::string revision;
    BYTE device_type = 0;  // peripheral device type, byte 0 bits 0 to 4
    bool removable = false;  // RMB, byte 1 bit 7
};

struct drive_identity {
    std::optional<device_descriptor> descriptor;  // none: the query failed
    std::optional<ata_identity> ata;              // none: no IDENTIFY DEVICE data
    std::optional<inquiry_identity> inquiry;      // none: no INQUIRY data
    // IOCTL_DISK_GET_DRIVE_GEOMETRY's bytes per sector; 0 when it failed.
    std::uint32_t logical_sector_size = 0;
};

// Asks the drive, through the same probes and in the same order as the
// drive's naming, then for standard INQUIRY data where its bus type takes
// INQUIRY at all, and for its geometry. Writes nothing to the medium and
// never raises but for allocation.
drive_identity read_drive_identity(HANDLE device, BYTE drive_number);

// The text of IDENTIFY DEVICE words [first, first + count): each word's
// high byte first, trailing blanks removed, cut at its first NUL, bytes of
// 80h and above replaced by '_'.
std::string ata_text(std::span<const BYTE, 512> block, std::size_t first, std::size_t count);

// The fields above from one block of IDENTIFY DEVICE data.
ata_identity ata_fields(std::span<const BYTE, 512> block);

// The fields above from standard INQUIRY data (at least 36 bytes; a
// shorter span gives empty texts).
inquiry_identity inquiry_fields(std::span<const BYTE> data);

// Parses a STORAGE_DEVICE_DESCRIPTOR reply of `size` bytes; none when it is
// shorter than the fixed part's first 32 bytes or too old a version.
std::optional<device_descriptor> descriptor_fields(std::span<const BYTE> reply);

// The usual name of a STORAGE_BUS_TYPE ("SATA", "USB", "NVMe"), or
// "unknown (N)" for a number this code does not know.
std::string bus_type_name(DWORD bus);

}  // namespace comp
