// The mounts of a disk and its partitions, picked out of mount tables in
// /proc/self/mountinfo's format by their device numbers; the transports of
// disks by their sysfs paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files.h"

#include "platform/block_facts.h"

namespace {

using host::platform::block_transport;
using host::platform::device_number;
using host::platform::mount_point;
using host::platform::mounts_of;

// One mountinfo line: ID, parent ID, MAJ:MIN, root, target, mount options,
// optional fields, "-", type, source, super options.
std::string line(int id, const std::string& number, const std::string& target, const std::string& options,
                 const std::string& source, const std::string& super = "rw") {
    return std::to_string(id) + " 1 " + number + " / " + target + " " + options + " shared:1 - ext4 " + source + " " +
           super + "\n";
}

struct expected_mount {
    std::string target, source;
    bool read_write;
};

struct table_case {
    const char* what;
    std::string table;
    std::vector<device_number> devices;
    std::vector<expected_mount> mounts;
};

TEST(mounts_of, picks_the_devices_mounts_in_table_order) {
    const std::string root = line(20, "8:1", "/", "rw,relatime", "/dev/sda1");
    const table_case cases[] = {
        {"a partition mounted read-write", root + line(30, "7:1", "/mnt/a", "rw,relatime", "/dev/loop0p1"),
         {{7, 0}, {7, 1}}, {{"/mnt/a", "/dev/loop0p1", true}}},
        {"the mount's own ro counts, not the super block's rw",
         line(30, "7:2", "/mnt/b", "ro,relatime", "/dev/loop0p2", "rw"), {{7, 0}, {7, 2}},
         {{"/mnt/b", "/dev/loop0p2", false}}},
        {"an escaped blank in the target", line(30, "7:1", "/mnt/with\\040space", "rw", "/dev/loop0p1"),
         {{7, 1}}, {{"/mnt/with space", "/dev/loop0p1", true}}},
        {"the whole disk and two partitions, a bind mount too",
         line(30, "7:0", "/mnt/whole", "ro", "/dev/loop0") + root + line(31, "7:2", "/mnt/two", "rw", "/dev/loop0p2") +
             line(32, "7:2", "/srv/two", "rw", "/dev/loop0p2"),
         {{7, 0}, {7, 2}},
         {{"/mnt/whole", "/dev/loop0", false}, {"/mnt/two", "/dev/loop0p2", true}, {"/srv/two", "/dev/loop0p2", true}}},
        {"another disk's mounts and same minors of another major are not ours",
         root + line(30, "259:1", "/mnt/n", "rw", "/dev/nvme0n1p1"), {{7, 1}, {8, 0}}, {}},
        {"a line the parser cannot read is left out",
         root + "garbage\n" + line(30, "7:1", "/mnt/a", "rw", "/dev/loop0p1"), {{7, 1}},
         {{"/mnt/a", "/dev/loop0p1", true}}},
        {"an empty table", "", {{7, 1}}, {}},
        {"no optional fields", "30 1 7:1 / /mnt/a rw,relatime - ext4 /dev/loop0p1 rw\n", {{7, 1}},
         {{"/mnt/a", "/dev/loop0p1", true}}},
        {"several optional fields, ro after other options",
         "30 1 7:1 / /mnt/a nosuid,ro shared:1 master:2 - ext4 /dev/loop0p1 rw\n", {{7, 1}},
         {{"/mnt/a", "/dev/loop0p1", false}}},
        {"escaped backslash and tab, in the target and the source",
         "30 1 7:1 / /mnt/a\\134b\\011c rw - ext4 /dev/disk\\040one rw\n", {{7, 1}},
         {{"/mnt/a\\b\tc", "/dev/disk one", true}}},
        {"a device number 0:N is no block device", "30 1 0:22 / /tmp rw - tmpfs tmpfs rw\n", {{0, 22}}, {}},
        {"a line cut before the source", "30 1 7:1 / /mnt/a rw - ext4\n", {{7, 1}}, {}},
        {"a line without the separator", "30 1 7:1 / /mnt/a rw shared:1 ext4 /dev/loop0p1 rw\n", {{7, 1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<mount_point> found = mounts_of(c.table, c.devices);
        ASSERT_EQ(found.size(), c.mounts.size());
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].target, c.mounts[i].target);
            EXPECT_EQ(found[i].source, c.mounts[i].source);
            EXPECT_EQ(found[i].read_write, c.mounts[i].read_write);
        }
    }
}

// A sysfs class folder with one SCSI host of each kind: a transport class
// folder, or a driver's name in scsi_host/hostN/proc_name.
TEST(block_transport, as_lsblk_tells_the_transports_apart) {
    kalo_test::temp_dir classes;
    namespace fs = std::filesystem;
    for (const char* host : {"fc_host/host3", "sas_host/host4", "iscsi_host/host5", "spi_host/host7"})
        fs::create_directories(classes / host);
    const std::pair<const char*, const char*> drivers[] = {
        {"host0", "ahci"}, {"host1", "ata_piix"}, {"host2", "virtio_scsi"}, {"host8", "sata_nv"}};
    for (auto [host, driver] : drivers) {
        fs::create_directories(classes / "scsi_host" / host);
        std::ofstream(classes / "scsi_host" / host / "proc_name") << driver << "\n";
    }
    const std::string pci = "/sys/devices/pci0000:00/0000:00:1f.2/";
    const std::pair<std::string, std::string> cases[] = {
        {pci + "ata1/host0/target0:0:0/0:0:0:0/block/sda", "sata"},
        {pci + "ata9/host8/target8:0:0/8:0:0:0/block/sdi", "sata"},
        {pci + "ata3/host1/target1:0:0/1:0:0:0/block/sdb", "ata"},
        {pci + "usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdc", "usb"},
        {pci + "host3/rport-3:0-0/target3:0:0/3:0:0:0/block/sdd", "fc"},
        {pci + "host4/port-4:0/end_device-4:0/target4:0:0/4:0:0:0/block/sde", "sas"},
        {"/sys/devices/platform/host5/session1/target5:0:0/5:0:0:0/block/sdf", "iscsi"},
        {pci + "host7/target7:0:0/7:0:0:0/block/sdg", "spi"},
        {pci + "virtio2/host2/target2:0:0/2:0:0:0/block/sdh", ""},
        {pci + "virtio1/block/vda", "virtio"},
        {pci + "nvme/nvme0/nvme0n1", "nvme"},
        {pci + "mmc_host/mmc0/mmc0:0001/block/mmcblk0", "mmc"},
        {"/sys/devices/virtual/block/loop0", ""},
        {pci + "host9/target9:0:0/9:0:0:0/block/sdj", ""},  // a host nothing describes
    };
    for (const auto& [dir, transport] : cases) EXPECT_EQ(block_transport(dir, classes.path().string()), transport) << dir;
}

}  // namespace
