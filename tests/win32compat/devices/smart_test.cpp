// SMART_GET_VERSION and SMART_RCV_DRIVE_DATA through the kernel's ATA
// command path: what the kernel is asked, and what the caller gets back.
#include <windows.h>
#include <winioctl.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "machine.h"

namespace devtest {
namespace {

constexpr DWORD in_size = 32;          // SENDCMDINPARAMS without its data byte
constexpr DWORD out_size = 16 + 512;   // SENDCMDOUTPARAMS with one sector

std::vector<BYTE> smart_input(BYTE command, BYTE features = 0, BYTE count = 1, BYTE number = 1) {
    std::vector<BYTE> in(in_size, 0);
    DWORD size = 512;
    std::memcpy(in.data(), &size, 4);
    in[4] = features;
    in[5] = count;
    in[6] = number;
    in[7] = command == 0xB0 ? 0x4F : 0;
    in[8] = command == 0xB0 ? 0xC2 : 0;
    in[9] = 0xA0;
    in[10] = command;
    in[12] = 0;  // drive number
    return in;
}

class smart : public ::testing::Test {
protected:
    machine m;
    HANDLE h = INVALID_HANDLE_VALUE;

    void SetUp() override {
        h = open_drive(machine::index_of("sda"));
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override { CloseHandle(h); }
};

TEST_F(smart, version_of_an_ata_disk) {
    GETVERSIONINPARAMS v{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &v, sizeof v, &returned, nullptr));
    EXPECT_EQ(returned, sizeof v);
    EXPECT_EQ(v.bVersion, 1);
    EXPECT_EQ(v.bRevision, 1);
    EXPECT_EQ(v.bIDEDeviceMap, 1);
    EXPECT_TRUE(v.fCapabilities & CAP_ATA_ID_CMD);
    EXPECT_TRUE(v.fCapabilities & CAP_SMART_CMD);
    EXPECT_FALSE(v.fCapabilities & CAP_ATAPI_ID_CMD);
    EXPECT_FALSE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &v, sizeof v - 1, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    // The second device of a parallel ATA channel.
    HANDLE slave = open_drive(machine::index_of("sdb"));
    ASSERT_TRUE(DeviceIoControl(slave, SMART_GET_VERSION, nullptr, 0, &v, sizeof v, &returned, nullptr));
    EXPECT_EQ(v.bIDEDeviceMap, 2);
    CloseHandle(slave);
}

TEST_F(smart, identify_device_goes_through_the_ata_command_path) {
    const std::vector<BYTE> identify = random_bytes(512, 21);
    m.kernel->on_drive_cmd = [&](std::uint8_t* args) {
        // On success the kernel leaves the four header bytes as they were.
        std::memcpy(args + 4, identify.data(), identify.size());
        return 0;
    };
    // The probe's layout: input and output in one buffer.
    std::vector<BYTE> buffer(out_size, 0);
    std::vector<BYTE> in = smart_input(0xEC);
    std::memcpy(buffer.data(), in.data(), in.size());
    buffer[16 + 510] = 0xA5;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, buffer.data(), in_size, buffer.data(), out_size, &returned,
                                nullptr))
        << GetLastError();
    ASSERT_EQ(m.kernel->drive_cmd_calls.size(), 1u);
    EXPECT_EQ(m.kernel->drive_cmd_calls[0], (std::array<std::uint8_t, 4>{0xEC, 1, 0, 1}));
    EXPECT_EQ(returned, out_size);
    DWORD size = 0;
    std::memcpy(&size, buffer.data(), 4);
    EXPECT_EQ(size, 512u);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(buffer[i], 0) << "DriverStatus byte " << i;
    EXPECT_EQ(std::memcmp(buffer.data() + 16, identify.data(), 512), 0);
}

TEST_F(smart, smart_reads_ask_for_their_sectors) {
    m.kernel->on_drive_cmd = [](std::uint8_t*) { return 0; };
    struct {
        BYTE features, count, number;
        DWORD out;
        std::array<std::uint8_t, 4> asked;
    } cases[] = {
        {0xD0, 1, 1, out_size, {0xB0, 1, 0xD0, 1}},          // READ DATA
        {0xD1, 1, 1, out_size, {0xB0, 1, 0xD1, 1}},          // READ THRESHOLDS
        {0xD5, 2, 0x80, 16 + 1024, {0xB0, 0x80, 0xD5, 2}},   // READ LOG 80h, two sectors
    };
    for (const auto& c : cases) {
        m.kernel->drive_cmd_calls.clear();
        std::vector<BYTE> in = smart_input(0xB0, c.features, c.count, c.number);
        std::vector<BYTE> out(c.out);
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, in.data(), in_size, out.data(), c.out, &returned, nullptr));
        ASSERT_EQ(m.kernel->drive_cmd_calls.size(), 1u);
        EXPECT_EQ(m.kernel->drive_cmd_calls[0], c.asked);
        EXPECT_EQ(returned, c.out);
    }
}

TEST_F(smart, an_aborted_command_reports_the_drives_error) {
    // The kernel reports the status and error registers where it learnt them.
    m.kernel->on_drive_cmd = [](std::uint8_t* args) {
        args[0] = 0x51;
        args[1] = 0x10;
        return -EIO;
    };
    std::vector<BYTE> in = smart_input(0xEC);
    std::vector<BYTE> out(out_size, 0xEE);
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, in.data(), in_size, out.data(), out_size, &returned, nullptr));
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(out[0], 0);   // cBufferSize 0: no data
    EXPECT_EQ(out[4], 1);   // SMART_IDE_ERROR
    EXPECT_EQ(out[5], 0x10);
    EXPECT_EQ(out[16], 0xEE);
    // Without the registers: the command was aborted.
    m.kernel->on_drive_cmd = [](std::uint8_t*) { return -EIO; };
    ASSERT_TRUE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, in.data(), in_size, out.data(), out_size, &returned, nullptr));
    EXPECT_EQ(out[5], 0x04);
}

TEST_F(smart, requests_the_driver_cannot_serve_are_refused) {
    struct {
        const char* what;
        std::vector<BYTE> in;
        DWORD in_size, out_size;
        DWORD error;
    } cases[] = {
        {"input too short", smart_input(0xEC), in_size - 1, out_size, ERROR_INVALID_PARAMETER},
        {"output without room for the data", smart_input(0xEC), in_size, out_size - 1, ERROR_INSUFFICIENT_BUFFER},
        {"a log bigger than the output", smart_input(0xB0, 0xD5, 2, 0x80), in_size, out_size, ERROR_INSUFFICIENT_BUFFER},
        {"a log of no sectors", smart_input(0xB0, 0xD5, 0, 0x80), in_size, out_size, ERROR_INVALID_PARAMETER},
        {"a SMART feature that is no read", smart_input(0xB0, 0xD8), in_size, out_size, ERROR_INVALID_PARAMETER},
        {"another command", smart_input(0xC8), in_size, out_size, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BYTE> out(out_size + 1024);
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, const_cast<BYTE*>(c.in.data()), c.in_size, out.data(),
                                     c.out_size, &returned, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_TRUE(m.kernel->drive_cmd_calls.empty());

    struct {
        int answer;
        DWORD error;
    } kernel_failures[] = {{-ENOTTY, ERROR_INVALID_FUNCTION}, {-EACCES, ERROR_ACCESS_DENIED}};
    for (const auto& f : kernel_failures) {
        m.kernel->on_drive_cmd = [&f](std::uint8_t*) { return f.answer; };
        std::vector<BYTE> in = smart_input(0xEC);
        std::vector<BYTE> out(out_size);
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, in.data(), in_size, out.data(), out_size, &returned, nullptr));
        EXPECT_EQ(GetLastError(), f.error);
    }
}

TEST(smart_support, only_ata_disks_answer_smart) {
    machine m;
    for (const char* name : {"sdc", "sdd", "sde", "nvme0n1", "mmcblk0", "vda", "loop0"}) {
        SCOPED_TRACE(name);
        HANDLE h = open_drive(machine::index_of(name));
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        GETVERSIONINPARAMS v{};
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, SMART_GET_VERSION, nullptr, 0, &v, sizeof v, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        std::vector<BYTE> in = smart_input(0xEC);
        std::vector<BYTE> out(out_size);
        EXPECT_FALSE(DeviceIoControl(h, SMART_RCV_DRIVE_DATA, in.data(), in_size, out.data(), out_size, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        CloseHandle(h);
    }
    EXPECT_TRUE(m.kernel->drive_cmd_calls.empty());
}

}  // namespace
}  // namespace devtest
