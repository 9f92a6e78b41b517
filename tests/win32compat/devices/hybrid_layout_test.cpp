// A hybrid MBR image made by sgdisk, listed in KALO_DRIVES: both layout
// requests answer the MBR side, as for any MBR disk (the old form, which a
// GPT disk fails, included), the EEh slot among the four slots.
#include <windows.h>
#include <winioctl.h>

#include <cstring>

#include <gtest/gtest.h>

#include <win32compat/drive_map.h>

#include "machine.h"

namespace devtest {
namespace {

TEST(hybrid_image, both_layout_requests_answer_its_mbr) {
    if (kalo_test::find_program("sgdisk").empty()) GTEST_SKIP() << "sgdisk is not installed (see tools/setup.sh)";
    temp_dir dir;
    const fs::path image = dir.path() / "hybrid.img";
    write_file(image, std::vector<std::uint8_t>(8u << 20, 0));
    std::string log;
    ASSERT_EQ(shell("PATH=$PATH:/usr/sbin:/sbin; sgdisk -n 1:2048:4095 -t 1:0700 -n 2:4096:8191 " +
                        shell_quote(image.string()) + " && sgdisk -h 1:2 " + shell_quote(image.string()) + " 2>&1",
                    &log),
              0)
        << log;
    ::setenv("KALO_DRIVES", image.c_str(), 1);
    win32compat::reload_drive_map();
    HANDLE h = open_drive(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();

    std::vector<BYTE> ex(48 + 8 * 144);
    DWORD returned = 0;
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, ex.data(),
                                static_cast<DWORD>(ex.size()), &returned, nullptr));
    EXPECT_EQ(returned, 48u + 4 * 144);
    DRIVE_LAYOUT_INFORMATION_EX header;
    std::memcpy(&header, ex.data(), 48);
    EXPECT_EQ(header.PartitionStyle, DWORD{PARTITION_STYLE_MBR});
    EXPECT_EQ(header.PartitionCount, 4u);
    const BYTE types[] = {0xEE, 0x07, 0x83, 0x00};
    for (int s = 0; s < 4; ++s) EXPECT_EQ(ex[48 + 144 * s + 32], types[s]) << "slot " << s;

    std::vector<BYTE> old(8 + 4 * 32);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_DISK_GET_DRIVE_LAYOUT, nullptr, 0, old.data(), static_cast<DWORD>(old.size()),
                                &returned, nullptr))
        << GetLastError();
    EXPECT_EQ(returned, old.size());
    for (int s = 0; s < 4; ++s) EXPECT_EQ(old[8 + 32 * s + 24], types[s]) << "slot " << s;
    CloseHandle(h);
    ::unsetenv("KALO_DRIVES");
    win32compat::reload_drive_map();
}

}  // namespace
}  // namespace devtest
