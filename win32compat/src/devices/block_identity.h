// What Windows' storage drivers would say about a Linux block device, read
// from sysfs: the bus, the descriptor strings, the friendly name, and which
// command paths (SCSI pass-through, ATA commands) its driver offers.
//
// Transports, as util-linux tells them apart: an fc, sas, iscsi or spi host
// class for the SCSI host; a path through USB; a libata host (proc_name
// "ahci..." or "sata..." for SATA, containing "ata" for parallel ATA); by
// the device's name otherwise (nvme, mmcblk, vd for virtio-blk, loop).
//
// Windows' virtio-blk driver (viostor) registers its adapter as a SCSI bus
// and names its disks "Red Hat VirtIO SCSI Disk Device"; virtio-blk disks
// answer the same here. SCSI hosts without a transport class (virtio-scsi,
// most RAID and plain HBAs) are BusTypeScsi.
#pragma once

#include <cstdint>
#include <string>

#include <winioctl.h>

#include "linux_kernel.h"

namespace win32compat {

struct block_identity {
    STORAGE_BUS_TYPE bus_type = BusTypeUnknown;
    BYTE device_type = 0;       // SCSI peripheral device type (0: direct access)
    bool removable = false;
    // STORAGE_DEVICE_DESCRIPTOR strings; empty ones are left out.
    std::string vendor;
    std::string product;
    std::string revision;
    std::string serial;
    std::string friendly_name;  // UTF-8
    bool scsi_commands = false;  // the driver carries SCSI commands (SG_IO)
    bool ata_commands = false;   // the driver carries ATA commands (HDIO_DRIVE_CMD)
    BYTE ide_device_map = 0;     // SMART_GET_VERSION's bIDEDeviceMap for ATA disks
};

// The identity of the whole disk block/<name>.
WIN32COMPAT_API block_identity identify_block_device(const linux_kernel& kernel, const std::string& name);

// The strings of ATA IDENTIFY DEVICE words [first, first + count): two
// characters per word, the first in the high byte; blanks around removed.
WIN32COMPAT_API std::string ata_string(const std::uint16_t* words, unsigned first, unsigned count);

}  // namespace win32compat
