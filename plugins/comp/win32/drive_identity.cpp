// The identity of a local drive from the naming probes and two more
// requests: the full device descriptor and the geometry.
#include "drive_identity.h"

#include <windows.h>
#include <winioctl.h>

#include <array>
#include <cstring>
#include <iterator>
#include <limits>

#include "win32/identify.h"

namespace comp {

namespace {

// STORAGE_DEVICE_DESCRIPTOR's fields, by their offsets in the reply.
constexpr std::size_t descriptor_fixed = 32;  // through BusType
constexpr std::size_t removable_at = 10;
constexpr std::size_t vendor_offset_at = 12;
constexpr std::size_t product_offset_at = 16;
constexpr std::size_t revision_offset_at = 20;
constexpr std::size_t serial_offset_at = 24;
constexpr std::size_t bus_type_at = 28;
constexpr DWORD descriptor_reply_size = 1024;

std::uint32_t get32(std::span<const BYTE> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t word(std::span<const BYTE, 512> block, std::size_t n) {
    return static_cast<std::uint16_t>(block[2 * n] | block[2 * n + 1] << 8);
}

void trim_front(std::string& text) { text.erase(0, text.find_first_not_of(' ')); }

// A NUL-terminated string of the descriptor at the offset stored at `at`;
// empty for offset 0, an offset inside the fixed part or beyond the reply.
std::string descriptor_string(std::span<const BYTE> reply, std::size_t at) {
    const std::uint32_t offset = get32(reply, at);
    if (offset < descriptor_fixed || offset >= reply.size()) return {};
    std::string text;
    for (std::size_t i = offset; i < reply.size() && reply[i] != 0; ++i) text.push_back(static_cast<char>(reply[i]));
    clean_ascii(text);
    trim_front(text);
    return text;
}

// An INQUIRY field of `length` bytes at `at`, cleaned.
std::string inquiry_field(std::span<const BYTE> data, std::size_t at, std::size_t length) {
    std::string text(reinterpret_cast<const char*>(data.data()) + at, length);
    clean_ascii(text);
    trim_front(text);
    return text;
}

std::optional<device_descriptor> query_descriptor(HANDLE device) {
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof query);
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    std::array<BYTE, descriptor_reply_size> reply{};
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_STORAGE_QUERY_PROPERTY, &query, 12, reply.data(), descriptor_reply_size,
                         &returned, nullptr))
        return std::nullopt;
    return descriptor_fields(std::span<const BYTE>(reply.data(), std::min<DWORD>(returned, descriptor_reply_size)));
}

std::uint32_t geometry_sector_size(HANDLE device) {
    DISK_GEOMETRY geometry;
    std::memset(&geometry, 0, sizeof geometry);
    DWORD returned = 0;
    if (!DeviceIoControl(device, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry,
                         static_cast<DWORD>(sizeof geometry), &returned, nullptr) ||
        returned < sizeof geometry)
        return 0;
    return geometry.BytesPerSector;
}

}  // namespace

std::string ata_text(std::span<const BYTE, 512> block, std::size_t first, std::size_t count) {
    std::string text(2 * count, ' ');
    for (std::size_t k = 0; k < count; ++k) {
        text[2 * k] = static_cast<char>(block[2 * (first + k) + 1]);
        text[2 * k + 1] = static_cast<char>(block[2 * (first + k)]);
    }
    // Blanks go before the NUL cut, so blanks in front of NUL padding stay.
    auto last = text.find_last_not_of(' ');
    text.resize(last == std::string::npos ? 0 : last + 1);
    auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    for (char& c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    return text;
}

ata_identity ata_fields(std::span<const BYTE, 512> block) {
    ata_identity id;
    id.serial = ata_text(block, 10, 10);
    id.firmware = ata_text(block, 23, 4);
    id.model = ata_text(block, 27, 20);
    for (std::string* text : {&id.serial, &id.firmware, &id.model}) trim_front(*text);
    // Word 106 counts only with bit 14 set and bit 15 clear. Bit 12: the
    // logical sector is longer than 256 words, its length in words 117-118;
    // bit 13: several logical sectors per physical one, 2^(bits 0-3).
    const std::uint16_t w106 = word(block, 106);
    if ((w106 & 0xC000) == 0x4000) {
        if (w106 & 0x1000) {
            const std::uint64_t words = word(block, 117) | std::uint64_t{word(block, 118)} << 16;
            if (words >= 256 && words <= 32768)
                id.logical_sector_size = static_cast<std::uint32_t>(2 * words);
        }
        const std::uint64_t physical = std::uint64_t{id.logical_sector_size} << ((w106 & 0x2000) ? (w106 & 0xF) : 0);
        if (physical <= std::numeric_limits<std::uint32_t>::max())
            id.physical_sector_size = static_cast<std::uint32_t>(physical);
    }
    // Words 82 and 85 mean nothing when they are 0000h or FFFFh.
    const std::uint16_t w82 = word(block, 82);
    const std::uint16_t w85 = word(block, 85);
    if (w82 != 0 && w82 != 0xFFFF) id.smart_supported = (w82 & 1) != 0;
    if (id.smart_supported && w85 != 0 && w85 != 0xFFFF) id.smart_enabled = (w85 & 1) != 0;
    const std::uint16_t w217 = word(block, 217);
    if (w217 == 1 || (w217 >= 0x0401 && w217 != 0xFFFF)) id.rotation_rate = w217;
    return id;
}

inquiry_identity inquiry_fields(std::span<const BYTE> data) {
    inquiry_identity id;
    if (data.size() < 36) return id;
    id.device_type = data[0] & 0x1F;
    id.removable = (data[1] & 0x80) != 0;
    id.vendor = inquiry_field(data, 8, 8);
    id.product = inquiry_field(data, 16, 16);
    id.revision = inquiry_field(data, 32, 4);
    return id;
}

std::optional<device_descriptor> descriptor_fields(std::span<const BYTE> reply) {
    if (reply.size() < descriptor_fixed || get32(reply, 0) < descriptor_fixed) return std::nullopt;
    device_descriptor d;
    d.bus_type = get32(reply, bus_type_at);
    d.removable = reply[removable_at] != 0;
    d.vendor = descriptor_string(reply, vendor_offset_at);
    d.product = descriptor_string(reply, product_offset_at);
    d.revision = descriptor_string(reply, revision_offset_at);
    d.serial = descriptor_string(reply, serial_offset_at);
    return d;
}

drive_identity read_drive_identity(HANDLE device, BYTE drive_number) {
    drive_identity id;
    id.descriptor = query_descriptor(device);
    identify_block block{};
    std::string text;
    const identify_result r = identify_drive(device, drive_number, block, text);
    if (r == identify_result::smart || r == identify_result::sat) id.ata = ata_fields(block);
    if (bus_takes_inquiry(id.descriptor ? id.descriptor->bus_type : 0)) {
        inquiry_block data{};
        if (scsi_inquiry_data(device, data)) id.inquiry = inquiry_fields(data);
    }
    id.logical_sector_size = geometry_sector_size(device);
    return id;
}

std::string bus_type_name(DWORD bus) {
    // STORAGE_BUS_TYPE's values, in their order.
    static constexpr const char* names[] = {
        "unknown", "SCSI", "ATAPI", "ATA",  "IEEE 1394",          "SSA",    "Fibre Channel",
        "USB",     "RAID", "iSCSI", "SAS",  "SATA",               "SD",     "MMC",
        "virtual", "file-backed virtual", "Storage Spaces", "NVMe", "SCM", "UFS", "NVMe over Fabrics",
    };
    if (bus < std::size(names)) return names[bus];
    return "unknown (" + std::to_string(bus) + ")";
}

}  // namespace comp
