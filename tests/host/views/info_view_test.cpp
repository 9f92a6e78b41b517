// kalo info's document: which probe's answer each headline field takes,
// and null where no probe answered.
#include <gtest/gtest.h>

#include "views/info_view.h"

namespace host {
namespace {

comp::ata_identity ata(std::string model, std::string serial, std::string firmware, std::uint32_t physical,
                       bool smart) {
    comp::ata_identity a;
    a.model = std::move(model);
    a.serial = std::move(serial);
    a.firmware = std::move(firmware);
    a.physical_sector_size = physical;
    a.smart_supported = smart;
    return a;
}

comp::inquiry_identity inquiry(std::string vendor, std::string product, std::string revision) {
    comp::inquiry_identity q;
    q.vendor = std::move(vendor);
    q.product = std::move(product);
    q.revision = std::move(revision);
    return q;
}

comp::device_descriptor descriptor(DWORD bus, std::string vendor, std::string product, std::string revision,
                                   std::string serial) {
    comp::device_descriptor d;
    d.bus_type = bus;
    d.vendor = std::move(vendor);
    d.product = std::move(product);
    d.revision = std::move(revision);
    d.serial = std::move(serial);
    return d;
}

struct info_case {
    const char* what;
    comp::drive_identity id;
    json model, serial, firmware, bus, physical, smart;
};

TEST(info_view, headline_fields_take_the_best_answer) {
    const auto sata = descriptor(11, "", "Samsung SSD 860", "RVT0", "S3Z9");
    const info_case cases[] = {
        {"IDENTIFY DEVICE first",
         {sata, ata("Samsung SSD 860 EVO", "S3Z9NB0K", "RVT04B6Q", 4096, true), inquiry("ATA", "Samsung SSD", "4B6Q"),
          512},
         "Samsung SSD 860 EVO", "S3Z9NB0K", "RVT04B6Q", "SATA", 4096, true},
        {"IDENTIFY DEVICE with empty texts gives way",
         {sata, ata("", "", "", 512, false), inquiry("ATA", "Samsung SSD", "4B6Q"), 512},
         "ATA Samsung SSD", "S3Z9", "4B6Q", "SATA", 512, false},
        {"INQUIRY, then the descriptor's serial",
         {descriptor(10, "SEAGATE", "ST4000", "0004", "Z1Z0"), std::nullopt, inquiry("SEAGATE", "ST4000NM", "0005"),
          512},
         "SEAGATE ST4000NM", "Z1Z0", "0005", "SAS", nullptr, nullptr},
        {"the descriptor alone",
         {descriptor(17, "", "Samsung SSD 970", "2B2QEXM7", "0025_38B5"), std::nullopt, std::nullopt, 512},
         "Samsung SSD 970", "0025_38B5", "2B2QEXM7", "NVMe", nullptr, nullptr},
        {"nothing answered", {std::nullopt, std::nullopt, std::nullopt, 0}, "", "", "", nullptr, nullptr, nullptr},
    };
    drive_entry d;
    d.index = 3;
    d.has_name = true;
    d.name = "disk";
    d.size = 1 << 20;
    d.sector_size = 512;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        drive_info info;
        info.facts.device = "/dev/sdz";
        info.identity = c.id;
        const json doc = drive_info_json(d, info);
        EXPECT_EQ(doc["device"], "/dev/sdz");
        EXPECT_TRUE(doc["image_file"].is_null());
        const json& id = doc["identity"];
        EXPECT_EQ(id["model"], c.model);
        EXPECT_EQ(id["serial_number"], c.serial);
        EXPECT_EQ(id["firmware_revision"], c.firmware);
        EXPECT_EQ(id["bus_type"], c.bus);
        EXPECT_EQ(id["physical_sector_size"], c.physical);
        EXPECT_EQ(id["smart_supported"], c.smart);
        EXPECT_EQ(id["logical_sector_size"], c.id.logical_sector_size);
        EXPECT_EQ(id["ata"].is_null(), !c.id.ata);
        EXPECT_EQ(id["inquiry"].is_null(), !c.id.inquiry);
    }
}

TEST(info_view, unopened_and_remote_drives_have_no_identity) {
    drive_entry d;
    drive_info unopened;
    unopened.error = "\\\\.\\PhysicalDrive0: permission denied";
    json doc = drive_info_json(d, unopened);
    EXPECT_TRUE(doc["identity"].is_null());
    EXPECT_EQ(doc["identity_error"], unopened.error);
    EXPECT_EQ(doc["mode"], "local");
    drive_info remote;
    remote.remote = true;
    doc = drive_info_json(d, remote);
    EXPECT_TRUE(doc["identity"].is_null());
    EXPECT_FALSE(doc.contains("identity_error"));
    EXPECT_EQ(doc["mode"], "remote");
}

}  // namespace
}  // namespace host
