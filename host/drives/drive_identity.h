// What a local drive is: its device node and what the system says of it
// (kalo list's columns, the mounts kalo image warns about), and the
// identity the plug-in's own probes read (kalo info).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drives/plugin_host.h"
#include "platform/block_facts.h"
#include "win32/drive_identity.h"

namespace host {

struct drive_facts {
    std::string device;  // "/dev/sda", on Windows "\\.\PhysicalDrive0"; empty for an image file
    std::string image;   // the image file behind a --disk or KALO_DRIVES drive; empty otherwise
    std::optional<platform::block_facts> system;  // the device's facts, where the system tells them
};

// The facts of local drive `index` (not for remote drives: they have no
// device here), its mounts from mounts (platform::read_mount_table's);
// without system, its device or image file only.
drive_facts local_drive_facts(std::uint32_t index, const platform::mount_table& mounts, bool system = true);

// The facts of every drive of the session, the mount table read once;
// empty facts for remote drives (their indexes are the remote side's).
// Without system, only each drive's device or image file: no sysfs, no
// mount table.
std::vector<drive_facts> all_drive_facts(plugin_session& session, bool remote, bool system = true);

// The mounts of the drive's device or its partitions that are read-write.
std::vector<platform::mount_point> read_write_mounts(const drive_facts& facts);

// Warns, in one line, when local drive `index` has a partition (or is
// itself) mounted read-write: an image of it may catch the file system
// half written.
void warn_if_mounted_read_write(std::uint32_t index);

// The identity the probes read from local drive `index`, opened as the
// plug-in opens it (\\.\PhysicalDriveN). None when it cannot be opened;
// error then says why.
std::optional<comp::drive_identity> probe_drive_identity(std::uint32_t index, std::string& error);

// What a disk tool shows first, from the probes' answers: the IDENTIFY
// DEVICE model, else the INQUIRY's vendor and product, else the
// descriptor's; the serial number and firmware revision likewise.
std::string identity_model(const comp::drive_identity& id);
std::string identity_serial(const comp::drive_identity& id);
std::string identity_firmware(const comp::drive_identity& id);

}  // namespace host
