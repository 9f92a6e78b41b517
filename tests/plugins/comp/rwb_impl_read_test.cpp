// The local drive's reads against scripted devices: the request shapes
// for aligned and unaligned offsets, failures, and the context scope they
// run in.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "local_drive_fixture.h"

using namespace local_drive_test;

namespace {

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

TEST_F(local_drive, a_direct_part_above_4_gib_is_refused_without_a_request) {
    auto disk = attach(64, 512);
    open(0);
    disk->clear_requests();
    guarded_buffer buffer(64 * 512, 0);  // the drive must not write to it at all
    EXPECT_FALSE(drive->read_bytes(0, buffer.data(), 0x100000000ull));
    EXPECT_FALSE(drive->read_bytes(100, buffer.data(), 0x100000000ull + 1024));
    EXPECT_TRUE(disk->requests().empty());
    EXPECT_TRUE(buffer.untouched());
}

// A direct part up to 4 GiB - 1 goes out as one request of its whole
// length, above 2 GiB as well; above 4 GiB - 1 nothing is sent. The device
// refuses every request, so nothing is written to the (small) buffer.
TEST_F(local_drive, direct_parts_up_to_4_gib_less_one_go_out_whole) {
    constexpr std::uint64_t GiB = 0x40000000;
    struct row {
        const char* what;
        std::uint32_t sector;
        std::uint64_t offset, n;
        std::vector<std::pair<std::uint64_t, DWORD>> requests;  // offset, length
    } rows[] = {
        {"2 GiB", 512, 0, 2 * GiB, {{0, 0x80000000u}}},
        {"3 GiB", 512, 4096, 3 * GiB, {{4096, 0xC0000000u}}},
        {"4 GiB - 512", 512, 0, 4 * GiB - 512, {{0, 0xFFFFFE00u}}},
        {"4 GiB - 1: the direct part is 4 GiB - 512", 512, 0, 4 * GiB - 1, {{0, 0xFFFFFE00u}}},
        {"4 GiB", 512, 0, 4 * GiB, {}},
        {"4 GiB + 512", 512, 0, 4 * GiB + 512, {}},
        {"sector size 1, 4 GiB - 1", 1, 0, 4 * GiB - 1, {{0, 0xFFFFFFFFu}}},
        {"sector size 1, 4 GiB", 1, 0, 4 * GiB, {}},
        // Inside a sector the head sector goes first, unless the rest has
        // a direct part that is too large.
        {"offset inside a sector, 3 GiB", 512, 100, 3 * GiB, {{0, 512}}},
        {"offset inside a sector, a rest of 4 GiB - 1", 512, 100, 4 * GiB + 411, {{0, 512}}},
        // The rest lands 412 bytes into the buffer, so its direct part is
        // shortened by one sector when it would reach the buffer's end.
        {"offset inside a sector, a rest of 4 GiB", 512, 100, 4 * GiB + 412, {{0, 512}}},
        {"offset inside a sector, a rest of 4 GiB + 612", 512, 100, 4 * GiB + 1024, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto disk = attach(64, r.sector);
        disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply::data(geometry(1, 1, 64, r.sector)));
        open(0);
        ASSERT_EQ(drive->sector_size(), r.sector);
        disk->set_read(read_reply{ERROR_IO_DEVICE, ERROR_SUCCESS, std::nullopt});
        disk->clear_requests();
        guarded_buffer buffer(4096, 0);
        EXPECT_FALSE(drive->read_bytes(r.offset, buffer.data(), r.n));
        auto reads = disk->reads();
        ASSERT_EQ(reads.size(), r.requests.size());
        for (std::size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].offset, r.requests[i].first);
            EXPECT_EQ(reads[i].length, r.requests[i].second);
        }
        EXPECT_TRUE(buffer.untouched());
        drive.reset();
    }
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

}  // namespace
