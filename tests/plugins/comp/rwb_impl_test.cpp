// The local physical drive against scripted devices (construction paths,
// the exact requests it sends) and against disk-image files (the bytes it
// delivers).
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <open_calls.h>
#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "comp.h"
#include "files.h"
#include "plugin_support.h"
#include "rwb_impl.h"

namespace fs = std::filesystem;
using win32compat::testing::attach_drive;
using win32compat::testing::attach_options;
using win32compat::testing::control_reply;
using win32compat::testing::read_reply;
using win32compat::testing::request;
using win32compat::testing::scripted_device;

using kalo_test::recording_context;
using kalo_test::temp_dir;

namespace {

struct drive_deleter {
    void operator()(comp::rwb_impl* d) const { d->destroy(); }
};
using drive_ptr = std::unique_ptr<comp::rwb_impl, drive_deleter>;

template <typename T>
std::vector<BYTE> bytes_of(const T& value) {
    std::vector<BYTE> out(sizeof value);
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

std::vector<BYTE> geometry(std::int64_t cylinders, DWORD tracks, DWORD sectors, DWORD bytes) {
    DISK_GEOMETRY g;
    std::memset(&g, 0, sizeof g);
    g.Cylinders.QuadPart = cylinders;
    g.MediaType = FixedMedia;
    g.TracksPerCylinder = tracks;
    g.SectorsPerTrack = sectors;
    g.BytesPerSector = bytes;
    return bytes_of(g);
}

std::vector<BYTE> partition(std::int64_t length) {
    PARTITION_INFORMATION p;
    std::memset(&p, 0, sizeof p);
    p.PartitionLength.QuadPart = length;
    p.PartitionType = 0x07;
    return bytes_of(p);
}

std::vector<BYTE> random_bytes(std::size_t n, unsigned seed) {
    std::vector<BYTE> v(n);
    std::mt19937 rng(seed);
    for (auto& b : v) b = static_cast<BYTE>(rng());
    return v;
}

// Memory at a chosen distance from a 4096-aligned address, prefilled with
// 0xEE, so stray writes around the caller's buffer show.
class guarded_buffer {
public:
    guarded_buffer(std::size_t length, std::size_t misalign)
        : storage_(length + misalign + 3 * 4096, 0xEE), length_(length) {
        auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
        std::size_t start = (4096 - base % 4096) % 4096 + 4096 + misalign;
        data_ = storage_.data() + start;
    }
    BYTE* data() { return data_; }
    const BYTE* begin() const { return storage_.data(); }
    const BYTE* end() const { return storage_.data() + storage_.size(); }
    bool contains(const void* p) const {
        auto* b = static_cast<const BYTE*>(p);
        return b >= begin() && b < end();
    }

    // The buffer holds expected[0..length) and nothing around it changed.
    ::testing::AssertionResult holds(const BYTE* expected) const {
        for (std::size_t i = 0; i < length_; ++i) {
            if (data_[i] != expected[i]) return ::testing::AssertionFailure() << "byte " << i << " differs";
        }
        for (const BYTE* p = begin(); p < end(); ++p) {
            if ((p < data_ || p >= data_ + length_) && *p != 0xEE)
                return ::testing::AssertionFailure() << "byte at " << (p - data_) << " outside the buffer written";
        }
        return ::testing::AssertionSuccess();
    }
    bool untouched() const {
        return std::all_of(begin(), end(), [](BYTE b) { return b == 0xEE; });
    }

private:
    std::vector<BYTE> storage_;
    std::size_t length_;
    BYTE* data_;
};

class local_drive : public ::testing::Test {
protected:
    void SetUp() override {
        win32compat::testing::clear_drives();
        win32compat::clear_open_calls();
        handles_before = win32compat::open_handle_count();
    }
    void TearDown() override {
        drive.reset();
        win32compat::testing::clear_drives();
        EXPECT_EQ(win32compat::open_handle_count(), handles_before) << "a handle was left open";
        EXPECT_EQ(comp::context_scope::current(), nullptr);
    }

    std::shared_ptr<scripted_device> attach(std::size_t sectors = 64, std::uint32_t sector = 512,
                                            std::size_t index = 0, attach_options options = {}) {
        auto disk = std::make_shared<scripted_device>(random_bytes(sectors * sector, 7), sector);
        attach_drive(index, disk, options);
        return disk;
    }
    void open(std::uint32_t index = 0) { drive.reset(new comp::rwb_impl(index, &context)); }
    std::size_t extra_handles() const { return win32compat::open_handle_count() - handles_before; }

    // What a closed drive answers.
    void expect_closed() {
        EXPECT_EQ(drive->size(), 0u);
        EXPECT_EQ(drive->sector_size(), 512u);
        EXPECT_EQ(extra_handles(), 0u);
        BYTE out[1024];
        std::uint64_t count = 99;
        EXPECT_FALSE(drive->drive_layout(out, sizeof out, &count));
        EXPECT_FALSE(drive->drive_layout_ex(out, sizeof out, &count));
        EXPECT_EQ(count, 99u);
        EXPECT_FALSE(drive->read_blocks(0, out, 1));
        EXPECT_FALSE(drive->read_bytes(0, out, 512));
        EXPECT_TRUE(drive->read_bytes(0, out, 0));
    }

    recording_context context;
    drive_ptr drive;
    std::size_t handles_before = 0;
};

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

TEST_F(local_drive, the_geometry_product_wraps_in_sixty_four_bits) {
    auto disk = attach();
    disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::failure(ERROR_INVALID_FUNCTION));
    const std::int64_t cylinders = 0x4000000000000003;
    disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply::data(geometry(cylinders, 0xFFFFFFFF, 2, 512)));
    open(0);
    std::uint64_t expected = static_cast<std::uint64_t>(cylinders) * 0xFFFFFFFFull * 2 * 512;
    EXPECT_EQ(drive->size(), expected);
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

// One device request as the drive should send it: offset and length in
// bytes relative to the read, and where it lands: at this distance from the
// caller's buffer, or in scratch memory outside it (-1).
struct shape {
    std::int64_t offset, length, at;
};

struct shape_case {
    const char* what;
    std::uint64_t pad;                 // S - (buffer address mod S), 0 when aligned
    std::uint64_t sectors, extra;      // n = sectors * S + extra
    std::vector<shape> (*expected)(std::int64_t s);
};

class read_shapes : public local_drive, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(read_shapes, sector_aligned_offsets) {
    const std::uint32_t s = GetParam();
    const shape_case cases[] = {
        {"n = 0", 0, 0, 0, [](std::int64_t) { return std::vector<shape>{}; }},
        {"n = 0, misaligned buffer", 100, 0, 0, [](std::int64_t) { return std::vector<shape>{}; }},
        {"aligned buffer, whole sectors", 0, 4, 0, [](std::int64_t s) { return std::vector<shape>{{0, 4 * s, 0}}; }},
        {"aligned buffer, S + 100", 0, 1, 100,
         [](std::int64_t s) { return std::vector<shape>{{0, s, 0}, {s, s, -1}}; }},
        {"aligned buffer, 100 bytes", 0, 0, 100, [](std::int64_t s) { return std::vector<shape>{{0, s, -1}}; }},
        {"pad 100, 3S", 100, 3, 0,
         [](std::int64_t s) { return std::vector<shape>{{0, 2 * s, 100}, {2 * s, s, -1}}; }},
        {"pad 100, S + 50", 100, 1, 50, [](std::int64_t s) { return std::vector<shape>{{0, 2 * s, -1}}; }},
        {"pad 100, 2S + 50", 100, 2, 50,
         [](std::int64_t s) { return std::vector<shape>{{0, s, 100}, {s, 2 * s, -1}}; }},
        {"pad 100, 2S + 150", 100, 2, 150,
         [](std::int64_t s) { return std::vector<shape>{{0, 2 * s, 100}, {2 * s, s, -1}}; }},
        {"pad S - 1, 5S", s - 1, 5, 0,
         [](std::int64_t s) { return std::vector<shape>{{0, 4 * s, s - 1}, {4 * s, s, -1}}; }},
    };
    auto disk = attach(64, s);
    open(0);
    ASSERT_EQ(drive->sector_size(), s);
    for (const shape_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t n = c.sectors * s + c.extra;
        const std::uint64_t offset = 3ull * s;
        guarded_buffer buffer(n, c.pad ? s - c.pad : 0);
        disk->clear_requests();
        ASSERT_TRUE(drive->read_bytes(offset, buffer.data(), n));
        EXPECT_TRUE(buffer.holds(disk->contents().data() + offset));
        auto expected = c.expected(s);
        auto reads = disk->reads();
        ASSERT_EQ(reads.size(), expected.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(reads[i].offset, offset + expected[i].offset);
            EXPECT_EQ(reads[i].length, static_cast<DWORD>(expected[i].length));
            if (expected[i].at >= 0) {
                EXPECT_EQ(reads[i].buffer, buffer.data() + expected[i].at);
            } else {
                EXPECT_FALSE(buffer.contains(reads[i].buffer)) << "not a scratch buffer";
            }
        }
    }
}

// Offsets inside a sector: the bytes are right, and the requests read each
// sector covering the request exactly once.
TEST_P(read_shapes, offsets_inside_a_sector_read_the_covering_sectors_once) {
    const std::uint32_t s = GetParam();
    auto disk = attach(64, s);
    open(0);
    const std::uint64_t heads[] = {1, 100, s / 2, s - 1};
    const std::uint64_t lengths[] = {0, 1, 50, s - 100, s - 1, s, s + 1, 2 * s + 150, 5 * s, 7 * s + 3};
    const std::uint64_t misaligns[] = {0, 1, 100, s - 1};
    for (std::uint64_t head : heads) {
        for (std::uint64_t n : lengths) {
            for (std::uint64_t misalign : misaligns) {
                SCOPED_TRACE(testing::Message() << "head " << head << " n " << n << " misalign " << misalign);
                const std::uint64_t offset = 10ull * s + head;
                guarded_buffer buffer(n, misalign);
                disk->clear_requests();
                ASSERT_TRUE(drive->read_bytes(offset, buffer.data(), n));
                EXPECT_TRUE(buffer.holds(disk->contents().data() + offset));
                std::vector<std::uint64_t> sectors;
                for (const request& r : disk->reads()) {
                    for (std::uint64_t at = r.offset; at < r.offset + r.length; at += s) sectors.push_back(at / s);
                }
                std::sort(sectors.begin(), sectors.end());
                std::vector<std::uint64_t> covering;
                if (n) {
                    for (std::uint64_t k = offset / s; k <= (offset + n - 1) / s; ++k) covering.push_back(k);
                }
                EXPECT_EQ(sectors, covering);
                EXPECT_LE(disk->reads().size(), 3u);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(sector_sizes, read_shapes, ::testing::Values(512u, 4096u));

TEST_F(local_drive, read_failures) {
    const std::uint32_t s = 512;
    struct row {
        const char* what;
        std::uint64_t offset, n;
        std::vector<read_reply> replies;
    } rows[] = {
        {"ends beyond the device", 63 * s, 2 * s, {}},
        {"starts at the end", 64 * s, s, {}},
        {"request refused", 0, 4 * s, {read_reply{ERROR_IO_DEVICE, ERROR_SUCCESS, std::nullopt}}},
        {"short count", 0, 4 * s, {read_reply{std::nullopt, ERROR_SUCCESS, 4 * s - 1}}},
        {"short tail", 0, s + 100, {read_reply{}, read_reply{std::nullopt, ERROR_CRC, 0}}},
        {"failed tail", 0, s + 100, {read_reply{}, read_reply{ERROR_IO_DEVICE, ERROR_SUCCESS, std::nullopt}}},
        {"failed head inside a sector", 100, s, {read_reply{std::nullopt, ERROR_CRC, s / 2}}},
    };
    auto disk = attach(64, s);
    open(0);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const read_reply& reply : r.replies) disk->queue_read(reply);
        guarded_buffer out(r.n, 0);  // sector-aligned, so the request shapes are known
        EXPECT_FALSE(drive->read_bytes(r.offset, out.data(), r.n));
        // The handle stays usable.
        guarded_buffer buffer(s, 0);
        EXPECT_TRUE(drive->read_bytes(s, buffer.data(), s));
        EXPECT_TRUE(buffer.holds(disk->contents().data() + s));
    }
}

TEST_F(local_drive, a_direct_part_above4_gi_b_is_refused_without_a_request) {
    auto disk = attach(64, 512);
    open(0);
    disk->clear_requests();
    guarded_buffer buffer(64 * 512, 0);  // the drive must not write to it at all
    EXPECT_FALSE(drive->read_bytes(0, buffer.data(), 0x100000000ull));
    EXPECT_FALSE(drive->read_bytes(100, buffer.data(), 0x100000000ull + 1024));
    EXPECT_TRUE(disk->requests().empty());
    EXPECT_TRUE(buffer.untouched());
}

// A device that notes the current context whenever it is read.
class context_noting_device : public scripted_device {
public:
    using scripted_device::scripted_device;
    win32compat::io_result read(std::uint64_t offset, void* buffer, DWORD length) override {
        seen.push_back(comp::context_scope::current());
        return scripted_device::read(offset, buffer, length);
    }
    std::vector<plugin_context*> seen;
};

TEST_F(local_drive, reads_run_inside_the_drives_context_scope) {
    auto disk = std::make_shared<context_noting_device>(random_bytes(64 * 512, 3), 512);
    attach_drive(0, disk);
    open(0);
    recording_context outer;
    comp::context_scope scope(&outer);
    guarded_buffer buffer(700, 0);
    EXPECT_TRUE(drive->read_bytes(1000, buffer.data(), 700));
    ASSERT_FALSE(disk->seen.empty());
    for (plugin_context* c : disk->seen) EXPECT_EQ(c, &context);
    EXPECT_EQ(comp::context_scope::current(), &outer);
}

// A drive made from a disk-image file, as KALO_DRIVES entries are.
class image_drive : public local_drive, public ::testing::WithParamInterface<std::uint32_t> {
protected:
    void SetUp() override {
        local_drive::SetUp();
        s = GetParam();
        image = random_bytes(2 * 1024 * 1024 + 5 * s, s);
        win32compat::set_drive(3, win32compat::path_source(dir.write("disk.img", image).string(), s));
        open(3);
    }

    std::uint32_t s = 0;
    temp_dir dir;
    std::vector<BYTE> image;
};

TEST_P(image_drive, reports_size_and_sector_size) {
    EXPECT_EQ(drive->size(), image.size());
    EXPECT_EQ(drive->sector_size(), s);
    EXPECT_EQ(extra_handles(), 1u);
}

TEST_P(image_drive, read_bytes_delivers_the_images_bytes) {
    std::mt19937_64 rng(s);
    const std::uint64_t size = image.size();
    for (int i = 0; i < 400; ++i) {
        std::uint64_t offset = rng() % (size + 1);
        if (i % 4 == 0) offset -= offset % s;
        std::uint64_t limit = i % 10 == 0 ? 1536 * 1024 : i % 2 ? 3 * s : 64 * 1024;
        std::uint64_t n = std::min<std::uint64_t>(rng() % (limit + 1), size - offset);
        std::uint64_t misalign = i % 5 == 0 ? 0 : rng() % s;
        SCOPED_TRACE(testing::Message() << "offset " << offset << " n " << n << " misalign " << misalign);
        guarded_buffer buffer(n, misalign);
        ASSERT_TRUE(drive->read_bytes(offset, buffer.data(), n));
        ASSERT_TRUE(buffer.holds(image.data() + offset));
    }
    // Past the end.
    std::vector<BYTE> out(4 * s);
    EXPECT_FALSE(drive->read_bytes(size - s, out.data(), 2 * s));
    EXPECT_FALSE(drive->read_bytes(size - 1, out.data(), 2));
    EXPECT_TRUE(drive->read_bytes(size - 1, out.data(), 1));
    EXPECT_EQ(out[0], image.back());
}

TEST_P(image_drive, read_blocks_delivers_the_images_bytes_through_the_cache) {
    std::mt19937_64 rng(s + 1);
    const std::uint64_t block_sizes[] = {512, 1024, 4096, 1000};
    for (int i = 0; i < 300; ++i) {
        const std::uint64_t b = block_sizes[(i / 50) % 4];
        drive->set_block_size(b);
        const std::uint64_t blocks = image.size() / b;
        // A small region gives cache hits and partial hits.
        std::uint64_t first = i % 3 ? rng() % 64 : rng() % blocks;
        std::uint64_t limit = i % 10 == 0 ? 2100 * 1024 / b : 12;
        std::uint64_t count = std::min<std::uint64_t>(rng() % (limit + 1), blocks - first);
        SCOPED_TRACE(testing::Message() << "block " << b << " first " << first << " count " << count);
        guarded_buffer buffer(count * b, rng() % 64);
        ASSERT_TRUE(drive->read_blocks(first, buffer.data(), count));
        ASSERT_TRUE(buffer.holds(image.data() + first * b));
    }
    drive->set_block_size(512);
    std::vector<BYTE> out(1024);
    EXPECT_FALSE(drive->read_blocks(image.size() / 512, out.data(), 1));
}

INSTANTIATE_TEST_SUITE_P(sector_sizes, image_drive, ::testing::Values(512u, 4096u));

// The layer refuses what Windows refuses on an unbuffered handle, so a drive
// that misaligned a request would fail these reads instead of passing them.
TEST_F(local_drive, the_layer_refuses_misaligned_reads_that_the_drive_avoids) {
    temp_dir dir;
    const std::uint32_t s = 4096;
    std::vector<BYTE> image = random_bytes(64 * s, 11);
    win32compat::set_drive(1, win32compat::path_source(dir.write("4k.img", image).string(), s));

    HANDLE h = CreateFileA("\\\\.\\PhysicalDrive1", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    guarded_buffer at512(2 * s, 512);  // 512-aligned, not 4096-aligned
    guarded_buffer aligned(2 * s, 0);
    struct attempt {
        const char* what;
        BYTE* buffer;
        std::uint64_t offset;
        DWORD length;
    } attempts[] = {
        {"buffer aligned to 512 only", at512.data(), 0, s},
        {"offset a multiple of 512 only", aligned.data(), 512, s},
        {"length a multiple of 512 only", aligned.data(), 0, 512},
    };
    for (const attempt& a : attempts) {
        SCOPED_TRACE(a.what);
        OVERLAPPED ov;
        std::memset(&ov, 0, sizeof ov);
        ov.Offset = static_cast<DWORD>(a.offset);
        EXPECT_FALSE(ReadFileEx(h, a.buffer, a.length, &ov, comp::read_completed));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    CloseHandle(h);

    open(1);
    ASSERT_EQ(drive->sector_size(), s);
    EXPECT_TRUE(drive->read_bytes(0, at512.data(), 2 * s));
    EXPECT_TRUE(at512.holds(image.data()));
    guarded_buffer middle(1024, 512);
    EXPECT_TRUE(drive->read_bytes(512, middle.data(), 1024));
    EXPECT_TRUE(middle.holds(image.data() + 512));
    EXPECT_TRUE(drive->read_blocks(3, middle.data(), 2)) << "block reads at 512-byte units of a 4K disk";
    EXPECT_TRUE(middle.holds(image.data() + 3 * 512));
}

}  // namespace
