// read_drive_identity over scripted drives of each kind, and the fields it
// takes from IDENTIFY DEVICE data, INQUIRY data and the device descriptor,
// built here from the byte offsets of those formats.
#include "probe_support.h"

#include "win32/drive_identity.h"

namespace identify_testing {
namespace {

constexpr DWORD code_geometry = 0x00070000;

// IDENTIFY DEVICE data: texts at their words, chosen words set, and a
// valid integrity word.
struct ata_words {
    std::string serial, firmware, model;
    std::vector<std::pair<std::size_t, std::uint16_t>> words;
};

void put_text(comp::identify_block& b, std::size_t first, std::size_t count, std::string text) {
    text.resize(2 * count, ' ');
    for (std::size_t k = 0; k < count; ++k) {
        b[2 * (first + k)] = static_cast<BYTE>(text[2 * k + 1]);
        b[2 * (first + k) + 1] = static_cast<BYTE>(text[2 * k]);
    }
}

comp::identify_block ata_block(const ata_words& w) {
    comp::identify_block b{};
    b[0] = 0x40;
    put_text(b, 10, 10, w.serial);
    put_text(b, 23, 4, w.firmware);
    put_text(b, 27, 20, w.model);
    for (auto [n, v] : w.words) {
        b[2 * n] = static_cast<BYTE>(v);
        b[2 * n + 1] = static_cast<BYTE>(v >> 8);
    }
    b[510] = 0xA5;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 511; ++i) sum += b[i];
    b[511] = static_cast<BYTE>(0x100 - (sum & 0xFF));
    return b;
}

// A STORAGE_DEVICE_DESCRIPTOR reply: the 40-byte fixed part, then the
// NUL-terminated strings its offsets name (an empty one is left out).
bytes descriptor_reply(DWORD bus, bool removable, std::vector<std::string> texts) {
    bytes out(40, 0);
    put32(out, 0, 40);
    out[10] = removable ? 1 : 0;
    put32(out, 28, bus);
    for (std::size_t i = 0; i < texts.size() && i < 4; ++i) {
        if (texts[i].empty()) continue;
        put32(out, 12 + 4 * i, static_cast<std::uint32_t>(out.size()));
        out.insert(out.end(), texts[i].begin(), texts[i].end());
        out.push_back(0);
    }
    put32(out, 4, static_cast<std::uint32_t>(out.size()));
    return out;
}

// Standard INQUIRY data with its revision at 32..35 and the RMB bit.
bytes inquiry_with_revision(const std::string& vendor, const std::string& product, std::string revision,
                            bool removable = false) {
    bytes d = inquiry_data(vendor, product);
    revision.resize(4, ' ');
    std::memcpy(d.data() + 32, revision.data(), 4);
    if (removable) d[1] = 0x80;
    return d;
}

struct drive_case {
    const char* what;
    std::optional<bytes> descriptor;  // none: the query fails
    std::optional<comp::identify_block> smart;
    std::optional<comp::identify_block> sat;
    std::optional<bytes> inquiry;
    // Expected.
    std::string model, serial, firmware, bus;
    std::optional<std::uint32_t> physical;  // set exactly when IDENTIFY data is there
    bool smart_supported;
    std::optional<std::string> inquiry_vendor;  // set exactly when INQUIRY data is kept
    std::vector<std::string> requests;
};

void program(scripted_device& disk, const drive_case& c) {
    if (c.descriptor) disk.reply(code_query_property, control_reply::data(*c.descriptor));
    else disk.reply(code_query_property, control_reply::failure(ERROR_INVALID_FUNCTION));
    disk.reply(code_smart_version, smart_version_reply(0x07));
    disk.reply(code_smart_data, c.smart ? smart_data_reply(*c.smart) : smart_data_reply(identify_data("X"), 0, 4));
    disk.reply(code_pass_through, [c](const request& r) {
        const std::string what = label(r);
        if (what == "ata_identify")
            return pass_through_reply(r, c.sat ? 0 : 2, c.sat ? std::span<const BYTE>(*c.sat) : std::span<const BYTE>());
        if (what == "inquiry" && c.inquiry) return pass_through_reply(r, 0, *c.inquiry);
        return pass_through_reply(r, 2, bytes(96, 0));
    });
}

class drive_identity_test : public probe_test {};

TEST_F(drive_identity_test, each_kind_of_drive) {
    const std::string geometry = "code " + std::to_string(code_geometry);
    const auto sata_block = ata_block({"  S3Z9NB0K123456A", "RVT04B6Q", "Samsung SSD 860 EVO 500GB",
                                       {{106, 0x6003}, {82, 0x7469}, {85, 0x7469}, {217, 1}}});
    const auto usb_block = ata_block({"WD-WCC3F1234567", "01.01A01", "WDC WD10EZEX-08WN4A0",
                                      {{106, 0x4000}, {82, 0xFFFF}, {217, 7200}}});
    const drive_case cases[] = {
        {"SATA disk: SMART IDENTIFY, then INQUIRY",
         descriptor_reply(11, false, {"", "Samsung SSD 860", "RVT0", "S3Z9"}), sata_block, std::nullopt,
         inquiry_with_revision("ATA", "Samsung SSD 860", "4B6Q"),
         "Samsung SSD 860 EVO 500GB", "S3Z9NB0K123456A", "RVT04B6Q", "SATA", 4096, true, "ATA",
         {"bus", "bus", "smart_version", "smart_data", "inquiry", geometry}},
        {"SAS disk: INQUIRY only",
         descriptor_reply(10, false, {"SEAGATE", "ST4000NM0023", "0004", "Z1Z0ABCD"}), std::nullopt,
         std::nullopt, inquiry_with_revision("SEAGATE", "ST4000NM0023", "0004"),
         "SEAGATE ST4000NM0023", "Z1Z0ABCD", "0004", "SAS", std::nullopt, false, "SEAGATE",
         {"bus", "bus", "ata_identify", "ata_information", "inquiry", "inquiry", geometry}},
        {"USB bridge: SAT IDENTIFY and the bridge's INQUIRY",
         descriptor_reply(7, true, {"WD", "Elements 25A2", "1026", ""}), std::nullopt, usb_block,
         inquiry_with_revision("WD", "Elements 25A2", "1026", true),
         "WDC WD10EZEX-08WN4A0", "WD-WCC3F1234567", "01.01A01", "USB", 512, false, "WD",
         {"bus", "bus", "ata_identify", "inquiry", geometry}},
        {"NVMe: the descriptor only",
         descriptor_reply(17, false, {"", "Samsung SSD 970 EVO Plus 1TB", "2B2QEXM7", "0025_38B5"}), std::nullopt,
         std::nullopt, inquiry_with_revision("NVMe", "Samsung SSD 970", "2B2Q"),
         "Samsung SSD 970 EVO Plus 1TB", "0025_38B5", "2B2QEXM7", "NVMe", std::nullopt, false, std::nullopt,
         {"bus", "bus", geometry}},
        {"no descriptor, nothing answers", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "", "", "", "",
         std::nullopt, false, std::nullopt,
         {"bus", "bus", "smart_version", "smart_data", "ata_identify", "ata_information", "inquiry", "inquiry",
          geometry}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        program(*disk, c);
        disk->clear_requests();
        const comp::drive_identity id = comp::read_drive_identity(handle, 0);
        EXPECT_EQ(labels(log()), c.requests);
        EXPECT_EQ(id.descriptor.has_value(), c.descriptor.has_value());
        if (id.descriptor) {
            EXPECT_EQ(comp::bus_type_name(id.descriptor->bus_type), c.bus);
        }
        ASSERT_EQ(id.ata.has_value(), c.physical.has_value());
        if (id.ata) {
            EXPECT_EQ(id.ata->model, c.model);
            EXPECT_EQ(id.ata->serial, c.serial);
            EXPECT_EQ(id.ata->firmware, c.firmware);
            EXPECT_EQ(id.ata->physical_sector_size, *c.physical);
            EXPECT_EQ(id.ata->smart_supported, c.smart_supported);
        }
        ASSERT_EQ(id.inquiry.has_value(), c.inquiry_vendor.has_value());
        if (id.inquiry) {
            EXPECT_EQ(id.inquiry->vendor, *c.inquiry_vendor);
        }
        EXPECT_EQ(id.logical_sector_size, 512u);
    }
}

// The USB bridge's INQUIRY: revision and RMB; the descriptor's removable.
TEST_F(drive_identity_test, inquiry_and_descriptor_details) {
    drive_case c{"usb", descriptor_reply(7, true, {"WD", "Elements 25A2", "1026", ""}), std::nullopt, std::nullopt,
                 inquiry_with_revision("WD", "Elements 25A2", "1026", true), "", "", "", "", std::nullopt, false,
                 std::nullopt, {}};
    program(*disk, c);
    const comp::drive_identity id = comp::read_drive_identity(handle, 0);
    ASSERT_TRUE(id.inquiry && id.descriptor);
    EXPECT_EQ(id.inquiry->product, "Elements 25A2");
    EXPECT_EQ(id.inquiry->revision, "1026");
    EXPECT_TRUE(id.inquiry->removable);
    EXPECT_TRUE(id.descriptor->removable);
    EXPECT_EQ(id.descriptor->serial, "");
    EXPECT_EQ(id.descriptor->revision, "1026");
}

struct words_case {
    const char* what;
    std::vector<std::pair<std::size_t, std::uint16_t>> words;
    std::uint32_t logical, physical;
    bool smart, enabled;
    std::uint16_t rotation;
};

TEST(ata_fields, sector_sizes_smart_and_rotation) {
    const words_case cases[] = {
        {"nothing reported", {}, 512, 512, false, false, 0},
        {"word 106 with bit 15 set is not valid", {{106, 0xE003}}, 512, 512, false, false, 0},
        {"word 106 without bit 14 is not valid", {{106, 0x2003}}, 512, 512, false, false, 0},
        {"eight 512-byte sectors per physical one", {{106, 0x6003}}, 512, 4096, false, false, 0},
        {"one sector per physical one", {{106, 0x4000}}, 512, 512, false, false, 0},
        {"a 4096-byte logical sector", {{106, 0x5000}, {117, 2048}}, 4096, 4096, false, false, 0},
        {"4096 logical, two per physical", {{106, 0x7001}, {117, 2048}}, 4096, 8192, false, false, 0},
        {"a logical length under 256 words is not taken", {{106, 0x5000}, {117, 100}}, 512, 512, false, false, 0},
        {"a logical length over 64 KiB is not taken", {{106, 0x5000}, {118, 1}}, 512, 512, false, false, 0},
        {"SMART supported, disabled", {{82, 0x0001}, {85, 0x0000}}, 512, 512, true, false, 0},
        {"SMART supported and enabled", {{82, 0x7469}, {85, 0x7469}}, 512, 512, true, true, 0},
        {"word 82 FFFFh means nothing", {{82, 0xFFFF}, {85, 0xFFFF}}, 512, 512, false, false, 0},
        {"word 85 FFFFh means nothing", {{82, 0x0001}, {85, 0xFFFF}}, 512, 512, true, false, 0},
        {"solid state", {{217, 1}}, 512, 512, false, false, 1},
        {"7200 rpm", {{217, 7200}}, 512, 512, false, false, 7200},
        {"a reserved rate", {{217, 0x0400}}, 512, 512, false, false, 0},
        {"FFFFh rate", {{217, 0xFFFF}}, 512, 512, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto a = comp::ata_fields(ata_block({"", "", "", c.words}));
        EXPECT_EQ(a.logical_sector_size, c.logical);
        EXPECT_EQ(a.physical_sector_size, c.physical);
        EXPECT_EQ(a.smart_supported, c.smart);
        EXPECT_EQ(a.smart_enabled, c.enabled);
        EXPECT_EQ(a.rotation_rate, c.rotation);
    }
}

TEST(ata_fields, texts_are_trimmed_and_cleaned) {
    auto b = ata_block({"    0000ABCD", "1.0 ", "  Disk\x81 Model", {}});
    const auto a = comp::ata_fields(b);
    EXPECT_EQ(a.serial, "0000ABCD");
    EXPECT_EQ(a.firmware, "1.0");
    EXPECT_EQ(a.model, "Disk_ Model");
    // A NUL ends the text.
    put_text(b, 27, 20, std::string("AB\0CD", 5));
    EXPECT_EQ(comp::ata_fields(b).model, "AB");
}

TEST(descriptor_fields, offsets_and_lengths) {
    bytes good = descriptor_reply(11, true, {" VEND", "PROD", "", "SER"});
    auto d = comp::descriptor_fields(good);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bus_type, 11u);
    EXPECT_TRUE(d->removable);
    EXPECT_EQ(d->vendor, "VEND");
    EXPECT_EQ(d->product, "PROD");
    EXPECT_EQ(d->revision, "");
    EXPECT_EQ(d->serial, "SER");

    EXPECT_FALSE(comp::descriptor_fields(std::span<const BYTE>(good.data(), 31)));
    bytes old = good;
    put32(old, 0, 24);
    EXPECT_FALSE(comp::descriptor_fields(old));

    // An offset into the fixed part or past the reply names nothing; a
    // string cut by the reply's end ends there.
    bytes odd = good;
    put32(odd, 12, 28);  // BusType's bytes, 0Bh 00h ...
    put32(odd, 16, static_cast<std::uint32_t>(odd.size()));
    odd.pop_back();
    d = comp::descriptor_fields(odd);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->vendor, "");
    EXPECT_EQ(d->product, "");
    EXPECT_EQ(d->serial, "SER");
    odd.pop_back();
    EXPECT_EQ(comp::descriptor_fields(odd)->serial, "SE");
}

TEST(bus_type_name, known_and_unknown) {
    const std::pair<DWORD, const char*> cases[] = {{0, "unknown"}, {1, "SCSI"},  {7, "USB"},
                                                   {10, "SAS"},    {11, "SATA"}, {15, "file-backed virtual"},
                                                   {17, "NVMe"},   {20, "NVMe over Fabrics"}, {21, "unknown (21)"},
                                                   {0xFFFFFFFFu, "unknown (4294967295)"}};
    for (auto [bus, name] : cases) EXPECT_EQ(comp::bus_type_name(bus), name) << bus;
}

}  // namespace
}  // namespace identify_testing
