// The layer's kernel32 functions against disk images and scripted devices.
#include <fcntl.h>

#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <open_calls.h>
#include <scripted_device.h>
#include <win32compat/drive_map.h>

#include "bytes.h"
#include "files.h"

namespace fs = std::filesystem;
using namespace win32compat;
using namespace win32compat::testing;

namespace {

constexpr DWORD rw = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD share_rw = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD unbuffered = FILE_FLAG_NO_BUFFERING | FILE_FLAG_OVERLAPPED;

HANDLE open_drive(int index, DWORD flags = unbuffered, DWORD access = rw) {
    std::string path = "\\\\.\\PhysicalDrive" + std::to_string(index);
    return CreateFileA(path.c_str(), access, share_rw, nullptr, OPEN_EXISTING, flags, nullptr);
}

using kalo_test::random_bytes;

struct aligned_buffer {
    explicit aligned_buffer(std::size_t n, std::size_t align = 4096)
        : p(static_cast<BYTE*>(std::aligned_alloc(align, (n + align - 1) / align * align))) {}
    ~aligned_buffer() { std::free(p); }
    BYTE* p;
};

struct completion_record {
    int calls = 0;
    DWORD error = 0xFFFF;
    DWORD bytes = 0;
    LPOVERLAPPED overlapped = nullptr;
};
thread_local completion_record record;

void WINAPI on_complete(DWORD error, DWORD bytes, LPOVERLAPPED ov) {
    record.calls++;
    record.error = error;
    record.bytes = bytes;
    record.overlapped = ov;
}

using kalo_test::temp_dir;

class kernel32_test : public ::testing::Test {
protected:
    void SetUp() override {
        clear_drives();
        record = {};
    }
    void TearDown() override {
        clear_drives();
        EXPECT_EQ(open_handle_count(), 0u) << "a test left a handle open";
    }
};

TEST_F(kernel32_test, missing_drives_and_bad_paths_fail_as_on_windows) {
    struct {
        const char* path;
        DWORD error;
    } cases[] = {
        {"\\\\.\\PhysicalDrive0", ERROR_FILE_NOT_FOUND},   // empty map
        {"\\\\.\\PhysicalDrive", ERROR_FILE_NOT_FOUND},    // no number
        {"\\\\.\\PhysicalDrive0x", ERROR_FILE_NOT_FOUND},  // trailing junk
        {"C:\\disk.img", ERROR_FILE_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        HANDLE h = CreateFileA(c.path, rw, share_rw, nullptr, OPEN_EXISTING, unbuffered, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.path;
        EXPECT_EQ(GetLastError(), c.error) << c.path;
    }
    EXPECT_EQ(open_handle_count(), 0u);
}

TEST_F(kernel32_test, closed_and_foreign_handles_are_invalid) {
    attach_drive(0, std::make_shared<scripted_device>(std::vector<BYTE>(4096)));
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open_handle_count(), 1u);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(open_handle_count(), 0u);

    DISK_GEOMETRY g;
    DWORD returned = 77;
    for (HANDLE bad : {h, INVALID_HANDLE_VALUE, static_cast<HANDLE>(nullptr)}) {
        SetLastError(0);
        EXPECT_FALSE(CloseHandle(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(0);
        EXPECT_FALSE(DeviceIoControl(bad, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        OVERLAPPED ov{};
        SetLastError(0);
        EXPECT_FALSE(ReadFileEx(bad, &g, 0, &ov, on_complete));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST_F(kernel32_test, unbuffered_reads_refuse_misalignment) {
    attach_drive(0, std::make_shared<scripted_device>(random_bytes(64 * 1024, 1), 4096));
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    aligned_buffer buf(3 * 4096);
    struct {
        std::size_t address_offset;
        DWORD length;
        DWORD offset;
        bool accepted;
    } cases[] = {
        {0, 4096, 0, true},         {0, 8192, 4096, true}, {512, 4096, 0, false},
        {0, 4096 + 512, 0, false},  {0, 4096, 512, false}, {0, 100, 0, false},
    };
    for (const auto& c : cases) {
        OVERLAPPED ov{};
        ov.Offset = c.offset;
        SetLastError(0);
        BOOL ok = ReadFileEx(h, buf.p + c.address_offset, c.length, &ov, on_complete);
        EXPECT_EQ(ok != 0, c.accepted) << c.address_offset << " " << c.length << " " << c.offset;
        if (ok) {
            EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
        } else {
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
            EXPECT_EQ(SleepEx(0, TRUE), 0u) << "a refused read must not queue a completion";
        }
    }
    CloseHandle(h);
}

TEST_F(kernel32_test, read_file_ex_needs_an_overlapped_handle) {
    attach_drive(0, std::make_shared<scripted_device>(std::vector<BYTE>(4096)));
    HANDLE h = open_drive(0, 0);
    aligned_buffer buf(512);
    OVERLAPPED ov{};
    EXPECT_FALSE(ReadFileEx(h, buf.p, 512, &ov, on_complete));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(h);
}

TEST_F(kernel32_test, completion_runs_only_in_an_alertable_wait_of_the_issuing_thread) {
    auto disk = std::make_shared<scripted_device>(random_bytes(8192, 2));
    attach_drive(0, disk);
    HANDLE h = open_drive(0);
    aligned_buffer buf(4096);
    OVERLAPPED ov{};
    ov.Offset = 512;
    ASSERT_TRUE(ReadFileEx(h, buf.p, 1024, &ov, on_complete));
    EXPECT_EQ(record.calls, 0) << "the routine must wait for an alertable wait";
    EXPECT_EQ(SleepEx(0, FALSE), 0u);
    EXPECT_EQ(record.calls, 0);

    DWORD other_thread_result = 1;
    int other_thread_calls = -1;
    std::thread([&] {
        other_thread_result = SleepEx(0, TRUE);
        other_thread_calls = record.calls;
    }).join();
    EXPECT_EQ(other_thread_result, 0u);
    EXPECT_EQ(other_thread_calls, 0);

    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.error, ERROR_SUCCESS);
    EXPECT_EQ(record.bytes, 1024u);
    EXPECT_EQ(record.overlapped, &ov);
    EXPECT_EQ(std::memcmp(buf.p, disk->contents().data() + 512, 1024), 0);
    CloseHandle(h);
}

TEST_F(kernel32_test, a_wait_that_can_never_end_stops_the_process) {
    EXPECT_DEATH(SleepEx(INFINITE, TRUE), "would wait forever");
}

TEST_F(kernel32_test, control_codes_need_the_rights_they_name) {
    attach_drive(0, std::make_shared<scripted_device>(std::vector<BYTE>(4096)));
    HANDLE h = open_drive(0, unbuffered, GENERIC_READ);
    BYTE out[600];
    DWORD returned = 0;
    EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, out, 32, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    DISK_GEOMETRY g;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
    CloseHandle(h);
}

TEST_F(kernel32_test, scripted_device_records_requests_and_plays_replies) {
    auto disk = std::make_shared<scripted_device>(std::vector<BYTE>(1 << 20));
    disk->reply(IOCTL_DISK_GET_PARTITION_INFO, control_reply::failure(ERROR_INVALID_FUNCTION));
    disk->reply_once(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply{ERROR_SUCCESS, {1, 2, 3}, 24});
    attach_drive(3, disk);
    HANDLE h = open_drive(3);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    BYTE out[32] = {};
    DWORD returned = 99;
    BYTE in[2] = {0xAB, 0xCD};
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, in, 2, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    EXPECT_EQ(returned, 0u);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, out, 24, &returned, nullptr));
    EXPECT_EQ(returned, 24u);
    EXPECT_EQ(out[2], 3);
    // Once used up, the default disk answer applies again.
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, out, 24, &returned, nullptr));
    DISK_GEOMETRY g;
    std::memcpy(&g, out, sizeof g);
    EXPECT_EQ(g.BytesPerSector, 512u);
    STORAGE_DEVICE_NUMBER number{};
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned, nullptr));
    EXPECT_EQ(number.DeviceNumber, 3u);

    auto log = disk->control_requests();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].code, IOCTL_DISK_GET_PARTITION_INFO);
    EXPECT_EQ(log[0].input, (std::vector<BYTE>{0xAB, 0xCD}));
    EXPECT_EQ(log[0].out_capacity, 32u);

    // Reads: a refusal, a short completion, then the contents.
    disk->queue_read(read_reply{ERROR_NOT_READY, 0, std::nullopt});
    disk->queue_read(read_reply{std::nullopt, ERROR_CRC, 100});
    aligned_buffer buf(4096);
    OVERLAPPED ov{};
    EXPECT_FALSE(ReadFileEx(h, buf.p, 512, &ov, on_complete));
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);
    EXPECT_TRUE(ReadFileEx(h, buf.p, 512, &ov, on_complete));
    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(record.error, ERROR_CRC);
    EXPECT_EQ(record.bytes, 100u);
    auto reads = disk->reads();
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[1].buffer, buf.p);
    EXPECT_EQ(reads[1].length, 512u);
    CloseHandle(h);
}

// A request's buffers are recorded as the caller prepared them, before the
// reply lands in them; with one buffer for both, the output record shows
// what the caller put there.
TEST_F(kernel32_test, scripted_device_records_both_buffers_as_they_were_at_the_call) {
    auto disk = std::make_shared<scripted_device>(std::vector<BYTE>(4096));
    disk->reply(IOCTL_SCSI_PASS_THROUGH, control_reply::data(std::vector<BYTE>(8, 0x77)));
    disk->reply(IOCTL_DISK_GET_DRIVE_GEOMETRY, control_reply::data({0x55}));
    attach_drive(0, disk);
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    BYTE shared[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, shared, 4, shared, sizeof shared, &returned, nullptr));
    EXPECT_EQ(shared[0], 0x77);
    BYTE out[6] = {9, 9, 0, 0, 9, 9};
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, out, sizeof out, &returned, nullptr));
    EXPECT_EQ(out[0], 0x55);
    // Without an output buffer there is nothing to record, whatever the answer.
    (void)DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, nullptr, 0, &returned, nullptr);

    auto log = disk->control_requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].input, (std::vector<BYTE>{1, 2, 3, 4}));
    EXPECT_EQ(log[0].output, (std::vector<BYTE>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(log[1].input.empty());
    EXPECT_EQ(log[1].output, (std::vector<BYTE>{9, 9, 0, 0, 9, 9}));
    EXPECT_TRUE(log[2].output.empty());
    CloseHandle(h);
}

// Each handle of an attached drive notes its close, by drive index, in the
// order of the closes; the drive map's own hold on a device is no handle.
TEST_F(kernel32_test, handle_closes_are_recorded_by_drive_in_order) {
    for (int i = 0; i < 3; ++i) attach_drive(i, std::make_shared<scripted_device>(std::vector<BYTE>(4096)));
    clear_handle_closes();
    HANDLE zero = open_drive(0), one = open_drive(1), two = open_drive(2), again = open_drive(1);
    ASSERT_NE(again, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(handle_closes().empty());
    CloseHandle(two);
    CloseHandle(zero);
    CloseHandle(again);
    EXPECT_EQ(handle_closes(), (std::vector<std::size_t>{2, 0, 1}));
    EXPECT_FALSE(CloseHandle(zero));
    CloseHandle(one);
    EXPECT_EQ(handle_closes(), (std::vector<std::size_t>{2, 0, 1, 1}));
    clear_drives();
    EXPECT_EQ(handle_closes().size(), 4u);
    clear_handle_closes();
    EXPECT_TRUE(handle_closes().empty());
}

TEST_F(kernel32_test, attach_options_control_how_a_drive_opens) {
    attach_drive(0, std::make_shared<scripted_device>(), attach_options{u"x", true, ERROR_ACCESS_DENIED, false});
    attach_drive(1, std::make_shared<scripted_device>(), attach_options{u"x", true, ERROR_SUCCESS, true});
    EXPECT_EQ(open_drive(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(open_drive(1), nullptr);
    EXPECT_EQ(open_handle_count(), 0u);
    clear_open_calls();
    open_drive(0, 0x60000000u, 0xC0000000u);
    auto calls = open_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "\\\\.\\PhysicalDrive0");
    EXPECT_EQ(calls[0].access, 0xC0000000u);
    EXPECT_EQ(calls[0].share, 3u);
    EXPECT_EQ(calls[0].disposition, OPEN_EXISTING);
    EXPECT_EQ(calls[0].flags, 0x60000000u);
}

// The drive map's entry keeps the code its last open failed with, by either
// path a drive opens under, for a host to say why the drive is missing.
TEST_F(kernel32_test, an_entry_keeps_the_error_of_its_last_open) {
    const DWORD codes[] = {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_NOT_READY, ERROR_FILE_NOT_FOUND};
    for (std::size_t i = 0; i < std::size(codes); ++i)
        attach_drive(i, std::make_shared<scripted_device>(), attach_options{u"x", true, codes[i], false});
    for (std::size_t i = 0; i < std::size(codes); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(drive_source(i)->last_open_error(), static_cast<DWORD>(ERROR_SUCCESS)) << "no open was tried";
        const std::u16string interface_path = disk_interface_path(i);
        const HANDLE h = i % 2 ? CreateFileW(reinterpret_cast<LPCWSTR>(interface_path.c_str()), rw, share_rw, nullptr,
                                             OPEN_EXISTING, 0, nullptr)
                               : open_drive(static_cast<int>(i));
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        SetLastError(ERROR_SUCCESS);  // the entry's record is not the thread's last error
        EXPECT_EQ(drive_source(i)->last_open_error(), codes[i]);
    }
}

class images_test : public kernel32_test {
protected:
    temp_dir dir;
};

// What the system answered: an image that is not there, then is.
TEST_F(images_test, an_open_that_succeeds_clears_the_kept_error) {
    const fs::path path = dir.path() / "later.img";
    set_drive(0, path_source(path.string()));
    EXPECT_EQ(open_drive(0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(drive_source(0)->last_open_error(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    dir.write("later.img", std::vector<std::uint8_t>(4096, 1));
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(drive_source(0)->last_open_error(), static_cast<DWORD>(ERROR_SUCCESS));
    CloseHandle(h);
}

TEST_F(images_test, an_image_answers_as_a_file_backed_disk) {
    // 3 MiB plus a partial sector, which is not part of the disk.
    auto data = random_bytes(3 * 1024 * 1024 + 100, 3);
    auto path = dir.write("a.img", data);
    set_drive(0, path_source(path.string()));
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const std::uint64_t size = 3 * 1024 * 1024;

    DWORD returned = 0;
    PARTITION_INFORMATION p{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p, &returned, nullptr));
    EXPECT_EQ(returned, 32u);
    EXPECT_EQ(static_cast<std::uint64_t>(p.PartitionLength.QuadPart), size);
    DISK_GEOMETRY g{};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
    EXPECT_EQ(g.BytesPerSector, 512u);
    EXPECT_EQ(g.TracksPerCylinder, 255u);
    EXPECT_EQ(g.SectorsPerTrack, 63u);
    EXPECT_EQ(static_cast<std::uint64_t>(g.Cylinders.QuadPart), size / (255 * 63 * 512));
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, 23, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    STORAGE_PROPERTY_QUERY q{};
    BYTE d[256] = {};
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, d, 40, &returned, nullptr));
    STORAGE_DEVICE_DESCRIPTOR desc;
    std::memcpy(&desc, d, sizeof desc);
    EXPECT_GE(desc.Version, 32u);
    EXPECT_EQ(desc.BusType, BusTypeFileBackedVirtual);

    // Reads: inside, reaching past the end (short), at the end (refused).
    aligned_buffer buf(8192);
    struct {
        std::uint64_t offset;
        DWORD length;
        DWORD error;
        DWORD bytes;
    } cases[] = {
        {0, 4096, ERROR_SUCCESS, 4096},
        {size - 4096, 8192, ERROR_SUCCESS, 4096},
        {size, 512, ERROR_SECTOR_NOT_FOUND, 0},
        {123 * 512, 512, ERROR_SUCCESS, 512},
    };
    for (const auto& c : cases) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(c.offset);
        ASSERT_TRUE(ReadFileEx(h, buf.p, c.length, &ov, on_complete));
        ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
        EXPECT_EQ(record.error, c.error) << c.offset;
        EXPECT_EQ(record.bytes, c.bytes) << c.offset;
        if (c.bytes) {
            EXPECT_EQ(std::memcmp(buf.p, data.data() + c.offset, c.bytes), 0) << c.offset;
        }
    }
    CloseHandle(h);
}

TEST_F(images_test, drive_list_gives_indexes_and_sector_sizes) {
    auto a = dir.write("a.img", random_bytes(1 << 20, 4));
    auto b = dir.write("b.img", random_bytes(1 << 20, 5));
    std::string list = a.string() + "::" + b.string() + "@4096:" + (dir.path() / "missing.img").string() + ":" +
                       a.string() + "@1000:" + dir.path().string();
    ::setenv("KALO_DRIVES", list.c_str(), 1);
    reload_drive_map();
    std::size_t count = drive_count();  // the map is built at first use
    ::unsetenv("KALO_DRIVES");
    ASSERT_EQ(count, 5u);
    struct {
        DWORD sector;   // 0: open fails
        DWORD error;
    } expected[] = {{512, 0}, {4096, 0}, {0, ERROR_FILE_NOT_FOUND}, {0, ERROR_INVALID_PARAMETER}, {0, ERROR_FILE_NOT_FOUND}};
    for (int i = 0; i < 5; ++i) {
        HANDLE h = open_drive(i);
        if (!expected[i].sector) {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE) << i;
            EXPECT_EQ(GetLastError(), expected[i].error) << i;
            continue;
        }
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << i;
        DISK_GEOMETRY g{};
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
        EXPECT_EQ(g.BytesPerSector, expected[i].sector) << i;
        CloseHandle(h);
    }
    EXPECT_EQ(open_drive(5), INVALID_HANDLE_VALUE);
}

// Whether one of the process's descriptors of `path` reads unbuffered.
bool opened_direct(const fs::path& path) {
    for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec) != path) continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        for (std::string line; std::getline(info, line);)
            if (line.rfind("flags:", 0) == 0 && (std::stoul(line.substr(6), nullptr, 8) & O_DIRECT)) return true;
    }
    return false;
}

TEST_F(images_test, images_are_read_unbuffered_unless_cached_images_are_asked_for) {
    auto path = fs::canonical(dir.write("c.img", random_bytes(1 << 20, 7)));
    set_drive(0, path_source(path.string()));
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const bool direct = opened_direct(path);
    CloseHandle(h);
    if (!direct) GTEST_SKIP() << "the file system of " << path << " refuses O_DIRECT";

    ::setenv("KALO_CACHED_IMAGES", "1", 1);
    h = open_drive(0);
    ::unsetenv("KALO_CACHED_IMAGES");
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(opened_direct(path));
    // The reads themselves are the same.
    aligned_buffer buf(4096);
    OVERLAPPED ov{};
    ov.Offset = 8192;
    ASSERT_TRUE(ReadFileEx(h, buf.p, 4096, &ov, on_complete));
    ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(record.bytes, 4096u);
    EXPECT_EQ(std::memcmp(buf.p, random_bytes(1 << 20, 7).data() + 8192, 4096), 0);
    CloseHandle(h);
}

TEST_F(images_test, four_k_images_refuse_512_byte_unbuffered_reads) {
    auto path = dir.write("k.img", random_bytes(1 << 20, 6));
    set_drive(0, path_source(path.string(), 4096));
    HANDLE h = open_drive(0);
    aligned_buffer buf(8192);
    OVERLAPPED ov{};
    ov.Offset = 512;
    EXPECT_FALSE(ReadFileEx(h, buf.p, 4096, &ov, on_complete));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadFileEx(h, buf.p + 512, 4096, &ov, on_complete));
    CloseHandle(h);
}

}  // namespace
