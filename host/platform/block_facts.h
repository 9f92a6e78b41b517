// What the system says about a block device, as lsblk shows it: model,
// transport, removable, read-only, rotational, and where the device or its
// partitions are mounted. Linux reads sysfs and the mount table (libmount);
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

// The system's mount table (/proc/self/mountinfo), read once for the facts
// of several devices; empty where there is none.
std::string read_mount_table();

// The facts of the block device at device_node ("/dev/sda"), its mounts
// taken from mount_table (read_mount_table's text); none when it is no
// block device this system can tell about.
std::optional<block_facts> read_block_facts(const std::string& device_node, const std::string& mount_table);

// The transport lsblk names ("sata", "usb", "nvme" ...; empty for none)
// of the disk whose sysfs directory, resolved under /sys/devices, is
// disk_dir; class_dir is sysfs' class folder (/sys/class).
std::string block_transport(const std::string& disk_dir, const std::string& class_dir);

// A device number as the mount table and sysfs give it.
struct device_number {
    unsigned major = 0;
    unsigned minor = 0;
};

// The mounts, in a mount table of /proc/self/mountinfo's format, whose
// device is one of `devices`. Lines the table's library cannot read are
// left out.
std::vector<mount_point> mounts_of(const std::string& mountinfo_text, const std::vector<device_number>& devices);

}  // namespace host::platform
