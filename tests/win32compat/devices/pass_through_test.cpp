// IOCTL_SCSI_PASS_THROUGH carried out with SG_IO: what the kernel is asked,
// and what the caller gets back.
#include <windows.h>
#include <winioctl.h>
#include <ntddscsi.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <gtest/gtest.h>

#include "machine.h"

namespace devtest {
namespace {

constexpr DWORD header = sizeof(SCSI_PASS_THROUGH);
constexpr DWORD sense_offset = 60;
constexpr DWORD data_offset = 92;

// The layout every Windows caller uses: the structure, a filler, 32 bytes of
// sense, then the data.
struct request {
    std::vector<BYTE> buffer;
    SCSI_PASS_THROUGH& spt() { return *reinterpret_cast<SCSI_PASS_THROUGH*>(buffer.data()); }
    BYTE* sense() { return buffer.data() + sense_offset; }
    BYTE* data() { return buffer.data() + data_offset; }

    request(std::vector<BYTE> cdb, BYTE direction, DWORD length, BYTE fill = 0xEE)
        : buffer(data_offset + length + 64, fill) {
        std::memset(buffer.data(), 0, header);
        spt().Length = header;
        spt().CdbLength = static_cast<UCHAR>(cdb.size());
        spt().SenseInfoLength = 32;
        spt().DataIn = direction;
        spt().DataTransferLength = length;
        spt().TimeOutValue = 2;
        spt().DataBufferOffset = data_offset;
        spt().SenseInfoOffset = sense_offset;
        std::memcpy(spt().Cdb, cdb.data(), cdb.size());
    }
};

class pass_through : public ::testing::Test {
protected:
    machine m;
    HANDLE h = INVALID_HANDLE_VALUE;

    void SetUp() override {
        h = open_drive(machine::index_of("sdd"));
        ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    }
    void TearDown() override { CloseHandle(h); }

    // Input: the structure (and, for data out, through the data); output: the whole buffer.
    BOOL send(request& r, DWORD& returned, DWORD in_size = header, DWORD out_size = 0) {
        if (!out_size) out_size = static_cast<DWORD>(r.buffer.size() - 64);
        returned = 0xDEAD;
        return DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, r.buffer.data(), in_size, r.buffer.data(), out_size,
                               &returned, nullptr);
    }
};

TEST_F(pass_through, inquiry_asks_the_kernel_and_counts_as_windows_does) {
    const std::vector<BYTE> inquiry_data = random_bytes(36, 11);
    m.kernel->on_sg_io = [&](sg_io_hdr& hdr) {
        std::memcpy(hdr.dxferp, inquiry_data.data(), inquiry_data.size());
        hdr.resid = static_cast<int>(hdr.dxfer_len - inquiry_data.size());
        hdr.status = 0;
        return 0;
    };
    request r({0x12, 0x00, 0x00, 0x00, 0x60, 0x00}, SCSI_IOCTL_DATA_IN, 96);
    DWORD returned = 0;
    ASSERT_TRUE(send(r, returned)) << GetLastError();

    ASSERT_EQ(m.kernel->sg_calls.size(), 1u);
    const sg_call& call = m.kernel->sg_calls[0];
    EXPECT_EQ(call.header.interface_id, 'S');
    EXPECT_EQ(call.header.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(call.cdb, (std::vector<BYTE>{0x12, 0x00, 0x00, 0x00, 0x60, 0x00}));
    EXPECT_EQ(call.header.cmd_len, 6);
    EXPECT_EQ(call.header.dxfer_len, 96u);
    EXPECT_EQ(call.header.mx_sb_len, 32);
    EXPECT_NE(call.header.sbp, nullptr);
    EXPECT_EQ(call.header.timeout, 2000u);

    // The structure, filler and sense up to the data, and the 36 bytes that came.
    EXPECT_EQ(returned, data_offset + 36);
    EXPECT_EQ(r.spt().ScsiStatus, 0);
    EXPECT_EQ(r.spt().DataTransferLength, 36u);
    EXPECT_EQ(r.spt().SenseInfoLength, 0);
    EXPECT_EQ(r.spt().Length, header);
    EXPECT_EQ(std::memcmp(r.data(), inquiry_data.data(), 36), 0);
    // Past what was returned the caller's buffer is untouched.
    for (std::size_t i = data_offset + 36; i < r.buffer.size(); ++i) ASSERT_EQ(r.buffer[i], 0xEE) << i;
}

TEST_F(pass_through, check_condition_returns_status_and_sense) {
    // A USB bridge refusing ATA PASS-THROUGH: CHECK CONDITION, ILLEGAL
    // REQUEST / INVALID COMMAND OPERATION CODE, nothing transferred.
    const BYTE sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x20, 0x00, 0, 0, 0, 0};
    m.kernel->on_sg_io = [&](sg_io_hdr& hdr) {
        std::memcpy(hdr.sbp, sense, sizeof sense);
        hdr.sb_len_wr = sizeof sense;
        hdr.status = 0x02;
        hdr.driver_status = 0x08;  // DRIVER_SENSE: the sense bytes are valid
        hdr.resid = static_cast<int>(hdr.dxfer_len);
        hdr.info = SG_INFO_CHECK;
        return 0;
    };
    request r({0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xEC, 0x00, 0x00}, SCSI_IOCTL_DATA_IN, 512);
    DWORD returned = 0;
    ASSERT_TRUE(send(r, returned)) << GetLastError();
    ASSERT_EQ(m.kernel->sg_calls.size(), 1u);
    EXPECT_EQ(m.kernel->sg_calls[0].header.cmd_len, 12);
    EXPECT_EQ(m.kernel->sg_calls[0].cdb[9], 0xEC);
    EXPECT_EQ(r.spt().ScsiStatus, 0x02);
    EXPECT_EQ(r.spt().SenseInfoLength, sizeof sense);
    EXPECT_EQ(r.spt().DataTransferLength, 0u);
    EXPECT_EQ(std::memcmp(r.sense(), sense, sizeof sense), 0);
    EXPECT_EQ(returned, data_offset);
    EXPECT_EQ(r.data()[0], 0xEE);  // no data came back
}

TEST_F(pass_through, sense_is_cut_to_the_callers_length) {
    m.kernel->on_sg_io = [&](sg_io_hdr& hdr) {
        std::memset(hdr.sbp, 0x5A, hdr.mx_sb_len);
        hdr.sb_len_wr = 18;  // more than asked for: never copied past the caller's area
        hdr.status = 0x02;
        return 0;
    };
    request r({0x00, 0, 0, 0, 0, 0}, SCSI_IOCTL_DATA_UNSPECIFIED, 0);
    r.spt().SenseInfoLength = 8;
    DWORD returned = 0;
    ASSERT_TRUE(send(r, returned)) << GetLastError();
    EXPECT_EQ(m.kernel->sg_calls[0].header.mx_sb_len, 8);
    EXPECT_EQ(m.kernel->sg_calls[0].header.dxfer_direction, SG_DXFER_NONE);
    EXPECT_EQ(m.kernel->sg_calls[0].header.dxfer_len, 0u);
    EXPECT_EQ(m.kernel->sg_calls[0].header.dxferp, nullptr);
    EXPECT_EQ(r.spt().SenseInfoLength, 8);
    EXPECT_EQ(returned, sense_offset + 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(r.sense()[i], 0x5A);
    EXPECT_EQ(r.sense()[8], 0xEE);
}

TEST_F(pass_through, data_out_comes_from_the_input_buffer) {
    const std::vector<BYTE> payload = random_bytes(16, 12);
    m.kernel->on_sg_io = [&](sg_io_hdr& hdr) {
        hdr.resid = 4;
        return 0;
    };
    request r({0x3B, 0x02, 0, 0, 0, 0, 0, 0, 0x10, 0}, SCSI_IOCTL_DATA_OUT, 16);
    std::memcpy(r.data(), payload.data(), payload.size());
    r.spt().TimeOutValue = 0;
    DWORD returned = 0;
    ASSERT_TRUE(send(r, returned, data_offset + 16, data_offset)) << GetLastError();
    ASSERT_EQ(m.kernel->sg_calls.size(), 1u);
    EXPECT_EQ(m.kernel->sg_calls[0].header.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(m.kernel->sg_calls[0].data_out, payload);
    EXPECT_EQ(m.kernel->sg_calls[0].header.timeout, 0u);
    EXPECT_EQ(r.spt().DataTransferLength, 12u);
    EXPECT_EQ(returned, header);
}

TEST_F(pass_through, malformed_requests_are_refused_before_the_kernel_sees_them) {
    struct bad {
        const char* what;
        std::function<void(request&, DWORD& in, DWORD& out)> spoil;
    } cases[] = {
        {"32-bit Length", [](request& r, DWORD&, DWORD&) { r.spt().Length = 44; }},
        {"no CDB", [](request& r, DWORD&, DWORD&) { r.spt().CdbLength = 0; }},
        {"CDB of 17 bytes", [](request& r, DWORD&, DWORD&) { r.spt().CdbLength = 17; }},
        {"unknown direction", [](request& r, DWORD&, DWORD&) { r.spt().DataIn = 3; }},
        {"time-out above 30 hours", [](request& r, DWORD&, DWORD&) { r.spt().TimeOutValue = 108001; }},
        {"data past the output", [](request& r, DWORD&, DWORD& out) { out = data_offset + 95; (void)r; }},
        {"data over the structure", [](request& r, DWORD&, DWORD&) { r.spt().DataBufferOffset = 40; }},
        {"data offset far away", [](request& r, DWORD&, DWORD&) { r.spt().DataBufferOffset = 1ull << 63; }},
        {"length that wraps", [](request& r, DWORD&, DWORD&) { r.spt().DataTransferLength = 0xFFFFFFF0u; }},
        {"sense past the output", [](request& r, DWORD&, DWORD&) { r.spt().SenseInfoOffset = data_offset + 80; }},
        {"sense over the structure", [](request& r, DWORD&, DWORD&) { r.spt().SenseInfoOffset = 0; }},
        {"input shorter than the structure", [](request&, DWORD& in, DWORD&) { in = header - 1; }},
        {"output shorter than the structure", [](request&, DWORD&, DWORD& out) { out = header - 1; }},
        {"data out past the input",
         [](request& r, DWORD& in, DWORD&) {
             r.spt().DataIn = SCSI_IOCTL_DATA_OUT;
             in = data_offset + 95;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        request r({0x12, 0, 0, 0, 0x60, 0}, SCSI_IOCTL_DATA_IN, 96);
        DWORD in = header, out = data_offset + 96;
        c.spoil(r, in, out);
        std::vector<BYTE> before = r.buffer;
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, r.buffer.data(), in, r.buffer.data(), out, &returned,
                                     nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
        EXPECT_EQ(returned, 0u);
        EXPECT_EQ(r.buffer, before);
    }
    EXPECT_TRUE(m.kernel->sg_calls.empty());
}

TEST_F(pass_through, kernel_and_transport_failures_become_win32_errors) {
    struct failure {
        const char* what;
        std::function<int(sg_io_hdr&)> answer;
        DWORD error;
    } cases[] = {
        {"no SG_IO in the driver", [](sg_io_hdr&) { return -ENOTTY; }, ERROR_INVALID_FUNCTION},
        {"command not allowed", [](sg_io_hdr&) { return -EPERM; }, ERROR_ACCESS_DENIED},
        {"transfer too long for the queue", [](sg_io_hdr&) { return -EINVAL; }, ERROR_INVALID_PARAMETER},
        {"time-out",
         [](sg_io_hdr& hdr) {
             hdr.host_status = 0x03;
             return 0;
         },
         121u},
        {"device gone",
         [](sg_io_hdr& hdr) {
             hdr.host_status = 0x01;
             return 0;
         },
         1167u},
        {"adapter error",
         [](sg_io_hdr& hdr) {
             hdr.host_status = 0x07;
             return 0;
         },
         ERROR_IO_DEVICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        m.kernel->on_sg_io = c.answer;
        request r({0x12, 0, 0, 0, 0x60, 0}, SCSI_IOCTL_DATA_IN, 96);
        DWORD returned = 0;
        EXPECT_FALSE(send(r, returned));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST(pass_through_support, disks_whose_driver_has_no_sg_io_fail_without_asking_the_kernel) {
    machine m;
    for (const char* name : {"loop0", "nvme0n1", "mmcblk0", "vda"}) {
        SCOPED_TRACE(name);
        HANDLE h = open_drive(machine::index_of(name));
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        request r({0x12, 0, 0, 0, 0x60, 0}, SCSI_IOCTL_DATA_IN, 96);
        DWORD returned = 0;
        EXPECT_FALSE(DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, r.buffer.data(), header, r.buffer.data(),
                                     data_offset + 96, &returned, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
        CloseHandle(h);
    }
    EXPECT_TRUE(m.kernel->sg_calls.empty());
    // Every SCSI disk, whatever its transport, does carry the command.
    for (const char* name : {"sda", "sdc", "sde", "sdf", "sdg"}) {
        HANDLE h = open_drive(machine::index_of(name));
        request r({0x12, 0, 0, 0, 0x60, 0}, SCSI_IOCTL_DATA_IN, 96);
        DWORD returned = 0;
        DeviceIoControl(h, IOCTL_SCSI_PASS_THROUGH, r.buffer.data(), header, r.buffer.data(), data_offset + 96,
                        &returned, nullptr);
        CloseHandle(h);
    }
    EXPECT_EQ(m.kernel->sg_calls.size(), 5u);
}

}  // namespace
}  // namespace devtest
