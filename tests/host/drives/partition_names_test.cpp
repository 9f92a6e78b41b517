// Linux's names of partitions: the number in "p5", and the device node of
// a partition of a block device, as the kernel names them.
#include <gtest/gtest.h>

#include "drives/disk_images.h"
#include "drives/partition_names.h"

namespace host {
namespace {

struct number_case {
    const char* name;
    std::uint32_t number;
};

TEST(linux_number, reads_the_number_of_a_linux_name) {
    for (const number_case c : {number_case{"p1", 1}, number_case{"p5", 5}, number_case{"p128", 128},
                                number_case{"", 0}, number_case{"p", 0}, number_case{"5", 0}, number_case{"px", 0},
                                number_case{"p5x", 0}, number_case{"p12345678901", 0}})
        EXPECT_EQ(linux_number(c.name), c.number) << c.name;
}

struct node_case {
    const char* disk;
    std::uint32_t number;
    const char* node;
};

TEST(partition_device_node, appends_the_number_after_a_p_where_the_disk_ends_in_a_digit) {
    for (const node_case c : {node_case{"/dev/sda", 5, "/dev/sda5"}, node_case{"/dev/vdb", 1, "/dev/vdb1"},
                              node_case{"/dev/nvme0n1", 5, "/dev/nvme0n1p5"}, node_case{"/dev/loop0", 1, "/dev/loop0p1"},
                              node_case{"/dev/mmcblk0", 2, "/dev/mmcblk0p2"}, node_case{"", 5, ""},
                              node_case{"/dev/sda", 0, ""}})
        EXPECT_EQ(partition_device_node(c.disk, c.number), c.node) << c.disk << " " << c.number;
}

}  // namespace
}  // namespace host
