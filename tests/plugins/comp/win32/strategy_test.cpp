// identify_drive: which probes each bus type gets, in which order, and which
// probe's answer decides the result.
#include "probe_support.h"

namespace identify_testing {
namespace {

using comp::identify_block;
using comp::identify_result;

// What the scripted drive answers. A probe that is not set up to succeed
// fails as late as it can: SMART with a device error after a version reply
// that offers IDENTIFY, pass-through with CHECK CONDITION.
struct drive_script {
    std::optional<DWORD> bus;  // nullopt: the storage property query fails
    bool smart = false;
    bool ata_identify = false;
    bool ata_information = false;
    bool full_page = true;  // the page carries usable IDENTIFY data
    bool inquiry = false;
};

const identify_block smart_block = identify_data("SMART DISK");
const identify_block sat_block = identify_data("SAT DISK");
const identify_block page_block = identify_data("PAGE DISK");

void program(scripted_device& disk, const drive_script& s) {
    if (s.bus) disk.reply(code_query_property, bus_reply(*s.bus));
    else disk.reply(code_query_property, control_reply::failure(ERROR_INVALID_FUNCTION));
    disk.reply(code_smart_version, smart_version_reply(0x07));
    disk.reply(code_smart_data, smart_data_reply(smart_block, 0, s.smart ? 0 : 0x04));
    disk.reply(code_pass_through, [s](const request& r) {
        const std::string what = label(r);
        if (what == "ata_identify")
            return pass_through_reply(r, s.ata_identify ? 0 : 2, sat_block);
        if (what == "ata_information") {
            const bytes page = ata_information_page("linux", "libata", s.full_page ? page_block : bad_sum(page_block));
            return pass_through_reply(r, s.ata_information ? 0 : 2, page);
        }
        return pass_through_reply(r, s.inquiry ? 0 : 2, inquiry_data("VEND", "Model X1"));
    });
}

using sequence = std::vector<std::string>;

const sequence all_four = {"bus", "smart_version", "smart_data", "ata_identify", "ata_information", "inquiry"};
const sequence scsi_like = {"bus", "ata_identify", "ata_information", "inquiry"};
const sequence ata_like = {"bus", "smart_version", "smart_data", "inquiry"};
const sequence raid = {"bus", "inquiry"};
const sequence bus_only = {"bus"};

struct bus_row {
    std::optional<DWORD> bus;
    const sequence* requests;
};

class strategy_test : public probe_test {
protected:
    identify_result run(BYTE drive_number = 0) {
        block = identify_block{};
        block.fill(0x5A);
        text = "before";
        disk->clear_requests();
        return comp::identify_drive(handle, drive_number, block, text);
    }
    identify_block untouched() const {
        identify_block b;
        b.fill(0x5A);
        return b;
    }

    identify_block block{};
    std::string text;
};

// With every probe failing, each bus type shows the whole of its row.
TEST_F(strategy_test, requests_per_bus_type) {
    const bus_row rows[] = {
        {std::nullopt, &all_four},  // the query fails: taken as BusTypeUnknown
        {0, &all_four},
        {1, &scsi_like},
        {2, &bus_only},  // ATAPI
        {3, &ata_like},
        {4, &scsi_like},
        {5, &scsi_like},
        {6, &scsi_like},
        {7, &scsi_like},
        {8, &raid},
        {9, &scsi_like},
        {10, &scsi_like},
        {11, &ata_like},
        {12, &bus_only},
        {13, &bus_only},
        {14, &bus_only},
        {15, &bus_only},
        {16, &bus_only},
        {17, &bus_only},  // NVMe
        {20, &bus_only},
        {0x7F, &bus_only},
        {0x80000000u, &bus_only},  // compared unsigned
        {0xFFFFFFFFu, &bus_only},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bus ? "bus type " + std::to_string(*row.bus) : std::string("failed bus query"));
        program(*disk, drive_script{row.bus});
        EXPECT_EQ(run(), identify_result::nothing);
        EXPECT_EQ(labels(log()), *row.requests);
        EXPECT_EQ(block, untouched());
        EXPECT_EQ(text, "before");
    }
}

// A bus query reply too old to be trusted also means BusTypeUnknown.
TEST_F(strategy_test, old_descriptor_is_unknown_bus) {
    program(*disk, drive_script{BusTypeUsb});
    disk->reply(code_query_property, bus_reply(BusTypeUsb, 31));
    EXPECT_EQ(run(), identify_result::nothing);
    EXPECT_EQ(labels(log()), all_four);
}

struct outcome_row {
    const char* what;
    drive_script script;
    identify_result result;
    sequence requests;
    const identify_block* block;  // null: untouched
    const char* text;             // null: untouched
};

TEST_F(strategy_test, first_success_decides) {
    const auto smart = identify_result::smart, sat = identify_result::sat, sat_text = identify_result::sat_text,
               inquiry = identify_result::inquiry, none = identify_result::nothing;
    const outcome_row rows[] = {
        {"unknown bus, all answer", {0, true, true, true, true, true}, smart,
         {"bus", "smart_version", "smart_data"}, &smart_block, nullptr},
        {"unknown bus, SAT IDENTIFY", {0, false, true, true, true, true}, sat,
         {"bus", "smart_version", "smart_data", "ata_identify"}, &sat_block, nullptr},
        {"unknown bus, full page", {0, false, false, true, true, true}, sat,
         {"bus", "smart_version", "smart_data", "ata_identify", "ata_information"}, &page_block, "linux libata"},
        {"unknown bus, page text only", {0, false, false, true, false, true}, sat_text,
         {"bus", "smart_version", "smart_data", "ata_identify", "ata_information"}, nullptr, "linux libata"},
        {"unknown bus, INQUIRY", {0, false, false, false, true, true}, inquiry, all_four, nullptr, "VEND Model X1"},
        {"SCSI, all answer", {1, true, true, true, true, true}, sat, {"bus", "ata_identify"}, &sat_block, nullptr},
        {"USB, INQUIRY only", {7, true, false, false, true, true}, inquiry, scsi_like, nullptr, "VEND Model X1"},
        {"ATA, all answer", {3, true, true, true, true, true}, smart, {"bus", "smart_version", "smart_data"},
         &smart_block, nullptr},
        {"SATA, SMART fails", {11, false, true, true, true, true}, inquiry, ata_like, nullptr, "VEND Model X1"},
        {"RAID, all answer", {8, true, true, true, true, true}, inquiry, raid, nullptr, "VEND Model X1"},
        {"ATAPI, all answer", {2, true, true, true, true, true}, none, bus_only, nullptr, nullptr},
        {"SD, all answer", {12, true, true, true, true, true}, none, bus_only, nullptr, nullptr},
        {"NVMe, all answer", {17, true, true, true, true, true}, none, bus_only, nullptr, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        program(*disk, row.script);
        EXPECT_EQ(run(), row.result);
        EXPECT_EQ(labels(log()), row.requests);
        EXPECT_EQ(block, row.block ? *row.block : untouched());
        EXPECT_EQ(text, row.text ? row.text : "before");
    }
}

// A SMART driver that does not offer IDENTIFY gets no data request; on ATA
// buses INQUIRY comes next.
TEST_F(strategy_test, smart_without_capability_falls_to_inquiry) {
    program(*disk, drive_script{BusTypeAta, true, false, false, true, true});
    disk->reply(code_smart_version, smart_version_reply(0x04));
    EXPECT_EQ(run(), identify_result::inquiry);
    EXPECT_EQ(labels(log()), (sequence{"bus", "smart_version", "inquiry"}));
    EXPECT_EQ(text, "VEND Model X1");
}

// Only the SMART request carries the drive number.
TEST_F(strategy_test, drive_number_reaches_smart_only) {
    program(*disk, drive_script{0});
    run(0xC3);
    auto l = log();
    ASSERT_EQ(labels(l), all_four);
    ASSERT_EQ(l[2].input.size(), 32u);
    EXPECT_EQ(l[2].input[12], 0xC3);
    for (std::size_t i = 3; i < l.size(); ++i) EXPECT_EQ(std::count(l[i].input.begin(), l[i].input.end(), 0xC3), 0);
}

}  // namespace
}  // namespace identify_testing
