// The local physical drive against scripted devices: how it opens, the
// exact requests of its construction, its size and sector size, closing,
// and the layouts it passes through.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "local_drive_fixture.h"

using namespace local_drive_test;

namespace {

TEST_F(local_drive, opens_the_physical_drive_path_for_unbuffered_overlapped_access) {
    for (std::uint32_t index : {0u, 7u, 42u, 255u}) {
        SCOPED_TRACE(index);
        attach(64, 512, index);
        win32compat::clear_open_calls();
        open(index);
        // The drive's own open comes first; naming may open more.
        auto calls = win32compat::open_calls();
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0].path, "\\\\.\\PhysicalDrive" + std::to_string(index));
        EXPECT_EQ(calls[0].access, 0xC0000000u);
        EXPECT_EQ(calls[0].share, 3u);
        EXPECT_EQ(calls[0].disposition, 3u);
        EXPECT_EQ(calls[0].flags, 0x60000000u);
        EXPECT_EQ(extra_handles(), 1u);
        drive.reset();
        EXPECT_EQ(extra_handles(), 0u) << "destroy closes the handle";
    }
}

TEST_F(local_drive, a_drive_that_cannot_be_opened_is_closed) {
    struct row {
        const char* what;
        bool present;
        DWORD open_error;
    } rows[] = {{"no such drive", false, 0}, {"access denied", true, ERROR_ACCESS_DENIED}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::shared_ptr<scripted_device> disk;
        if (r.present) disk = attach(64, 512, 0, attach_options{u"x", true, r.open_error, false});
        open(0);
        EXPECT_STREQ(drive->name(), "");
        expect_closed();
        if (disk) {
            EXPECT_TRUE(disk->requests().empty());
        }
        drive.reset();
        win32compat::testing::clear_drives();
    }
}

TEST_F(local_drive, asks_partition_information_then_geometry_inside_its_context_scope) {
    auto disk = attach(64, 512);
    std::vector<plugin_context*> seen;
    disk->reply(IOCTL_DISK_GET_PARTITION_INFO, [&](const request&) {
        seen.push_back(comp::context_scope::current());
        return control_reply::data(partition(40 * 512));
    });
    disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, [&](const request&) {
        seen.push_back(comp::context_scope::current());
        return control_reply::data(geometry(1000, 255, 63, 512));
    });
    recording_context outer;
    {
        comp::context_scope scope(&outer);
        open(0);
        EXPECT_EQ(comp::context_scope::current(), &outer);
    }
    ASSERT_GE(seen.size(), 2u);
    for (plugin_context* c : seen) EXPECT_EQ(c, &context);
    // Partition information and geometry come first; naming may ask more.
    auto controls = disk->control_requests();
    ASSERT_GE(controls.size(), 2u);
    EXPECT_EQ(controls[0].code, 0x00074004u);
    EXPECT_TRUE(controls[0].input.empty());
    EXPECT_EQ(controls[0].out_capacity, 32u);
    EXPECT_EQ(controls[1].code, 0x00070000u);
    EXPECT_TRUE(controls[1].input.empty());
    EXPECT_EQ(controls[1].out_capacity, 24u);

    EXPECT_EQ(drive->size(), 40u * 512) << "the partition length wins over the geometry";
    EXPECT_EQ(drive->sector_size(), 512u);
    EXPECT_NE(drive->name(), nullptr);
    EXPECT_EQ(drive->block_size(), 512u);
    EXPECT_EQ(extra_handles(), 1u);
}

TEST_F(local_drive, without_usable_partition_information_the_size_is_the_geometry_product) {
    const std::uint64_t product = 1000ull * 16 * 63 * 4096;
    struct row {
        const char* what;
        control_reply reply;
        std::uint64_t size;
    } rows[] = {
        {"the request fails", control_reply::failure(ERROR_INVALID_FUNCTION), product},
        {"24 bytes returned", control_reply{ERROR_SUCCESS, partition(1 << 20), 24}, product},
        {"33 bytes reported", control_reply{ERROR_SUCCESS, partition(1 << 20), 33}, product},
        {"length 0", control_reply::data(partition(0)), product},
        {"negative length", control_reply::data(partition(-4096)), product},
        {"a usable length", control_reply::data(partition(1 << 20)), 1u << 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto disk = attach(64, 4096);
        disk->reply(IOCTL_DISK_GET_PARTITION_INFO, r.reply);
        disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply::data(geometry(1000, 16, 63, 4096)));
        open(0);
        EXPECT_EQ(drive->size(), r.size);
        EXPECT_EQ(drive->sector_size(), 4096u);
        EXPECT_EQ(extra_handles(), 1u);
    }
}

// Every partial product is formed in 64 bits, also one of the three 32-bit
// factors alone; only the whole product wraps.
TEST_F(local_drive, the_geometry_product_is_formed_in_sixty_four_bits) {
    struct row {
        const char* what;
        std::int64_t cylinders;
        DWORD tracks, sectors, bytes;
        std::uint64_t size;
    } rows[] = {
        {"sectors times bytes pass 2^32", 1, 1, 0x200000, 4096, 0x200000000ull},
        {"tracks times sectors pass 2^32", 3, 0x10000, 0x10000, 512, 3ull << 41},
        {"tracks times sectors times bytes pass 2^32", 1, 0x100, 0x10000, 0x200, 1ull << 33},
        {"cylinders above 2^32", 0x100000001ll, 1, 1, 512, 0x100000001ull * 512},
        {"the whole product wraps", 0x4000000000000003ll, 0xFFFFFFFF, 2, 512,
         0x4000000000000003ull * 0xFFFFFFFFull * 2 * 512},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto disk = attach();
        disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::failure(ERROR_INVALID_FUNCTION));
        disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY,
                    control_reply::data(geometry(r.cylinders, r.tracks, r.sectors, r.bytes)));
        open(0);
        EXPECT_EQ(drive->size(), r.size);
        EXPECT_EQ(drive->sector_size(), r.bytes);
    }
}

// The geometry reply's byte count is not looked at: a successful request
// is used as the driver filled the buffer.
TEST_F(local_drive, the_geometry_is_used_whatever_byte_count_it_reports) {
    for (DWORD returned : {0u, 1u, 20u, 23u, 24u, 1000u}) {
        SCOPED_TRACE(returned);
        auto disk = attach(64, 4096);
        disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::failure(ERROR_INVALID_FUNCTION));
        disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY,
                    control_reply{ERROR_SUCCESS, geometry(10, 16, 63, 4096), returned});
        open(0);
        EXPECT_EQ(drive->size(), 10ull * 16 * 63 * 4096);
        EXPECT_EQ(drive->sector_size(), 4096u);
        EXPECT_EQ(extra_handles(), 1u);
    }
}

TEST_F(local_drive, no_geometry_closes_the_drive) {
    struct row {
        const char* what;
        control_reply reply;
    } rows[] = {
        {"the request fails", control_reply::failure(ERROR_NOT_READY)},
        {"0 bytes per sector", control_reply::data(geometry(1000, 255, 63, 0))},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto disk = attach();
        disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::data(partition(32 * 512)));
        disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, r.reply);
        open(0);
        EXPECT_STREQ(drive->name(), "");
        disk->clear_requests();
        expect_closed();
        EXPECT_TRUE(disk->requests().empty());
    }
}

TEST_F(local_drive, too_big_sector_size_raises_and_tears_the_drive_down) {
    for (DWORD bytes : {0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(bytes);
        auto disk = attach();
        disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply::data(geometry(10, 255, 63, bytes)));
        recording_context outer;
        comp::context_scope scope(&outer);
        try {
            open(0);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "too big sector size");
        }
        EXPECT_EQ(comp::context_scope::current(), &outer);
        EXPECT_EQ(extra_handles(), 0u);
        EXPECT_EQ(drive, nullptr);
    }
}

TEST_F(local_drive, the_largest_accepted_sector_size) {
    auto disk = attach();
    disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::failure(ERROR_INVALID_FUNCTION));
    disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply::data(geometry(1, 1, 1, 0x7FFFFFFF)));
    open(0);
    EXPECT_EQ(drive->sector_size(), 0x7FFFFFFFu);
    EXPECT_EQ(drive->size(), 0x7FFFFFFFu);
}

TEST_F(local_drive, a_null_handle_raises_invalid_handle) {
    auto disk = attach(64, 512, 0, attach_options{u"x", true, ERROR_SUCCESS, true});
    try {
        open(0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "invalid handle");
    }
    EXPECT_EQ(extra_handles(), 0u);
    EXPECT_TRUE(disk->requests().empty());
}

TEST_F(local_drive, close_leaves_a_closed_drive_with_its_name_and_block_size) {
    auto disk = attach(64, 4096);
    open(0);
    ASSERT_EQ(drive->size(), 64u * 4096);
    ASSERT_EQ(drive->sector_size(), 4096u);
    drive->set_block_size(1024);
    const std::string name = drive->name();
    drive->close();
    EXPECT_EQ(drive->name(), name);
    EXPECT_EQ(drive->block_size(), 1024u);
    disk->clear_requests();
    expect_closed();
    EXPECT_TRUE(disk->requests().empty());
    drive->close();
    expect_closed();
}

TEST_F(local_drive, layout_queries_pass_the_drivers_answer_through) {
    struct query {
        const char* what;
        DWORD code;
        bool (comp::rwb_impl::*call)(void*, std::uint32_t, std::uint64_t*);
    } queries[] = {
        {"drive_layout", 0x0007400C, &comp::rwb_impl::drive_layout},
        {"drive_layout_ex", 0x00070050, &comp::rwb_impl::drive_layout_ex},
    };
    for (const query& q : queries) {
        SCOPED_TRACE(q.what);
        auto disk = attach();
        open(0);
        std::vector<BYTE> answer = random_bytes(200, q.code);
        disk->reply(q.code, control_reply::data(answer));
        disk->clear_requests();

        std::vector<BYTE> out(300, 0xEE);
        std::uint64_t count = 0;
        EXPECT_TRUE(((*drive).*q.call)(out.data(), 300, &count));
        EXPECT_EQ(count, 200u);
        EXPECT_TRUE(std::equal(answer.begin(), answer.end(), out.begin()));
        EXPECT_EQ(out[200], 0xEE);
        auto controls = disk->control_requests();
        ASSERT_EQ(controls.size(), 1u);
        EXPECT_EQ(controls[0].code, q.code);
        EXPECT_TRUE(controls[0].input.empty());
        EXPECT_EQ(controls[0].out_capacity, 300u);

        // A failure still reports the count the driver gave.
        disk->reply(q.code, control_reply{ERROR_INSUFFICIENT_BUFFER, {}, 48});
        count = 0;
        EXPECT_FALSE(((*drive).*q.call)(out.data(), 40, &count));
        EXPECT_EQ(count, 48u);
    }
}

TEST_F(local_drive, an_open_drive_of_size_zero_refuses_layouts_but_still_reads) {
    auto disk = attach(64, 512);
    disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::failure(ERROR_INVALID_FUNCTION));
    disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply::data(geometry(0, 255, 63, 512)));
    open(0);
    EXPECT_EQ(drive->size(), 0u);
    EXPECT_EQ(extra_handles(), 1u);
    disk->clear_requests();
    BYTE out[512];
    std::uint64_t count = 5;
    EXPECT_FALSE(drive->drive_layout(out, sizeof out, &count));
    EXPECT_FALSE(drive->read_blocks(0, out, 1));
    EXPECT_EQ(count, 5u);
    EXPECT_TRUE(disk->requests().empty());
    guarded_buffer buffer(512, 0);
    EXPECT_TRUE(drive->read_bytes(512, buffer.data(), 512));
    EXPECT_TRUE(buffer.holds(disk->contents().data() + 512));
}

}  // namespace
