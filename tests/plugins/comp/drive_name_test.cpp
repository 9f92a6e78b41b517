// Drive naming: the model text, the friendly name, their combination and
// the fallback, over scripted devices that answer the identification probes.
#include <windows.h>
#include <ntddscsi.h>
#include <winioctl.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <scripted_device.h>

#include "comp.h"
#include "drive_name.h"
#include "exports.h"
#include "messages_double.h"
#include "win32/setupapi_wrap.h"

using namespace win32compat::testing;

namespace {

std::array<BYTE, 512> identify_with_model(std::string model40) {
    // The model field holds two characters per word, the first in the high byte.
    model40.resize(40, ' ');
    std::array<BYTE, 512> block{};
    for (std::size_t k = 0; k < 20; ++k) {
        block[55 + 2 * k] = static_cast<BYTE>(model40[2 * k]);
        block[54 + 2 * k] = static_cast<BYTE>(model40[2 * k + 1]);
    }
    return block;
}

std::string padded(std::string s, std::size_t n, char fill = ' ') {
    s.resize(n, fill);
    return s;
}

TEST(model_from_identify, swaps_trims_cuts_and_replaces) {
    struct {
        std::string field;
        std::string model;
    } cases[] = {
        {padded("XD-1000 DISK", 40), "XD-1000 DISK"},
        {padded("AB  ", 40, '\0'), "AB  "},         // blanks before NUL padding stay
        {std::string(40, ' '), ""},
        {padded("Caf\xE9 Disk", 40), "Caf_ Disk"},  // bytes of 80h and above
        {padded("A\x80" "B\x7F" "C", 40), "A_B\x7F" "C"},  // 80h is the first byte replaced, 7Fh stays
        {padded("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", 40), "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd"},
        {padded(" lead", 40), " lead"},
        {std::string(40, '\0'), ""},                    // all NUL
        {padded("X", 40), "X"},                         // one character
        {padded("X", 40, '\0'), "X"},
        {std::string(39, ' ') + "X", std::string(39, ' ') + "X"},  // only the last character
        {padded("AB\t", 40), "AB\t"},                   // a tab is no blank
        {padded("AB\t ", 40, '\0'), "AB\t "},
        {padded("\xFF", 40), "_"},
    };
    for (const auto& c : cases) {
        auto block = identify_with_model(c.field);
        EXPECT_EQ(comp::model_from_identify(block), c.model) << c.field;
    }
}

TEST(names_overlap, ignores_blanks_but_not_case) {
    struct {
        const char* a;
        const char* b;
        bool overlap;
    } cases[] = {
        {"VEND Model X1 USB Device", "VEND Model X1", true},
        {"VEND Model X1", "VEND Model X1 USB Device", true},
        {"Disk drive", "VEND Model X1", false},
        {"VEND MODEL X1 USB Device", "VEND Model X1", false},
        {"V E N D", "VEND", true},
        {"", "anything", true},
        {"   ", "x", true},
        {"abc", "", true},
        // Containment anywhere, not only at the start.
        {"USB VEND Model X1 Device", "VEND Model X1", true},
        {"VEND Model X1", "Generic VEND Model X1", true},
        {"Disk drive VEND Model X1", "VEND Model X1", true},
        {"x y", "axyb", true},
        {"VEND Model X2", "VEND Model X1", false},
        {"VEND Mod", "VEND Model X1 USB", true},
        // Only blanks are removed.
        {"VEND\tModel", "VENDModel", false},
        {"VENDModel", "VEND\tModel", false},
        {"VEND\tModel", "VEND\t Model", true},
    };
    for (const auto& c : cases) EXPECT_EQ(comp::names_overlap(c.a, c.b), c.overlap) << c.a << " / " << c.b;
}

// Which probe succeeds on the scripted drive.
enum class answer { nothing, smart, sat_identify, ata_page_text, inquiry };

std::vector<BYTE> inquiry_data(const std::string& vendor8, const std::string& product16, std::size_t size) {
    std::vector<BYTE> data(size, 0);
    std::memcpy(data.data() + 8, vendor8.data(), 8);
    std::memcpy(data.data() + 16, product16.data(), 16);
    return data;
}

// A pass-through reply: the caller's header, then the data area at 92.
control_reply pass_through(const request& r, const std::vector<BYTE>& data, DWORD returned) {
    std::vector<BYTE> out(r.out_capacity, 0);
    std::memcpy(out.data(), r.input.data(), std::min<std::size_t>(r.input.size(), out.size()));
    std::memcpy(out.data() + 92, data.data(), std::min(data.size(), out.size() - 92));
    return control_reply{ERROR_SUCCESS, out, returned};
}

std::shared_ptr<scripted_device> identifying_disk(answer a, const std::string& model40, const std::string& vendor,
                                                  const std::string& product) {
    auto disk = std::make_shared<scripted_device>(std::vector<BYTE>(1 << 20));
    auto block = identify_with_model(model40);
    if (a == answer::smart) {
        std::vector<BYTE> version(24, 0);
        version[4] = 1;  // CAP_ATA_ID_CMD
        disk->reply(SMART_GET_VERSION, control_reply::data(version));
        std::vector<BYTE> out(528, 0);
        std::memcpy(out.data() + 16, block.data(), 512);
        disk->reply(SMART_RCV_DRIVE_DATA, control_reply::data(out));
    }
    disk->reply(IOCTL_SCSI_PASS_THROUGH, [=](const request& r) -> control_reply {
        BYTE op = r.input.size() > 36 ? r.input[36] : 0;
        BYTE evpd = r.input.size() > 37 ? r.input[37] : 0;
        if (op == 0xA1 && a == answer::sat_identify) return pass_through(r, {block.begin(), block.end()}, 604);
        if (op == 0x12 && evpd == 1 && a == answer::ata_page_text)
            return pass_through(r, inquiry_data(vendor, product, 572), 124);
        if (op == 0x12 && evpd == 0 && a == answer::inquiry)
            return pass_through(r, inquiry_data(vendor, product, 96), 188);
        return control_reply::failure(ERROR_INVALID_FUNCTION);
    });
    return disk;
}

struct naming_case {
    const char* what;
    answer probe;
    std::string model40;
    std::string vendor;
    std::string product;
    bool listed;              // the disk has an interface and so a friendly name
    std::u16string friendly;
    std::string name;
};

class name_drive_test : public ::testing::Test {
protected:
    void SetUp() override {
        clear_drives();
        comp::disk_names.reset();
    }
    void TearDown() override {
        clear_drives();
        comp::disk_names.reset();
    }

    std::string name_of(std::uint32_t index, std::shared_ptr<scripted_device> disk, attach_options options) {
        attach_drive(index, disk, options);
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(index);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING, 0x60000000, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        std::string name;
        comp::name_drive(h, index, name);
        CloseHandle(h);
        return name;
    }
};

TEST_F(name_drive_test, outcomes_by_probe_and_friendly_name) {
    const std::string model = padded("XD-1000 DISK", 40);
    const std::string blank(40, ' ');
    const std::string vend = "VEND    ", prod = padded("Model X1", 16);
    naming_case cases[] = {
        {"smart model, friendly name not asked", answer::smart, model, "", "", true, u"Friendly", "XD-1000 DISK"},
        {"smart blank model, friendly", answer::smart, blank, "", "", true, u"Friendly", "Friendly"},
        {"smart blank model, no friendly", answer::smart, blank, "", "", false, u"", "Physical Drive 3"},
        {"sat model, no friendly", answer::sat_identify, model, "", "", false, u"", "XD-1000 DISK"},
        {"sat blank model, no friendly", answer::sat_identify, blank, "", "", false, u"", "Physical Drive 3"},
        {"sat model, friendly apart", answer::sat_identify, model, "", "", true, u"Disk drive", "Disk drive (XD-1000 DISK)"},
        {"sat blank model, friendly", answer::sat_identify, blank, "", "", true, u"Disk drive", "Disk drive"},
        {"sat model inside friendly", answer::sat_identify, model, "", "", true, u"XD-1000DISK ATA Device", "XD-1000DISK ATA Device"},
        {"page text, no friendly", answer::ata_page_text, "", vend, prod, false, u"", "VEND Model X1"},
        {"page text apart", answer::ata_page_text, "", vend, prod, true, u"Disk drive", "Disk drive (VEND Model X1)"},
        {"page text inside friendly", answer::ata_page_text, "", vend, prod, true, u"SAT VEND Model X1 Device",
         "SAT VEND Model X1 Device"},
        {"smart all-NUL model, friendly", answer::smart, std::string(40, '\0'), "", "", true, u"Friendly", "Friendly"},
        {"smart all-NUL model, no friendly", answer::smart, std::string(40, '\0'), "", "", false, u"",
         "Physical Drive 3"},
        {"smart one-character model", answer::smart, "X", "", "", true, u"Friendly", "X"},
        {"sat one-character model, friendly apart", answer::sat_identify, "X", "", "", true, u"Disk drive",
         "Disk drive (X)"},
        {"sat model in the middle of friendly", answer::sat_identify, model, "", "", true, u"USB XD-1000 DISK Device",
         "USB XD-1000 DISK Device"},
        {"inquiry, no friendly", answer::inquiry, "", vend, prod, false, u"", "VEND Model X1"},
        {"inquiry inside friendly", answer::inquiry, "", vend, prod, true, u"VEND Model X1 USB Device", "VEND Model X1 USB Device"},
        {"inquiry apart", answer::inquiry, "", vend, prod, true, u"Disk drive", "Disk drive (VEND Model X1)"},
        {"inquiry, case differs", answer::inquiry, "", vend, prod, true, u"VEND MODEL X1 USB Device",
         "VEND MODEL X1 USB Device (VEND Model X1)"},
        {"inquiry, empty friendly", answer::inquiry, "", vend, prod, true, u"", "Physical Drive 3"},
        {"nothing, friendly", answer::nothing, "", "", "", true, u"Friendly Disk", "Friendly Disk"},
        {"nothing, no friendly", answer::nothing, "", "", "", false, u"", "Physical Drive 3"},
        {"nothing, non-ASCII friendly", answer::nothing, "", "", "", true, u"Platte \u00e9\u4e2d", "Platte \xC3\xA9\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        comp::disk_names.reset();
        attach_options options;
        options.friendly_name = c.friendly;
        options.has_disk_interface = c.listed;
        EXPECT_EQ(name_of(3, identifying_disk(c.probe, c.model40, c.vendor, c.product), options), c.name) << c.what;
    }
}

TEST_F(name_drive_test, a_smart_model_never_asks_for_the_friendly_name) {
    auto disk = identifying_disk(answer::smart, padded("XD-1000 DISK", 40), "", "");
    name_of(0, disk, attach_options{});
    // The friendly-name walk would open the disk's interface and ask for its number.
    for (const auto& r : disk->control_requests()) EXPECT_NE(r.code, IOCTL_STORAGE_GET_DEVICE_NUMBER);
}

TEST_F(name_drive_test, fallback_carries_the_index_in_decimal) {
    attach_options unlisted;
    unlisted.has_disk_interface = false;
    EXPECT_EQ(name_of(7, identifying_disk(answer::nothing, "", "", ""), unlisted), "Physical Drive 7");
    EXPECT_EQ(name_of(200, identifying_disk(answer::nothing, "", "", ""), unlisted), "Physical Drive 200");
}

// Indexes from 128 to 255 are named with their own number: the fallback
// prints it, and the friendly name is looked up under it.
TEST_F(name_drive_test, drives_above_127_are_named_with_their_own_number) {
    for (std::uint32_t index : {127u, 128u, 200u, 254u, 255u}) {
        SCOPED_TRACE(index);
        attach_options unlisted;
        unlisted.has_disk_interface = false;
        EXPECT_EQ(name_of(index, identifying_disk(answer::nothing, "", "", ""), unlisted),
                  "Physical Drive " + std::to_string(index));
        clear_drives();
        comp::disk_names.reset();

        attach_options listed;
        listed.friendly_name = u"Disk " + std::u16string(1, char16_t(u'a' + index % 26));
        const std::string friendly = "Disk " + std::string(1, char('a' + index % 26));
        // Another disk under the index's low seven bits, so that a lookup
        // under a cut number finds the wrong name.
        attach_drive(index & 0x7F, identifying_disk(answer::nothing, "", "", ""), {.friendly_name = u"Wrong"});
        EXPECT_EQ(name_of(index, identifying_disk(answer::nothing, "", "", ""), listed), friendly);
        clear_drives();
        comp::disk_names.reset();
    }
}

// The SMART request names the drive by the low byte of the disk index.
TEST_F(name_drive_test, the_smart_request_carries_the_index_as_drive_number) {
    for (std::uint32_t index : {0u, 3u, 200u}) {
        auto disk = identifying_disk(answer::smart, padded("XD-1000 DISK", 40), "", "");
        attach_options unlisted;
        unlisted.has_disk_interface = false;
        EXPECT_EQ(name_of(index, disk, unlisted), "XD-1000 DISK");
        std::size_t smart_requests = 0;
        for (const auto& r : disk->control_requests()) {
            if (r.code != SMART_RCV_DRIVE_DATA) continue;
            ++smart_requests;
            ASSERT_GE(r.input.size(), 13u);
            EXPECT_EQ(r.input[12], static_cast<BYTE>(index)) << index;  // bDriveNumber
        }
        EXPECT_EQ(smart_requests, 1u) << index;
        clear_drives();
    }
}

// The fallback's pattern is the translation of "Physical Drive %u"; a
// translation that is no pattern for one argument raises out of naming.
TEST_F(name_drive_test, fallback_pattern_is_translated_and_a_bad_one_raises) {
    struct {
        const char* translated;
        const char* name;  // null: naming raises
    } cases[] = {
        {"Laufwerk %u", "Laufwerk 7"},
        {"Laufwerk Nr. %1%", "Laufwerk Nr. 7"},
        {"Laufwerk %u von %u", nullptr},
        {"Laufwerk", nullptr},
    };
    attach_options unlisted;
    unlisted.has_disk_interface = false;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.translated);
        kalo_test::install_messages({.open_result = 1, .texts = {{"Physical Drive %u", c.translated}}});
        load();
        if (c.name) {
            EXPECT_EQ(name_of(7, identifying_disk(answer::nothing, "", "", ""), unlisted), c.name);
        } else {
            attach_drive(7, identifying_disk(answer::nothing, "", "", ""), unlisted);
            HANDLE h = CreateFileA("\\\\.\\PhysicalDrive7", GENERIC_READ | GENERIC_WRITE, 3, nullptr, OPEN_EXISTING,
                                   0x60000000, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            std::string name;
            EXPECT_THROW(comp::name_drive(h, 7, name), std::exception);
            CloseHandle(h);
        }
        unload();
        std::locale::global(std::locale::classic());
    }
}

}  // namespace
