// Shared pieces of the probe tests: a scripted drive opened as the local
// drive opens it, and builders for the drivers' replies, written from the
// byte offsets of the request formats (not from the platform structures).
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <scripted_device.h>

#include "win32/identify.h"

namespace identify_testing {

using win32compat::testing::control_reply;
using win32compat::testing::request;
using win32compat::testing::scripted_device;
using bytes = std::vector<BYTE>;

// The control codes, spelled out so that a wrong constant in a header shows.
constexpr DWORD code_query_property = 0x002D1400;
constexpr DWORD code_smart_version = 0x00074080;
constexpr DWORD code_smart_data = 0x0007C088;
constexpr DWORD code_pass_through = 0x0004D004;

inline void put32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// IDENTIFY DEVICE data with a model text in words 27..46 (first character
// of each word in its high byte) and a valid integrity word.
inline comp::identify_block identify_data(const std::string& model) {
    comp::identify_block b{};
    b[0] = 0x40;
    std::string m = model;
    m.resize(40, ' ');
    for (std::size_t i = 0; i < 40; i += 2) {
        b[54 + i] = static_cast<BYTE>(m[i + 1]);
        b[54 + i + 1] = static_cast<BYTE>(m[i]);
    }
    b[510] = 0xA5;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum += b[i];
    b[511] = static_cast<BYTE>(0x100 - (sum & 0xFF));
    return b;
}

// The same data with its byte sum moved to 3 modulo 256.
inline comp::identify_block bad_sum(comp::identify_block b) {
    b[2] = static_cast<BYTE>(b[2] + 3);
    return b;
}

// The same data without an integrity signature (byte 510 00h).
inline comp::identify_block unsigned_data(comp::identify_block b) {
    b[510] = 0x00;
    return b;
}

// INQUIRY-shaped data of n bytes: vendor at 8..15 and product at 16..31,
// padded with blanks; the texts are taken byte for byte.
inline bytes inquiry_data(std::string vendor, std::string product, std::size_t n = 96) {
    bytes d(n, 0);
    vendor.resize(8, ' ');
    product.resize(16, ' ');
    d[2] = 0x05;
    d[4] = static_cast<BYTE>(n - 5);
    std::memcpy(d.data() + 8, vendor.data(), 8);
    std::memcpy(d.data() + 16, product.data(), 16);
    return d;
}

// The ATA Information page (89h): the translation layer's vendor and
// product, and IDENTIFY DEVICE data at 60..571.
inline bytes ata_information_page(const std::string& vendor, const std::string& product,
                                  const comp::identify_block& id) {
    bytes d = inquiry_data(vendor, product, 572);
    d[0] = 0x00;
    d[1] = 0x89;
    d[2] = 0x02;
    d[3] = 0x38;
    d[4] = 0x00;
    d[56] = 0xEC;
    std::memcpy(d.data() + 60, id.data(), id.size());
    return d;
}

// The storage property reply: 40 bytes with Version at 0 and BusType at 28.
inline control_reply bus_reply(DWORD bus, DWORD version = 40, std::optional<DWORD> returned = std::nullopt) {
    bytes out(40, 0);
    put32(out, 0, version);
    put32(out, 4, 40);
    put32(out, 28, bus);
    return control_reply{ERROR_SUCCESS, out, returned};
}

// The SMART version reply: 24 bytes with fCapabilities at 4.
inline control_reply smart_version_reply(DWORD capabilities) {
    bytes out(24, 0);
    out[0] = 1;
    out[1] = 1;
    out[3] = 0x01;
    put32(out, 4, capabilities);
    return control_reply::data(out);
}

// The SMART data reply: cBufferSize 512, the driver status at 4 and 5,
// the 512 data bytes at 16.
inline control_reply smart_data_reply(const comp::identify_block& data, BYTE driver_error = 0, BYTE ide_error = 0,
                                      std::optional<DWORD> returned = std::nullopt) {
    bytes out(528, 0);
    put32(out, 0, 512);
    out[4] = driver_error;
    out[5] = ide_error;
    std::memcpy(out.data() + 16, data.data(), data.size());
    return control_reply{ERROR_SUCCESS, out, returned};
}

// A pass-through reply built over the request: the 56 input bytes with the
// SCSI status set, the filler and sense area, then the data bytes. The
// byte count defaults to everything written.
inline control_reply pass_through_reply(const request& r, BYTE status, std::span<const BYTE> data,
                                        std::optional<DWORD> returned = std::nullopt) {
    bytes out = r.input;
    out.resize(92, 0);
    out[2] = status;
    out.insert(out.end(), data.begin(), data.end());
    return control_reply{ERROR_SUCCESS, out, returned};
}

// Which probe a request belongs to, from its code and command block.
inline std::string label(const request& r) {
    switch (r.code) {
    case code_query_property: return "bus";
    case code_smart_version: return "smart_version";
    case code_smart_data: return "smart_data";
    case code_pass_through:
        if (r.input.size() < 56) return "pass_through?";
        if (r.input[36] == 0xA1) return "ata_identify";
        if (r.input[36] == 0x12 && r.input[37] == 0x01) return "ata_information";
        if (r.input[36] == 0x12 && r.input[37] == 0x00) return "inquiry";
        return "pass_through?";
    default: return "code " + std::to_string(r.code);
    }
}

inline std::vector<std::string> labels(const std::vector<request>& log) {
    std::vector<std::string> out;
    for (const auto& r : log) out.push_back(label(r));
    return out;
}

// A scripted disk as \\.\PhysicalDrive0, opened the way the local drive
// opens it (read and write access, overlapped, unbuffered).
class probe_test : public ::testing::Test {
protected:
    void SetUp() override {
        win32compat::testing::clear_drives();
        disk = std::make_shared<scripted_device>(bytes(512 * 16, 0), 512);
        win32compat::testing::attach_drive(0, disk);
        handle = CreateFileA("\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                             0x60000000, nullptr);
        ASSERT_NE(handle, INVALID_HANDLE_VALUE);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override {
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
        win32compat::testing::clear_drives();
    }

    std::vector<request> log() const { return disk->control_requests(); }

    std::shared_ptr<scripted_device> disk;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

}  // namespace identify_testing
