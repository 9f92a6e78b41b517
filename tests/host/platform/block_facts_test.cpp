// The mounts of a disk and its partitions, picked out of mount tables in
// /proc/self/mountinfo's format by their device numbers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/block_facts.h"

namespace {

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

}  // namespace
