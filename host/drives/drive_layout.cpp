#include "drives/drive_layout.h"

#include <cstdio>
#include <cstring>

#include "disklayout/layout.h"
#include "disklayout/windows_layout.h"
#include "base/text.h"
#include "platform/unicode.h"

namespace host {

namespace {

namespace pie = disklayout::offsets::partition_information_ex;
namespace dlx = disklayout::offsets::drive_layout_information_ex;
namespace pi = disklayout::offsets::partition_information;
namespace dl = disklayout::offsets::drive_layout_information;

std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::uint64_t u64(const std::uint8_t* p) { return std::uint64_t(u32(p)) | std::uint64_t(u32(p + 4)) << 32; }

guid_bytes guid_at(const std::uint8_t* p) {
    guid_bytes g;
    std::memcpy(g.data(), p, 16);
    return g;
}

// GUIDs written as text, converted to Windows' memory layout once.
guid_bytes parse_guid(const char* text) {
    unsigned d1, d2, d3, b[8];
    std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3], &b[4],
                &b[5], &b[6], &b[7]);
    guid_bytes g{};
    for (int i = 0; i < 4; ++i) g[i] = static_cast<std::uint8_t>(d1 >> (8 * i));
    for (int i = 0; i < 2; ++i) g[4 + i] = static_cast<std::uint8_t>(d2 >> (8 * i));
    for (int i = 0; i < 2; ++i) g[6 + i] = static_cast<std::uint8_t>(d3 >> (8 * i));
    for (int i = 0; i < 8; ++i) g[8 + i] = static_cast<std::uint8_t>(b[i]);
    return g;
}

struct gpt_type {
    const char* guid;
    const char* name;
};

const gpt_type gpt_types[] = {
    {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI System"},
    {"024DEE41-33E7-11D3-9D69-0008C781F39F", "MBR partition scheme"},
    {"21686148-6449-6E6F-744E-656564454649", "BIOS boot"},
    {"E3C9E316-0B5C-4DB8-817D-F92DF00215AE", "Microsoft reserved"},
    {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "Microsoft basic data"},
    {"5808C8AA-7E8F-42E0-85D2-E1E90434CFB3", "Microsoft LDM metadata"},
    {"AF9B60A0-1431-4F62-BC68-3311714A69AD", "Microsoft LDM data"},
    {"DE94BBA4-06D1-4D40-A16A-BFD50179D6AC", "Windows recovery environment"},
    {"E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D", "Microsoft Storage Spaces"},
    {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux filesystem"},
    {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux swap"},
    {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux LVM"},
    {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux RAID"},
    {"4F68BCE3-E8CD-4DB1-96E7-FBCAF984B709", "Linux root (x86-64)"},
    {"44479540-F297-41B2-9AF7-D131D5F0458A", "Linux root (x86)"},
    {"B921B045-1DF0-41C3-AF44-4C6F280D3FAE", "Linux root (ARM64)"},
    {"933AC7E1-2EB4-4F13-B844-0E14E2AEF915", "Linux home"},
    {"3B8F8425-20E0-4F3B-907F-1A25A76F98E8", "Linux server data"},
    {"BC13C2FF-59E6-4262-A352-B275FD6F7172", "Linux extended boot"},
    {"8DA63339-0007-60C0-C436-083AC8230908", "Linux reserved"},
    {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux LUKS"},
    {"516E7CB4-6ECF-11D6-8FF8-00022D09712B", "FreeBSD data"},
    {"83BD6B9D-7F41-11DC-BE0B-001560B84F0F", "FreeBSD boot"},
    {"516E7CB5-6ECF-11D6-8FF8-00022D09712B", "FreeBSD swap"},
    {"516E7CB6-6ECF-11D6-8FF8-00022D09712B", "FreeBSD UFS"},
    {"516E7CBA-6ECF-11D6-8FF8-00022D09712B", "FreeBSD ZFS"},
    {"48465300-0000-11AA-AA11-00306543ECAC", "Apple HFS+"},
    {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple APFS"},
    {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple boot"},
    {"6A898CC3-1DD2-11B2-99A6-080020736631", "Solaris /usr or Apple ZFS"},
    {"824CC7A0-36A8-11E3-890A-952519AD3F61", "OpenBSD data"},
    {"FE3A2A5D-4F32-41A7-B725-ACCC3285A309", "ChromeOS kernel"},
    {"3CB8E202-3B7E-47DD-8A3C-7FF2A13CFCEC", "ChromeOS root"},
};

}  // namespace

std::string guid_text(const guid_bytes& g) { return disklayout::guid{g}.to_string(); }

std::optional<layout_view> decode_layout_ex(const std::uint8_t* data, std::size_t size, std::string& error) {
    if (size < disklayout::drive_layout_ex_header_size) {
        error = "the layout is " + std::to_string(size) + " bytes, shorter than its header";
        return std::nullopt;
    }
    layout_view view;
    std::uint32_t style = u32(data + dlx::style);
    view.entry_count = u32(data + dlx::count);
    if (style > static_cast<std::uint32_t>(disklayout::partition_style::raw)) {
        error = "unknown partition style " + std::to_string(style);
        return std::nullopt;
    }
    view.style = static_cast<layout_style>(style);
    const std::size_t room = (size - dlx::entries) / disklayout::partition_information_ex_size;
    if (view.entry_count > room) {
        error = "the layout names " + std::to_string(view.entry_count) + " partitions but holds only " +
                std::to_string(room);
        return std::nullopt;
    }
    if (view.style == layout_style::mbr) {
        view.signature = u32(data + dlx::mbr_signature);
    } else if (view.style == layout_style::gpt) {
        view.disk_id = guid_at(data + dlx::gpt_disk_id);
        view.usable_start = u64(data + dlx::gpt_usable_offset);
        view.usable_length = u64(data + dlx::gpt_usable_length);
        view.max_partitions = u32(data + dlx::gpt_max_count);
    }
    for (std::uint32_t i = 0; i < view.entry_count; ++i) {
        const std::uint8_t* e = data + dlx::entries + std::size_t(i) * disklayout::partition_information_ex_size;
        partition_view p;
        p.slot = i;
        p.start = u64(e + pie::starting_offset);
        p.length = u64(e + pie::length);
        p.number = u32(e + pie::number);
        std::uint32_t entry_style = u32(e + pie::style);
        if (entry_style == static_cast<std::uint32_t>(disklayout::partition_style::mbr)) {
            p.mbr_type = e[pie::mbr_type];
            p.boot = e[pie::mbr_boot] != 0;
            p.recognized = e[pie::mbr_recognized] != 0;
            p.hidden_sectors = u32(e + pie::mbr_hidden);
            if (p.mbr_type == 0) continue;
        } else if (entry_style == static_cast<std::uint32_t>(disklayout::partition_style::gpt)) {
            p.type_guid = guid_at(e + pie::gpt_type);
            p.id = guid_at(e + pie::gpt_id);
            p.attributes = u64(e + pie::gpt_attributes);
            std::u16string name;
            for (std::size_t k = 0; k < pie::gpt_name_units; ++k) {
                const std::uint8_t* u = e + pie::gpt_name + 2 * k;
                char16_t unit = static_cast<char16_t>(u[0] | u[1] << 8);
                if (unit == 0) break;
                name += unit;
            }
            p.name = utf16_to_utf8(name);
        } else {
            continue;
        }
        view.partitions.push_back(std::move(p));
    }
    return view;
}

void mark_past_end(layout_view& view, std::uint64_t disk_size) {
    for (auto& p : view.partitions) p.past_end = p.start > disk_size || p.length > disk_size - p.start;
}

std::optional<layout_view> decode_layout(const std::uint8_t* data, std::size_t size, std::string& error) {
    if (size < disklayout::drive_layout_header_size) {
        error = "the layout is " + std::to_string(size) + " bytes, shorter than its header";
        return std::nullopt;
    }
    layout_view view;
    view.extended_form = false;
    view.style = layout_style::mbr;
    view.entry_count = u32(data + dl::count);
    view.signature = u32(data + dl::signature);
    const std::size_t room = (size - dl::entries) / disklayout::partition_information_size;
    if (view.entry_count > room) {
        error = "the layout names " + std::to_string(view.entry_count) + " partitions but holds only " +
                std::to_string(room);
        return std::nullopt;
    }
    for (std::uint32_t i = 0; i < view.entry_count; ++i) {
        const std::uint8_t* e = data + dl::entries + std::size_t(i) * disklayout::partition_information_size;
        partition_view p;
        p.slot = i;
        p.start = u64(e + pi::starting_offset);
        p.length = u64(e + pi::length);
        p.hidden_sectors = u32(e + pi::hidden);
        p.number = u32(e + pi::number);
        p.mbr_type = e[pi::type];
        p.boot = e[pi::boot] != 0;
        p.recognized = e[pi::recognized] != 0;
        if (p.mbr_type == 0) continue;
        view.partitions.push_back(p);
    }
    return view;
}

std::string mbr_type_name(std::uint8_t type) {
    switch (type) {
    case 0x01: return "FAT12";
    case 0x04: return "FAT16 <32M";
    case 0x05: return "Extended";
    case 0x06: return "FAT16";
    case 0x07: return "NTFS/exFAT/HPFS";
    case 0x0B: return "FAT32";
    case 0x0C: return "FAT32 (LBA)";
    case 0x0E: return "FAT16 (LBA)";
    case 0x0F: return "Extended (LBA)";
    case 0x11: return "Hidden FAT12";
    case 0x12: return "Compaq diagnostics";
    case 0x14: return "Hidden FAT16 <32M";
    case 0x16: return "Hidden FAT16";
    case 0x17: return "Hidden NTFS/HPFS";
    case 0x1B: return "Hidden FAT32";
    case 0x1C: return "Hidden FAT32 (LBA)";
    case 0x1E: return "Hidden FAT16 (LBA)";
    case 0x27: return "Windows recovery environment";
    case 0x42: return "Windows dynamic disk";
    case 0x82: return "Linux swap";
    case 0x83: return "Linux";
    case 0x85: return "Linux extended";
    case 0x8E: return "Linux LVM";
    case 0xA5: return "FreeBSD";
    case 0xA6: return "OpenBSD";
    case 0xA8: return "Darwin UFS";
    case 0xA9: return "NetBSD";
    case 0xAB: return "Darwin boot";
    case 0xAF: return "HFS/HFS+";
    case 0xDA: return "Non-FS data";
    case 0xEE: return "GPT protective";
    case 0xEF: return "EFI System";
    case 0xFB: return "VMware VMFS";
    case 0xFD: return "Linux RAID";
    default: return {};
    }
}

std::string gpt_type_name(const guid_bytes& type) {
    static const std::vector<std::pair<guid_bytes, const char*>> table = [] {
        std::vector<std::pair<guid_bytes, const char*>> t;
        for (const auto& entry : gpt_types) t.emplace_back(parse_guid(entry.guid), entry.name);
        return t;
    }();
    for (const auto& [g, name] : table)
        if (g == type) return name;
    return {};
}

std::vector<std::string> gpt_attribute_names(std::uint64_t attributes, const guid_bytes& type) {
    static const guid_bytes basic_data = parse_guid("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    std::vector<std::string> names;
    for (int bit = 0; bit < 64; ++bit) {
        if (!(attributes >> bit & 1)) continue;
        if (bit == 0)
            names.emplace_back("required");
        else if (bit == 1)
            names.emplace_back("no-block-io");
        else if (bit == 2)
            names.emplace_back("legacy-boot");
        else if (bit == 60 && type == basic_data)
            names.emplace_back("read-only");
        else if (bit == 61 && type == basic_data)
            names.emplace_back("shadow-copy");
        else if (bit == 62 && type == basic_data)
            names.emplace_back("hidden");
        else if (bit == 63 && type == basic_data)
            names.emplace_back("no-drive-letter");
        else
            names.push_back("bit " + std::to_string(bit));
    }
    return names;
}

}  // namespace host
