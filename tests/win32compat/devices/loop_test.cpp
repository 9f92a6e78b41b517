// Real block devices: a 512-byte and a 4096-byte loop device over
// partitioned images, read through the layer (and the plug-in's local drive
// where it is built), bytes and layouts checked against the images. Needs
// root and loop devices; skips with the reason otherwise.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <devices/sysfs_disks.h>
#include <win32compat/drive_map.h>

#include "layout_check.h"
#include "machine.h"

#include "plugin_support.h"
#include "rwb_impl.h"

namespace devtest {
namespace {

// An attached loop device, detached at the end. The kernel also detaches it
// when this process ends without cleaning up: it holds the device open with
// the autoclear flag set.
class loop_device {
public:
    loop_device(const fs::path& image, std::uint32_t sector_size) {
        std::string command = "losetup -r -f --show ";
        if (sector_size != 512) command += "--sector-size " + std::to_string(sector_size) + " --direct-io=on ";
        std::string output;
        if (shell(command + shell_quote(image.string()), &output) != 0) {
            error_ = "losetup failed: " + output;
            return;
        }
        path_ = output.substr(0, output.find('\n'));
        guard_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        loop_info64 info{};
        if (guard_ < 0 || ::ioctl(guard_, LOOP_GET_STATUS64, &info) != 0) return;
        info.lo_flags |= LO_FLAGS_AUTOCLEAR;
        ::ioctl(guard_, LOOP_SET_STATUS64, &info);
    }
    // Detached while this process still holds it: closed first, the
    // device would be free for another test's losetup before the detach,
    // which would then take that test's device away.
    ~loop_device() {
        if (!path_.empty()) shell("losetup -d " + shell_quote(path_) + " 2>/dev/null");
        if (guard_ >= 0) ::close(guard_);
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }
    std::string name() const { return fs::path(path_).filename().string(); }

private:
    std::string path_;
    std::string error_;
    int guard_ = -1;
};

struct loop_case {
    const image_spec* spec;
    fs::path image;
    std::vector<BYTE> contents;
    std::unique_ptr<loop_device> loop;
};

class loop_devices : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0) {
            skip_ = "loop devices need root (CI runs as root)";
            return;
        }
        if (shell("command -v losetup") != 0) {
            skip_ = "losetup (util-linux) is not installed";
            return;
        }
        dir_ = new temp_dir;
        cases_ = new std::vector<loop_case>;
        for (const image_spec* spec : {&gpt_spec(), &gpt4k_spec()}) {
            loop_case c;
            c.spec = spec;
            c.image = dir_->path() / spec->name;
            std::string why = make_image(c.image, *spec);
            if (!why.empty()) {
                skip_ = why;
                return;
            }
            c.contents = read_file(c.image);
            c.loop = std::make_unique<loop_device>(c.image, spec->sector_size);
            if (!c.loop->error().empty()) {
                skip_ = "this machine cannot attach loop devices: " + c.loop->error();
                cases_->push_back(std::move(c));
                return;
            }
            cases_->push_back(std::move(c));
        }
    }
    static void TearDownTestSuite() {
        delete cases_;  // detaches the loop devices
        cases_ = nullptr;
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        std::string list;
        for (const auto& c : *cases_) list += (list.empty() ? "" : ":") + c.loop->path();
        ::setenv("KALO_DRIVES", list.c_str(), 1);
        win32compat::reload_drive_map();
        ASSERT_EQ(win32compat::drive_count(), cases_->size());
    }
    void TearDown() override {
        ::unsetenv("KALO_DRIVES");
        win32compat::reload_drive_map();
    }

    static temp_dir* dir_;
    static std::vector<loop_case>* cases_;
    static std::string skip_;
};

temp_dir* loop_devices::dir_ = nullptr;
std::vector<loop_case>* loop_devices::cases_ = nullptr;
std::string loop_devices::skip_;

TEST_F(loop_devices, read_through_the_layer_as_the_disks_they_are) {
    BYTE* buffer = static_cast<BYTE*>(std::aligned_alloc(4096, 1 << 20));
    for (DWORD i = 0; i < cases_->size(); ++i) {
        const loop_case& c = (*cases_)[i];
        SCOPED_TRACE(c.loop->path());
        const std::uint32_t s = c.spec->sector_size;
        const std::uint64_t size = c.contents.size();
        HANDLE h = open_drive(i);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

        DWORD returned = 0;
        DISK_GEOMETRY g{};
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
        EXPECT_EQ(g.BytesPerSector, s);
        PARTITION_INFORMATION p{};
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_PARTITION_INFO, nullptr, 0, &p, sizeof p, &returned, nullptr));
        EXPECT_EQ(static_cast<std::uint64_t>(p.PartitionLength.QuadPart), size);

        struct {
            std::uint64_t offset;
            DWORD length;
        } reads[] = {{0, s}, {s, 1 << 20}, {size / 2 - s, 8 * s}, {size - s, s}, {size - 2 * s, 1 << 20}};
        for (const auto& r : reads) {
            SCOPED_TRACE(r.offset);
            ASSERT_TRUE(read_at(h, r.offset, buffer, r.length)) << GetLastError();
            EXPECT_EQ(done.error, ERROR_SUCCESS);
            DWORD expected = static_cast<DWORD>(std::min<std::uint64_t>(r.length, size - r.offset));
            ASSERT_EQ(done.bytes, expected);
            EXPECT_EQ(std::memcmp(buffer, c.contents.data() + r.offset, expected), 0);
        }
        // Unbuffered reads of less than a sector are refused, as on Windows.
        if (s > 512) {
            OVERLAPPED ov{};
            ov.Offset = 512;
            EXPECT_FALSE(ReadFileEx(h, buffer, 512, &ov, on_complete));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        }

        auto oracle = probe_partitions(c.image, s);
        ASSERT_TRUE(oracle);
        check_layout_against(h, *oracle);

        STORAGE_PROPERTY_QUERY q{};
        BYTE d[512] = {};
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, d, sizeof d, &returned, nullptr));
        STORAGE_DEVICE_DESCRIPTOR desc;
        std::memcpy(&desc, d, sizeof desc);
        EXPECT_EQ(desc.BusType, BusTypeFileBackedVirtual);
        EXPECT_EQ(narrow(win32compat::drive_source(i)->friendly_name()), c.spec->name);
        CloseHandle(h);

        // A buffered handle reads any range, 512-byte pieces of a 4K disk included.
        h = open_drive(i, FILE_FLAG_OVERLAPPED);
        ASSERT_TRUE(read_at(h, 512 * 3, buffer + 1, 1000)) << GetLastError();
        EXPECT_EQ(done.bytes, 1000u);
        EXPECT_EQ(std::memcmp(buffer + 1, c.contents.data() + 512 * 3, 1000), 0);
        CloseHandle(h);
    }
    std::free(buffer);
}

TEST_F(loop_devices, attached_loop_devices_are_drives_without_the_drive_list) {
    ::unsetenv("KALO_DRIVES");
    win32compat::reload_drive_map();
    auto listed = win32compat::whole_disks(*win32compat::current_kernel());
    for (const auto& c : *cases_) {
        SCOPED_TRACE(c.loop->path());
        EXPECT_NE(std::find(listed.begin(), listed.end(), c.loop->name()), listed.end());
        std::size_t index = 0;
        while (index < win32compat::drive_count() && win32compat::drive_source(index)->description() != c.loop->path())
            ++index;
        ASSERT_LT(index, win32compat::drive_count());
        HANDLE h = open_drive(static_cast<DWORD>(index));
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        BYTE* buffer = static_cast<BYTE*>(std::aligned_alloc(4096, 4096));
        ASSERT_TRUE(read_at(h, 4096, buffer, 4096));
        EXPECT_EQ(done.bytes, 4096u);
        EXPECT_EQ(std::memcmp(buffer, c.contents.data() + 4096, 4096), 0);
        std::free(buffer);
        CloseHandle(h);
    }
}

TEST_F(loop_devices, the_plugins_local_drive_reads_them) {
    kalo_test::recording_context context;
    for (DWORD i = 0; i < cases_->size(); ++i) {
        const loop_case& c = (*cases_)[i];
        SCOPED_TRACE(c.loop->path());
        auto* drive = new comp::rwb_impl(i, &context);
        EXPECT_EQ(drive->size(), c.contents.size());
        EXPECT_EQ(drive->sector_size(), c.spec->sector_size);
        EXPECT_STREQ(drive->name(), c.spec->name.c_str());
        // Offsets on sector boundaries; buffers and lengths of any shape.
        const std::uint64_t s = c.spec->sector_size;
        struct {
            std::uint64_t offset;
            std::size_t length;
            std::size_t pad;
        } reads[] = {{0, 3 * s, 0}, {s, s + 100, 0}, {2 * s, 3 * s, 100}, {8 * s, 2 * s + 50, 100},
                     {c.contents.size() - 4 * s, 4 * s - 7, 3}};
        for (const auto& r : reads) {
            SCOPED_TRACE(r.offset);
            std::vector<BYTE> out(r.length + r.pad + 8192);
            BYTE* at = out.data() + (4096 - reinterpret_cast<std::uintptr_t>(out.data()) % 4096) % 4096 + r.pad;
            ASSERT_TRUE(drive->read_bytes(r.offset, at, r.length));
            EXPECT_EQ(std::memcmp(at, c.contents.data() + r.offset, r.length), 0);
        }
        std::vector<BYTE> blocks(64 * 512);
        ASSERT_TRUE(drive->read_blocks(16, blocks.data(), 64));
        EXPECT_EQ(std::memcmp(blocks.data(), c.contents.data() + 16 * 512, blocks.size()), 0);
        std::vector<BYTE> layout(48 + 128 * 144);
        std::uint64_t count = 0;
        ASSERT_TRUE(drive->drive_layout_ex(layout.data(), static_cast<std::uint32_t>(layout.size()), &count));
        auto oracle = probe_partitions(c.image, c.spec->sector_size);
        ASSERT_TRUE(oracle);
        EXPECT_EQ(count, 48 + oracle->partitions.size() * 144);
        drive->destroy();
    }
}

}  // namespace
}  // namespace devtest
