// The local drive waits for its own completion routine, not merely for the
// first alertable wait that returns WAIT_IO_COMPLETION.
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "bytes.h"
#include "plugin_support.h"
#include "rwb_impl.h"

using namespace win32compat::testing;

using kalo_test::recording_context;

namespace {

int apc_runs = 0;
void WINAPI count_apc(ULONG_PTR) { ++apc_runs; }

// A drive over 64 KiB of random bytes, with no disk interface, so that
// naming opens nothing but the drive itself.
class local_drive_wait : public ::testing::Test {
protected:
    void SetUp() override {
        clear_drives();
        contents = kalo_test::random_bytes(64 * 1024, 11);
        disk = std::make_shared<scripted_device>(contents, 512);
        attach_options unlisted;
        unlisted.has_disk_interface = false;
        attach_drive(0, disk, unlisted);
        drive = new comp::rwb_impl(0, &context);
        ASSERT_EQ(drive->size(), contents.size());
    }
    void TearDown() override {
        if (drive) drive->destroy();
        clear_drives();
    }

    std::vector<BYTE> contents;
    std::shared_ptr<scripted_device> disk;
    recording_context context;
    comp::rwb_impl* drive = nullptr;
};

TEST_F(local_drive_wait, another_asynchronous_call_does_not_end_the_read) {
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
}

// A read of the same drive from an APC that runs during the drive's own
// wait: each read waits for its own request, not for whichever routine of
// the drive ran last, and leaves nothing in flight behind it.
struct nested_read {
    comp::rwb_impl* drive = nullptr;
    std::uint64_t offset = 0;
    std::vector<BYTE> out;
    bool result = false;
    int runs = 0;
};
nested_read nested;

void WINAPI read_from_apc(ULONG_PTR) {
    ++nested.runs;
    nested.result = nested.drive->read_bytes(nested.offset, nested.out.data(), nested.out.size());
}

TEST_F(local_drive_wait, a_read_from_an_apc_during_the_wait_waits_for_its_own_request) {
    struct {
        std::uint32_t outer_waits;  // alertable waits before the outer read completes
        std::uint32_t inner_waits;  // the same for the read the APC makes
        std::size_t outer_length;
        std::size_t inner_length;
    } cases[] = {{1, 1, 4096, 4096}, {1, 1, 4096, 1024}, {1, 2, 2048, 8192}, {2, 1, 512, 512}};
    for (const auto& c : cases) {
        nested = nested_read{drive, 16384, std::vector<BYTE>(c.inner_length, 0xEE)};
        read_reply outer, inner;
        outer.deliver_after_waits = c.outer_waits;
        inner.deliver_after_waits = c.inner_waits;
        disk->queue_read(outer);
        disk->queue_read(inner);
        ASSERT_TRUE(QueueUserAPC(read_from_apc, GetCurrentThread(), 0));
        std::vector<BYTE> out(c.outer_length, 0xEE);
        EXPECT_TRUE(drive->read_bytes(4096, out.data(), out.size())) << c.outer_waits << " " << c.inner_waits;
        EXPECT_EQ(std::memcmp(out.data(), contents.data() + 4096, out.size()), 0);
        EXPECT_EQ(nested.runs, 1);
        EXPECT_TRUE(nested.result) << c.outer_waits << " " << c.inner_waits;
        EXPECT_EQ(std::memcmp(nested.out.data(), contents.data() + 16384, nested.out.size()), 0);
        // Both requests have completed: no routine is left for a later wait.
        ASSERT_NE(SleepEx(0, TRUE), WAIT_IO_COMPLETION) << c.outer_waits << " " << c.inner_waits;
    }
}

}  // namespace
