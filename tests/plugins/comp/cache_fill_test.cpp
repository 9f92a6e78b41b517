// A block read that fills the cache reaches a local drive as one request of
// whole sectors: the cache's storage lies on the sector grid.
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <scripted_device.h>

#include "plugin_support.h"
#include "rwb_impl.h"

using namespace win32compat::testing;

using kalo_test::recording_context;

namespace {

TEST(cache_fill, whole_sectors_go_to_the_device_in_one_request) {
    for (std::uint32_t sector : {512u, 4096u}) {
        clear_drives();
        std::vector<BYTE> contents(4 << 20);
        for (std::size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<BYTE>(i * 7 + i / 4096);
        auto disk = std::make_shared<scripted_device>(contents, sector);
        attach_options unlisted;
        unlisted.has_disk_interface = false;
        attach_drive(0, disk, unlisted);
        recording_context context;
        auto* drive = new comp::rwb_impl(0, &context);
        drive->set_block_size(sector);

        for (std::uint64_t count : {1u, 8u, 256u}) {
            disk->clear_requests();
            std::vector<BYTE> out(count * sector);
            ASSERT_TRUE(drive->read_blocks(3, out.data(), count));
            EXPECT_EQ(std::memcmp(out.data(), contents.data() + 3 * sector, out.size()), 0);
            auto reads = disk->reads();
            ASSERT_EQ(reads.size(), 1u) << sector << " " << count;
            EXPECT_EQ(reads[0].offset, 3u * sector);
            EXPECT_EQ(reads[0].length, count * sector);
            drive->set_block_size(sector);  // the next request starts outside the cached range
            ASSERT_TRUE(drive->read_blocks(300, out.data(), 1));
        }
        drive->destroy();
    }
    clear_drives();
}

}  // namespace
