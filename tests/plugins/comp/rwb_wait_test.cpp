// The local drive waits for its own completion routine, not merely for the
// first alertable wait that returns WAIT_IO_COMPLETION.
#include <windows.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "plugin_support.h"
#include "rwb_impl.h"

using namespace win32compat::testing;

using kalo_test::recording_context;

namespace {

int apc_runs = 0;
void WINAPI count_apc(ULONG_PTR) { ++apc_runs; }

TEST(local_drive_wait, another_asynchronous_call_does_not_end_the_read) {
    clear_drives();
    std::vector<BYTE> contents(64 * 1024);
    std::mt19937 rng(11);
    for (auto& b : contents) b = static_cast<BYTE>(rng());
    auto disk = std::make_shared<scripted_device>(contents, 512);
    attach_options unlisted;
    unlisted.has_disk_interface = false;
    attach_drive(0, disk, unlisted);
    recording_context context;
    auto* drive = new comp::rwb_impl(0, &context);
    ASSERT_EQ(drive->size(), contents.size());

    struct {
        std::uint32_t waits;  // alertable waits before the read completes
        int apcs;             // other calls queued to the thread meanwhile
    } cases[] = {{0, 0}, {1, 1}, {3, 2}, {2, 0}};
    for (const auto& c : cases) {
        apc_runs = 0;
        read_reply slow;
        slow.deliver_after_waits = c.waits;
        disk->queue_read(slow);
        for (int i = 0; i < c.apcs; ++i) ASSERT_TRUE(QueueUserAPC(count_apc, GetCurrentThread(), 0));
        std::vector<BYTE> out(4096, 0xEE);
        ASSERT_TRUE(drive->read_bytes(8192, out.data(), out.size())) << c.waits << " " << c.apcs;
        EXPECT_EQ(std::memcmp(out.data(), contents.data() + 8192, out.size()), 0);
        EXPECT_EQ(apc_runs, c.apcs);
    }
    drive->destroy();
    clear_drives();
}

}  // namespace
