// Reads from a block device, and the partition table read through them.
#include <windows.h>
#include <winioctl.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "machine.h"

namespace devtest {
namespace {

class block_reads : public ::testing::Test {
protected:
    machine m;
    const std::vector<BYTE>& data = m.kernel->data("/dev/sdd");
    BYTE* aligned = static_cast<BYTE*>(std::aligned_alloc(4096, 1 << 16));
    ~block_reads() override { std::free(aligned); }
};

TEST_F(block_reads, unbuffered_reads_go_straight_to_the_device) {
    HANDLE h = open_drive(machine::index_of("sdd"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::uint64_t size = data.size();
    struct {
        std::uint64_t offset;
        DWORD length;
        DWORD error;
        DWORD bytes;
    } cases[] = {
        {0, 4096, ERROR_SUCCESS, 4096},
        {512 * 7, 1024, ERROR_SUCCESS, 1024},
        {size - 1024, 4096, ERROR_SUCCESS, 1024},  // short at the end
        {size, 512, ERROR_SECTOR_NOT_FOUND, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_TRUE(read_at(h, c.offset, aligned, c.length)) << GetLastError();
        EXPECT_EQ(done.error, c.error);
        EXPECT_EQ(done.bytes, c.bytes);
        EXPECT_EQ(std::memcmp(aligned, data.data() + std::min<std::uint64_t>(c.offset, size), c.bytes), 0);
    }
    CloseHandle(h);
}

TEST_F(block_reads, buffered_handles_read_any_range_through_an_aligned_buffer) {
    // The kernel double refuses O_DIRECT reads that are not sector-aligned.
    HANDLE h = open_drive(machine::index_of("sdd"), FILE_FLAG_OVERLAPPED);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::uint64_t size = data.size();
    struct {
        std::uint64_t offset;
        DWORD length;
        DWORD bytes;
    } cases[] = {{100, 1000, 1000},
                 {511, 2, 2},
                 {0, static_cast<DWORD>(size + 700), static_cast<DWORD>(size)},
                 {777, static_cast<DWORD>(size), static_cast<DWORD>(size - 777)},
                 {size - 300, 1000, 300}};
    std::vector<BYTE> buffer(size + 1024);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_TRUE(read_at(h, c.offset, buffer.data() + 3, c.length)) << GetLastError();
        EXPECT_EQ(done.error, ERROR_SUCCESS);
        ASSERT_EQ(done.bytes, c.bytes);
        EXPECT_EQ(std::memcmp(buffer.data() + 3, data.data() + c.offset, c.bytes), 0);
    }
    CloseHandle(h);
}

TEST_F(block_reads, the_partition_table_is_read_through_the_device) {
    // An MBR with one Linux partition at LBA 1, 100 sectors.
    std::vector<BYTE>& disk = m.kernel->data("/dev/sdd");
    std::memset(disk.data() + 440, 0, 72);
    const BYTE signature[4] = {0xBE, 0xBA, 0xFE, 0xCA};
    std::memcpy(disk.data() + 440, signature, 4);
    BYTE* slot = disk.data() + 446;
    slot[4] = 0x83;
    const std::uint32_t start = 1, count = 100;
    std::memcpy(slot + 8, &start, 4);
    std::memcpy(slot + 12, &count, 4);
    disk[510] = 0x55;
    disk[511] = 0xAA;

    HANDLE h = open_drive(machine::index_of("sdd"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<BYTE> out(48 + 4 * 144);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.data(),
                                static_cast<DWORD>(out.size()), &returned, nullptr))
        << GetLastError();
    ASSERT_EQ(returned, out.size());
    DRIVE_LAYOUT_INFORMATION_EX layout;
    std::memcpy(&layout, out.data(), 48);
    EXPECT_EQ(layout.PartitionStyle, static_cast<DWORD>(PARTITION_STYLE_MBR));
    EXPECT_EQ(layout.Mbr.Signature, 0xCAFEBABEu);
    PARTITION_INFORMATION_EX first;
    std::memcpy(&first, out.data() + 48, 144);
    EXPECT_EQ(first.StartingOffset.QuadPart, 512);
    EXPECT_EQ(first.PartitionLength.QuadPart, 100 * 512);
    EXPECT_EQ(first.Mbr.PartitionType, 0x83);
    CloseHandle(h);
}

TEST_F(block_reads, an_empty_drive_fails_reads_as_not_ready) {
    HANDLE h = open_drive(machine::index_of("sdi"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(read_at(h, 0, aligned, 512));
    EXPECT_EQ(done.error, ERROR_NOT_READY);
    EXPECT_EQ(done.bytes, 0u);
    CloseHandle(h);
}

}  // namespace
}  // namespace devtest
