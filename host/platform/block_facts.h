// What the system says about a block device, as lsblk shows it: model,
// transport, removable, read-only, rotational, and where the device or its
// partitions are mounted. Linux reads sysfs and the mount table;
// elsewhere nothing is known.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host::platform {

struct mount_point {
    std::string target;      // the mounted directory
    std::string source;      // the device node the mount table names ("/dev/sda1")
    bool read_write = false;
};

struct block_facts {
    std::string model;       // empty where the device names none (a loop device)
    std::string transport;   // "sata", "usb", "nvme", "virtio" ...; empty where there is none
    bool removable = false;
    bool read_only = false;
    bool rotational = false;
    // The mounts of the device itself and of its partitions, in the order of
    // the mount table.
    std::vector<mount_point> mounts;
};

// Whether this build reads block devices' facts (Linux only).
bool block_facts_available();

// A device number as the mount table and sysfs give it.
struct device_number {
    unsigned major = 0;
    unsigned minor = 0;
    bool operator==(const device_number&) const = default;
};

// One mount of a block device, with the whole disk that device is a
// partition of (the device itself when it is a whole disk).
struct mounted_device {
    device_number disk;
    mount_point point;
};
using mount_table = std::vector<mounted_device>;

// The system's mounts of block devices (/proc/self/mountinfo), read once
// for the facts of several disks; empty where there is none.
mount_table read_mount_table();

// The facts of the block device at device_node ("/dev/sda"), its mounts
// taken from mounts; none when it is no block device this system can tell
// about.
std::optional<block_facts> read_block_facts(const std::string& device_node, const mount_table& mounts);

// The transport lsblk names ("sata", "usb", "nvme" ...; empty for none)
// of the disk whose sysfs directory, resolved under /sys/devices, is
// disk_dir; class_dir is sysfs' class folder (/sys/class).
std::string block_transport(const std::string& disk_dir, const std::string& class_dir);

// The mounts, in a mount table of /proc/self/mountinfo's format, whose
// device is one of `devices`. Lines that do not read as the format says
// are left out.
std::vector<mount_point> mounts_of(const std::string& mountinfo_text, const std::vector<device_number>& devices);

}  // namespace host::platform
