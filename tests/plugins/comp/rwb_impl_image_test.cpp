// The local drive over disk-image files, as drive-map entries are: the
// bytes it delivers through read_bytes and the cache, and the layer's own
// alignment rules that the drive keeps to.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "files.h"

#include <gtest/gtest.h>

#include "local_drive_fixture.h"

using namespace local_drive_test;
using kalo_test::temp_dir;

namespace {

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

// A sparse image a little above 4 GiB: the bytes above 4 GiB differ from
// those at the same low 32 bits of the offset, so a read that lost the
// offset's high half would deliver the wrong place.
TEST_F(local_drive, reads_above_4_gib_reach_their_own_place) {
    constexpr std::uint64_t four_gib = 0x100000000ull;
    constexpr std::uint64_t region = 64 * 1024;
    temp_dir dir;
    const std::vector<BYTE> low = random_bytes(region, 21);
    const std::vector<BYTE> high = random_bytes(region, 22);
    const auto path = dir / "sparse.img";
    {
        std::ofstream out(path, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(region));
        out.write(reinterpret_cast<const char*>(low.data()), static_cast<std::streamsize>(low.size()));
        out.seekp(static_cast<std::streamoff>(four_gib + region));
        out.write(reinterpret_cast<const char*>(high.data()), static_cast<std::streamsize>(high.size()));
        ASSERT_TRUE(out.good());
    }
    std::filesystem::resize_file(path, four_gib + 4 * region);
    win32compat::set_drive(2, win32compat::path_source(path.string(), 512));
    open(2);
    ASSERT_EQ(drive->size(), four_gib + 4 * region);

    struct {
        std::uint64_t offset;  // from the start of the high region
        std::size_t length;
        std::size_t misalign;
    } cases[] = {{0, 4096, 0}, {512, 1000, 100}, {4096, 2 * 512 + 50, 7}, {0, region, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
        guarded_buffer bytes(c.length, c.misalign);
        ASSERT_TRUE(drive->read_bytes(four_gib + region + c.offset, bytes.data(), c.length));
        EXPECT_TRUE(bytes.holds(high.data() + c.offset));
        guarded_buffer blocks(c.length - c.length % 512, c.misalign);
        ASSERT_TRUE(drive->read_blocks((four_gib + region + c.offset) / 512, blocks.data(), c.length / 512));
        EXPECT_TRUE(blocks.holds(high.data() + c.offset));
    }
    // The low region still reads as itself.
    guarded_buffer first(4096, 0);
    ASSERT_TRUE(drive->read_bytes(region, first.data(), 4096));
    EXPECT_TRUE(first.holds(low.data()));
}

}  // namespace
