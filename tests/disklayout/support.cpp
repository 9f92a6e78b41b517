#include "support.h"

#include "process.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include <sys/wait.h>

namespace dltest {
namespace fs = std::filesystem;

memory_disk::memory_disk(std::uint64_t size, std::uint32_t sector)
    : data(static_cast<std::size_t>(size), 0), sector_size(sector), size_bytes(size) {}

memory_disk::memory_disk(std::vector<std::uint8_t> bytes, std::uint32_t sector)
    : data(std::move(bytes)), sector_size(sector), size_bytes(data.size()) {}

disklayout::disk memory_disk::view() {
    return {size_bytes, sector_size, [this](std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
                ++reads;
                if (count == 0 || lba >= sectors() || count > sectors() - lba) {
                    out_of_range = true;
                    return false;
                }
                if (fails)
                    for (std::uint64_t i = 0; i < count; ++i)
                        if (fails(lba + i)) return false;
                const std::uint64_t begin = lba * sector_size;
                const std::uint64_t len = std::uint64_t{count} * sector_size;
                if (begin + len > data.size()) return false;
                std::memcpy(out, data.data() + begin, static_cast<std::size_t>(len));
                bytes_read += len;
                return true;
            }};
}

void set_mbr_slot(memory_disk& d, std::uint64_t lba, int slot, std::uint8_t boot, std::uint8_t type,
                  std::uint32_t start, std::uint32_t count) {
    std::uint8_t* s = d.sector(lba);
    std::uint8_t* e = s + 446 + 16 * slot;
    std::memset(e, 0, 16);
    e[0] = boot;
    e[4] = type;
    for (int i = 0; i < 4; ++i) {
        e[8 + i] = static_cast<std::uint8_t>(start >> (8 * i));
        e[12 + i] = static_cast<std::uint8_t>(count >> (8 * i));
    }
    s[510] = 0x55;
    s[511] = 0xAA;
}

namespace {

using kalo_test::shell_quote;

int run(const std::string& command, std::string& output) { return kalo_test::shell(command, &output); }

std::string make_disk_image() { return shell_quote(KALO_MAKE_DISK_IMAGE); }

}  // namespace

std::optional<std::string> cannot_partition(std::uint32_t sector_size) {
    std::string output;
    if (run(make_disk_image() + " --check " + std::to_string(sector_size), output) == 0) return std::nullopt;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output.empty() ? "tools/make-disk-image --check failed" : output;
}

std::string make_partitioned_image(const fs::path& image, std::uint64_t size, std::uint32_t sector_size,
                                   const std::string& script) {
    const fs::path script_file = image.string() + ".sfdisk";
    {
        std::ofstream out(script_file);
        out << script;
        if (!out) return "cannot write " + script_file.string();
    }
    const std::string command = make_disk_image() + " " + shell_quote(image.string()) + " " + std::to_string(size) + " " +
                                std::to_string(sector_size) + " " + shell_quote(script_file.string());
    std::string output;
    if (run(command, output) != 0) return "partitioning failed: " + command + "\n" + output;
    return {};
}

void fix_gpt_header_crc(std::uint8_t* header, std::uint32_t sector_size) {
    const std::uint32_t size = header[12] | (header[13] << 8) | (header[14] << 16) | (std::uint32_t{header[15]} << 24);
    std::memset(header + 16, 0, 4);
    const std::uint32_t crc = disklayout::crc32(header, std::min(size, sector_size));
    for (int i = 0; i < 4; ++i) header[16 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace dltest

namespace dltest {

const image_case& mbr_image() {
    static const image_case c{"mbr.img", 512, 48u << 20,
                              "label: dos\n"
                              "label-id: 0x12345678\n"
                              "\n"
                              "start=2048, size=8192, type=83, bootable\n"
                              "start=10240, size=8192, type=7\n"
                              "start=18432, size=8192, type=c\n"
                              "start=26624, size=65536, type=5\n"
                              "start=28672, size=8192, type=83\n"
                              "start=38912, size=8192, type=82\n"};
    return c;
}

const image_case& mbr4k_image() {
    static const image_case c{"mbr4k.img", 4096, 64u << 20,
                              "label: dos\n"
                              "label-id: 0x0BADCAFE\n"
                              "sector-size: 4096\n"
                              "\n"
                              "start=256, size=1024, type=7\n"
                              "start=1280, size=1024, type=83, bootable\n"
                              "start=2304, size=1024, type=b\n"
                              "start=3328, size=8192, type=f\n"
                              "start=3584, size=1024, type=83\n"
                              "start=4864, size=2048, type=7\n"};
    return c;
}

const image_case& gpt_image() {
    static const image_case c{
        "gpt.img", 512, 16u << 20,
        "label: gpt\n"
        "label-id: 1B2C3D4E-5F60-4718-92A3-B4C5D6E7F809\n"
        "first-lba: 34\n"
        "\n"
        "gpt.img1 : start=2048, size=4096, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
        "uuid=00112233-4455-6677-8899-AABBCCDDEEFF, name=\"root fs\", "
        "attrs=\"RequiredPartition LegacyBIOSBootable GUID:60,63\"\n"
        "gpt.img2 : start=6144, size=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"Donn\xc3\xa9" "es\"\n"
        "gpt.img4 : start=8192, size=1024, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, "
        "name=\"EFI system partition\", attrs=\"GUID:63\"\n"};
    return c;
}

const image_case& gpt4k_image() {
    static const image_case c{"gpt4k.img", 4096, 64u << 20,
                              "label: gpt\n"
                              "label-id: 5A6B7C8D-9EAF-4B0C-8D1E-2F3A4B5C6D7E\n"
                              "sector-size: 4096\n"
                              "\n"
                              "start=256, size=1024, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, name=\"root fs\", "
                              "attrs=\"RequiredPartition GUID:62\"\n"
                              "start=1280, size=2048, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name=\"data\"\n"};
    return c;
}

const prepared_image& prepare(const image_case& c) {
    static temp_dir dir;
    static std::map<std::string, prepared_image> made;
    if (auto it = made.find(c.name); it != made.end()) return it->second;
    prepared_image p;
    if (auto why = cannot_partition(c.sector_size)) {
        p.skip = *why;
    } else {
        const fs::path image = dir.path() / c.name;
        p.error = make_partitioned_image(image, c.size, c.sector_size, c.script);
        if (p.error.empty()) p.path = image;
    }
    return made.emplace(c.name, p).first->second;
}

}  // namespace dltest

namespace dltest {

disklayout::guid parse_guid(const std::string& text) {
    std::string hex;
    for (char c : text)
        if (c != '-') hex += c;
    if (hex.size() != 32) throw std::invalid_argument("bad GUID text: " + text);
    std::uint8_t be[16];
    for (int i = 0; i < 16; ++i) be[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    // Data1..Data3 are stored little-endian.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    disklayout::guid g;
    for (int i = 0; i < 16; ++i) g.bytes[static_cast<std::size_t>(i)] = be[order[i]];
    return g;
}

namespace {

void le(std::uint8_t* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

void write_gpt(memory_disk& d, const std::string& disk_guid, const std::vector<gpt_entry_def>& entries,
               const gpt_geometry& g) {
    const std::uint32_t ss = d.sector_size;
    const std::uint64_t total = d.sectors();
    const std::uint64_t array_bytes = std::uint64_t{g.entry_count} * g.entry_size;
    const std::uint64_t array_sectors = (array_bytes + ss - 1) / ss;
    const std::uint64_t first_usable = g.first_usable ? g.first_usable : 2 + array_sectors;
    const std::uint64_t last_usable = g.last_usable ? g.last_usable : total - 2 - array_sectors;

    std::vector<std::uint8_t> array(static_cast<std::size_t>(array_bytes), 0);
    for (const auto& e : entries) {
        std::uint8_t* p = array.data() + std::size_t{e.index} * g.entry_size;
        const auto type = parse_guid(e.type);
        const auto id = parse_guid(e.id);
        std::memcpy(p, type.bytes.data(), 16);
        std::memcpy(p + 16, id.bytes.data(), 16);
        le(p + 32, e.first_lba, 8);
        le(p + 40, e.last_lba, 8);
        le(p + 48, e.attributes, 8);
        for (std::size_t k = 0; k < e.name.size() && k < 36; ++k) le(p + 56 + 2 * k, e.name[k], 2);
    }
    const std::uint32_t array_crc = disklayout::crc32(array.data(), array.size());

    std::memset(d.sector(0), 0, ss);
    set_mbr_slot(d, 0, 0, 0, 0xEE, 1, static_cast<std::uint32_t>(std::min<std::uint64_t>(total - 1, 0xFFFFFFFFu)));

    auto header = [&](std::uint64_t my, std::uint64_t alternate, std::uint64_t array_lba) {
        std::uint8_t* h = d.sector(my);
        std::memset(h, 0, ss);
        std::memcpy(h, "EFI PART", 8);
        le(h + 8, 0x00010000, 4);
        le(h + 12, 92, 4);
        le(h + 24, my, 8);
        le(h + 32, alternate, 8);
        le(h + 40, first_usable, 8);
        le(h + 48, last_usable, 8);
        const auto id = parse_guid(disk_guid);
        std::memcpy(h + 56, id.bytes.data(), 16);
        le(h + 72, array_lba, 8);
        le(h + 80, g.entry_count, 4);
        le(h + 84, g.entry_size, 4);
        le(h + 88, array_crc, 4);
        fix_gpt_header_crc(h, ss);
        std::memcpy(d.sector(array_lba), array.data(), array.size());
    };
    header(1, total - 1, 2);
    header(total - 1, 1, total - 1 - array_sectors);
}

}  // namespace dltest
