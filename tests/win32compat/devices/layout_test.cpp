// Disk images partitioned by sfdisk, listed in KALO_DRIVES: layouts through
// DeviceIoControl checked against libblkid, and what an image says it is.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <win32compat/drive_map.h>

#include "layout_check.h"
#include "machine.h"

namespace devtest {
namespace {

class image_layouts : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new temp_dir;
        for (const image_spec* spec : {&gpt_spec(), &mbr_spec(), &gpt4k_spec()}) {
            std::string why = make_image(dir_->path() / spec->name, *spec);
            if (!why.empty()) {
                skip_ = why;
                return;
            }
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
        // The drive list as a user writes it: gpt.img:mbr.img, and a 4K image.
        std::string list = path(gpt_spec()) + ":" + path(mbr_spec()) + ":" + path(gpt4k_spec()) + "@4096";
        ::setenv("KALO_DRIVES", list.c_str(), 1);
        win32compat::reload_drive_map();
        count_ = win32compat::drive_count();
    }
    void TearDown() override {
        ::unsetenv("KALO_DRIVES");
        win32compat::reload_drive_map();
    }

    static std::string path(const image_spec& spec) { return (dir_->path() / spec.name).string(); }

    static temp_dir* dir_;
    static std::string skip_;
    std::size_t count_ = 0;
};

temp_dir* image_layouts::dir_ = nullptr;
std::string image_layouts::skip_;

TEST_F(image_layouts, layouts_match_libblkid) {
    ASSERT_EQ(count_, 3u);
    const image_spec* specs[] = {&gpt_spec(), &mbr_spec(), &gpt4k_spec()};
    for (DWORD i = 0; i < 3; ++i) {
        SCOPED_TRACE(specs[i]->name);
        auto oracle = probe_partitions(path(*specs[i]), specs[i]->sector_size);
        ASSERT_TRUE(oracle);
        HANDLE h = open_drive(i);
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
        DISK_GEOMETRY g{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &g, sizeof g, &returned, nullptr));
        EXPECT_EQ(g.BytesPerSector, specs[i]->sector_size);
        check_layout_against(h, *oracle);
        CloseHandle(h);
    }
}

TEST_F(image_layouts, a_capacity_short_of_the_whole_layout_is_refused) {
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Three GPT entries: the header and three PARTITION_INFORMATION_EX.
    const DWORD needed = 48 + 3 * 144;
    std::vector<BYTE> out(needed, 0xEE);
    DWORD returned = 0xDEAD;
    for (DWORD capacity : {0u, 48u, needed - 1}) {
        SCOPED_TRACE(capacity);
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.data(), capacity, &returned,
                                     nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
        EXPECT_EQ(returned, 0u);
    }
    EXPECT_EQ(out, std::vector<BYTE>(needed, 0xEE));
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, out.data(), needed, &returned, nullptr));
    EXPECT_EQ(returned, needed);
    CloseHandle(h);

    // The MBR layout in the old form: as many 32-byte slots as the new one has.
    h = open_drive(1);
    std::vector<BYTE> ex(48 + 64 * 144);
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, ex.data(), static_cast<DWORD>(ex.size()),
                                &returned, nullptr));
    DWORD slots = 0;
    std::memcpy(&slots, ex.data() + 4, 4);
    const DWORD old_needed = 8 + slots * 32;
    std::vector<BYTE> old(old_needed);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, old.data(), old_needed - 1, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, old.data(), old_needed, &returned, nullptr));
    EXPECT_EQ(returned, old_needed);
    CloseHandle(h);
}

TEST_F(image_layouts, an_image_is_a_file_backed_virtual_disk) {
    EXPECT_EQ(narrow(win32compat::drive_source(0)->friendly_name()), "gpt.img");
    EXPECT_EQ(narrow(win32compat::drive_source(2)->friendly_name()), "gpt4k.img");
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    STORAGE_PROPERTY_QUERY q{};
    BYTE d[512] = {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_STORAGE_QUERY_PROPERTY, &q, sizeof q, d, sizeof d, &returned, nullptr));
    STORAGE_DEVICE_DESCRIPTOR desc;
    std::memcpy(&desc, d, sizeof desc);
    EXPECT_EQ(desc.Version, sizeof desc);
    EXPECT_EQ(desc.Size, returned);
    EXPECT_EQ(desc.BusType, BusTypeFileBackedVirtual);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d) + desc.VendorIdOffset), "Msft    ");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(d) + desc.ProductIdOffset), "Virtual Disk    ");
    EXPECT_EQ(desc.SerialNumberOffset, 0u);
    // A file has no SCSI or ATA command path.
    BYTE spt[92 + 96] = {};
    SCSI_PASS_THROUGH header{};
    header.Length = sizeof header;
    header.CdbLength = 6;
    header.DataIn = SCSI_IOCTL_DATA_IN;
    header.DataTransferLength = 96;
    header.DataBufferOffset = 92;
    std::memcpy(spt, &header, sizeof header);
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, spt, 56, spt, sizeof spt, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    GETVERSIONINPARAMS v{};
    EXPECT_FALSE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &v, sizeof v, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    CloseHandle(h);
}

}  // namespace
}  // namespace devtest
