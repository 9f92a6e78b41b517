// Shared pieces of the fault-injection tests: the drivers' replies to the probes,
// and device contents whose every byte depends on its offset.
#pragma once

#include <windows.h>
#include <winioctl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <scripted_device.h>

#include "kalo/interfaces.h"
#include "plugin_support.h"

namespace faults {

using bytes = std::vector<BYTE>;
using win32compat::testing::control_reply;
using win32compat::testing::request;

using kalo_test::owned;

inline void put32(bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<BYTE>(v >> (8 * i));
}

// IDENTIFY DEVICE data with the model in words 27..46 (first character of
// each word in its high byte) and a valid integrity word.
inline std::array<BYTE, 512> identify_data(const std::string& model) {
    std::array<BYTE, 512> b{};
    std::string m = model;
    m.resize(40, ' ');
    for (std::size_t i = 0; i < 40; i += 2) {
        b[54 + i] = static_cast<BYTE>(m[i + 1]);
        b[55 + i] = static_cast<BYTE>(m[i]);
    }
    b[510] = 0xA5;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum += b[i];
    b[511] = static_cast<BYTE>(0x100 - (sum & 0xFF));
    return b;
}

// INQUIRY-shaped data of n bytes: vendor at 8..15, product at 16..31.
inline bytes inquiry_data(std::string vendor, std::string product, std::size_t n) {
    bytes d(n, 0);
    vendor.resize(8, ' ');
    product.resize(16, ' ');
    std::memcpy(d.data() + 8, vendor.data(), 8);
    std::memcpy(d.data() + 16, product.data(), 16);
    return d;
}

inline control_reply bus_reply(DWORD bus) {
    bytes out(40, 0);
    put32(out, 0, 40);  // Version
    put32(out, 4, 40);  // Size
    put32(out, 28, bus);
    return control_reply::data(out);
}

inline control_reply smart_version_reply() {
    bytes out(24, 0);
    put32(out, 4, 1);  // CAP_ATA_ID_CMD
    return control_reply::data(out);
}

inline control_reply smart_data_reply(const std::array<BYTE, 512>& id) {
    bytes out(528, 0);
    put32(out, 0, 512);
    std::memcpy(out.data() + 16, id.data(), id.size());
    return control_reply::data(out);
}

// A pass-through reply: the request's 56 bytes with the SCSI status set,
// the filler and sense area, then the data area.
inline control_reply pass_through_reply(const request& r, BYTE status, const bytes& data) {
    bytes out = r.input;
    out.resize(92, 0);
    out[2] = status;
    out.insert(out.end(), data.begin(), data.end());
    return control_reply::data(out);
}

inline control_reply geometry_reply(std::int64_t cylinders, DWORD tracks, DWORD sectors, DWORD bytes_per_sector) {
    DISK_GEOMETRY g{};
    g.Cylinders.QuadPart = cylinders;
    g.MediaType = FixedMedia;
    g.TracksPerCylinder = tracks;
    g.SectorsPerTrack = sectors;
    g.BytesPerSector = bytes_per_sector;
    bytes out(sizeof g);
    std::memcpy(out.data(), &g, sizeof g);
    return control_reply::data(out);
}

// Device contents: every byte a function of the disk and the offset, so
// bytes from another place or another disk do not pass for right ones.
inline BYTE content_byte(std::uint64_t disk, std::uint64_t offset) {
    std::uint64_t z = offset * 0x9E3779B97F4A7C15ull + disk * 0xD1B54A32D192ED03ull + 1;
    z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9ull;
    return static_cast<BYTE>(z ^ (z >> 32));
}

inline bytes contents(std::uint64_t disk, std::size_t size) {
    bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = content_byte(disk, i);
    return b;
}

}  // namespace faults
