// Each probe's requests, byte for byte, and how each reply decides its result.
#include "probe_support.h"

#include <algorithm>

namespace identify_testing {
namespace {

using comp::identify_block;
using comp::identify_result;

// The 56 bytes of a SCSI_PASS_THROUGH request (64-bit layout), from offsets.
bytes pass_through_input(BYTE cdb_length, DWORD transfer, std::initializer_list<BYTE> cdb) {
    bytes b(56, 0);
    b[0] = 56;           // Length
    b[6] = cdb_length;   // CdbLength
    b[7] = 32;           // SenseInfoLength
    b[8] = 1;            // DataIn
    put32(b, 12, transfer);
    put32(b, 16, 2);     // TimeOutValue
    b[24] = 92;          // DataBufferOffset (8 bytes)
    put32(b, 32, 60);    // SenseInfoOffset
    std::copy(cdb.begin(), cdb.end(), b.begin() + 36);
    return b;
}

identify_block filled(BYTE v) {
    identify_block b;
    b.fill(v);
    return b;
}

// ---------------------------------------------------------------------------
// Byte-exact requests

TEST_F(probe_test, bus_query_request) {
    disk->reply(code_query_property, bus_reply(BusTypeSata));
    EXPECT_EQ(comp::query_bus_type(handle), 11u);
    auto l = log();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].code, 0x002D1400u);
    EXPECT_EQ(l[0].input, bytes(12, 0));
    EXPECT_EQ(l[0].out_capacity, 40u);
}

TEST_F(probe_test, smart_requests) {
    disk->reply(code_smart_version, smart_version_reply(0x07));
    disk->reply(code_smart_data, smart_data_reply(identify_data("M")));
    identify_block block{};
    EXPECT_TRUE(comp::smart_identify(handle, 0x2A, block));
    auto l = log();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].code, 0x00074080u);
    EXPECT_TRUE(l[0].input.empty());
    EXPECT_EQ(l[0].out_capacity, 24u);
    EXPECT_EQ(l[1].code, 0x0007C088u);
    const bytes expected = {
        0x00, 0x02, 0x00, 0x00,                          // cBufferSize 512
        0x00, 0x01, 0x01, 0x00, 0x00, 0xA0, 0xEC, 0x00,  // IDEREGS: IDENTIFY DEVICE
        0x2A, 0x00, 0x00, 0x00,                          // bDriveNumber, reserved
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // dwReserved
    };
    EXPECT_EQ(l[1].input, expected);
    EXPECT_EQ(l[1].out_capacity, 528u);
}

TEST_F(probe_test, ata_pass_through_request) {
    disk->reply(code_pass_through, control_reply::failure(ERROR_INVALID_FUNCTION));
    identify_block block{};
    EXPECT_FALSE(comp::sat_identify(handle, block));
    auto l = log();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].code, 0x0004D004u);
    const bytes expected = {
        0x38, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x20,  // Length 56, status, path/target/lun, CDB 12, sense 32
        0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00,  // DataIn, alignment, DataTransferLength 512
        0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // TimeOutValue 2, alignment
        0x5C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // DataBufferOffset 92
        0x3C, 0x00, 0x00, 0x00,                          // SenseInfoOffset 60
        0xA1, 0x08, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00,  // ATA PASS-THROUGH (12)
        0x00, 0xEC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00,                          // alignment
    };
    EXPECT_EQ(l[0].input, expected);
    EXPECT_EQ(l[0].input, pass_through_input(12, 512, {0xA1, 0x08, 0x0E, 0x00, 0x01, 0, 0, 0, 0, 0xEC, 0, 0}));
    EXPECT_EQ(l[0].out_capacity, 604u);
}

TEST_F(probe_test, ata_information_request) {
    disk->reply(code_pass_through, control_reply::failure(ERROR_INVALID_FUNCTION));
    identify_block block{};
    std::string text;
    EXPECT_EQ(comp::sat_ata_information(handle, block, text), identify_result::nothing);
    auto l = log();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].code, 0x0004D004u);
    EXPECT_EQ(l[0].input, pass_through_input(6, 572, {0x12, 0x01, 0x89, 0x02, 0x3C, 0x00}));
    EXPECT_EQ(l[0].out_capacity, 664u);
}

TEST_F(probe_test, standard_inquiry_request) {
    disk->reply(code_pass_through, control_reply::failure(ERROR_INVALID_FUNCTION));
    std::string text;
    EXPECT_EQ(comp::scsi_inquiry(handle, text), identify_result::nothing);
    auto l = log();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].code, 0x0004D004u);
    EXPECT_EQ(l[0].input, pass_through_input(6, 96, {0x12, 0x00, 0x00, 0x00, 0x60, 0x00}));
    EXPECT_EQ(l[0].out_capacity, 188u);
}

// ---------------------------------------------------------------------------
// Output buffers as the device sees them when the request is made

TEST_F(probe_test, output_buffers_are_prepared_before_each_request) {
    disk->reply(code_query_property, control_reply::failure(ERROR_INVALID_FUNCTION));
    EXPECT_EQ(comp::query_bus_type(handle), 0u);
    disk->reply(code_smart_version, smart_version_reply(0x01));
    disk->reply(code_smart_data, control_reply::failure(ERROR_IO_DEVICE));
    identify_block block{};
    EXPECT_FALSE(comp::smart_identify(handle, 0, block));
    auto l = log();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].output, bytes(40, 0)) << "the device descriptor";
    EXPECT_EQ(l[1].output, bytes(24, 0)) << "the SMART version";
    bytes smart_out(528, 0);
    smart_out[1] = 0x02;     // cBufferSize 512
    smart_out[526] = 0xA5;   // data byte 510: the integrity signature
    EXPECT_EQ(l[2].output, smart_out);
}

// The SMART command is the same for every drive number but byte 12: the
// drive-head register stays A0h for odd numbers too.
TEST_F(probe_test, smart_request_differs_only_in_the_drive_number) {
    disk->reply(code_smart_version, smart_version_reply(0x01));
    disk->reply(code_smart_data, smart_data_reply(identify_data("M")));
    for (BYTE number : {0x00, 0x01, 0x02, 0x03, 0x7F, 0x80, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(number));
        disk->clear_requests();
        identify_block block{};
        EXPECT_TRUE(comp::smart_identify(handle, number, block));
        auto l = log();
        ASSERT_EQ(l.size(), 2u);
        bytes expected(32, 0);
        expected[1] = 0x02;
        expected[5] = 1;
        expected[6] = 1;
        expected[9] = 0xA0;
        expected[10] = 0xEC;
        expected[12] = number;
        EXPECT_EQ(l[1].input, expected);
    }
}

// One buffer is input and output of a pass-through request: at the call it
// holds the request structure, zeros up to the data area, and a zeroed data
// area that carries the integrity signature where IDENTIFY data is asked for.
TEST_F(probe_test, pass_through_buffers_are_zeroed_around_the_request) {
    struct probe_case {
        const char* what;
        std::size_t size;
        std::optional<std::size_t> signature;  // buffer offset of the A5h byte
        void (*run)(HANDLE);
    } cases[] = {
        {"ATA PASS-THROUGH", 604, 602,
         [](HANDLE h) {
             identify_block b{};
             comp::sat_identify(h, b);
         }},
        {"ATA Information page", 664, 662,
         [](HANDLE h) {
             identify_block b{};
             std::string t;
             comp::sat_ata_information(h, b, t);
         }},
        {"standard INQUIRY", 188, std::nullopt,
         [](HANDLE h) {
             std::string t;
             comp::scsi_inquiry(h, t);
         }},
    };
    disk->reply(code_pass_through, control_reply::failure(ERROR_INVALID_FUNCTION));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk->clear_requests();
        c.run(handle);
        auto l = log();
        ASSERT_EQ(l.size(), 1u);
        ASSERT_EQ(l[0].input.size(), 56u);
        bytes expected = l[0].input;
        expected.resize(c.size, 0);
        if (c.signature) expected[*c.signature] = 0xA5;
        EXPECT_EQ(l[0].output, expected);
    }
}

// ---------------------------------------------------------------------------
// Bus query replies

struct bus_case {
    const char* what;
    control_reply reply;
    DWORD expected;
};

TEST_F(probe_test, bus_query_replies) {
    const bus_case cases[] = {
        {"request fails", control_reply::failure(ERROR_INVALID_FUNCTION), 0},
        // A failed request is failed, whatever its error and what came back.
        {"fails with more data, buffer filled", control_reply{ERROR_MORE_DATA, bus_reply(BusTypeUsb).output, 40}, 0},
        {"fails with a short buffer, buffer filled",
         control_reply{ERROR_INSUFFICIENT_BUFFER, bus_reply(BusTypeUsb).output, 40}, 0},
        {"full descriptor", bus_reply(BusTypeUsb), 7},
        {"version 32 is enough", bus_reply(BusTypeUsb, 32), 7},
        {"version 31 is too old", bus_reply(BusTypeUsb, 31), 0},
        {"3 bytes are too few", bus_reply(BusTypeUsb, 40, 3), 0},
        {"4 bytes are enough", bus_reply(BusTypeUsb, 40, 4), 7},
        {"a type beyond the table", bus_reply(0x7F), 0x7F},
        {"NVMe", bus_reply(BusTypeNvme), 17},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk->reply(code_query_property, c.reply);
        EXPECT_EQ(comp::query_bus_type(handle), c.expected);
    }
}

// ---------------------------------------------------------------------------
// SMART replies

struct smart_case {
    const char* what;
    std::optional<control_reply> version;  // nullopt: the request fails
    std::optional<control_reply> data;     // nullopt: the request fails
    bool ok;
    std::size_t requests;
};

TEST_F(probe_test, smart_replies) {
    const identify_block good = identify_data("SMART DISK");
    const smart_case cases[] = {
        {"version fails", std::nullopt, smart_data_reply(good), false, 1},
        {"no IDENTIFY capability", smart_version_reply(0x06), smart_data_reply(good), false, 1},
        {"data request fails", smart_version_reply(0x01), std::nullopt, false, 2},
        {"bIDEError set", smart_version_reply(0x01), smart_data_reply(good, 0, 0x04), false, 2},
        {"bDriverError alone is accepted", smart_version_reply(0x01), smart_data_reply(good, 0x01, 0), true, 2},
        {"bad integrity sum", smart_version_reply(0x01), smart_data_reply(bad_sum(good)), false, 2},
        {"no integrity signature", smart_version_reply(0x01), smart_data_reply(unsigned_data(bad_sum(good))), true,
         2},
        {"byte counts are not examined", smart_version_reply(0x01), smart_data_reply(good, 0, 0, 0), true, 2},
        {"the version's byte count is not examined",
         control_reply{ERROR_SUCCESS, smart_version_reply(0x01).output, 0}, smart_data_reply(good), true, 2},
        {"version fails with its buffer filled",
         control_reply{ERROR_MORE_DATA, smart_version_reply(0x01).output, 24}, smart_data_reply(good), false, 1},
        {"data request fails with its buffer filled", smart_version_reply(0x01),
         control_reply{ERROR_MORE_DATA, smart_data_reply(good).output, 528}, false, 2},
        // Only the status came back: the data area keeps its A5h signature
        // over zeros and fails the integrity test.
        {"data area never filled", smart_version_reply(0x01),
         control_reply{ERROR_SUCCESS, bytes(16, 0), DWORD{528}}, false, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk->clear_requests();
        if (c.version) disk->reply(code_smart_version, *c.version);
        else disk->reply(code_smart_version, control_reply::failure(ERROR_INVALID_FUNCTION));
        if (c.data) disk->reply(code_smart_data, *c.data);
        else disk->reply(code_smart_data, control_reply::failure(ERROR_INVALID_FUNCTION));

        identify_block block = filled(0x5A);
        EXPECT_EQ(comp::smart_identify(handle, 0, block), c.ok);
        EXPECT_EQ(log().size(), c.requests);
        if (c.ok) {
            identify_block expected{};
            std::copy(c.data->output.begin() + 16, c.data->output.end(), expected.begin());
            EXPECT_EQ(block, expected);
        } else {
            EXPECT_EQ(block, filled(0x5A));
        }
    }
}

// ---------------------------------------------------------------------------
// ATA PASS-THROUGH replies

struct sat_case {
    const char* what;
    DWORD error;
    BYTE status;
    identify_block data;
    std::size_t data_written;        // how much of the data area the reply fills
    std::optional<DWORD> returned;   // default: everything written
    bool ok;
};

TEST_F(probe_test, ata_pass_through_replies) {
    const identify_block good = identify_data("SAT DISK");
    const sat_case cases[] = {
        {"complete reply", 0, 0, good, 512, std::nullopt, true},
        {"request fails", ERROR_IO_DEVICE, 0, good, 512, std::nullopt, false},
        {"CHECK CONDITION", 0, 0x02, good, 512, std::nullopt, false},
        {"603 bytes", 0, 0, good, 512, DWORD{603}, false},
        {"604 bytes", 0, 0, good, 512, DWORD{604}, true},
        {"bad integrity sum", 0, 0, bad_sum(good), 512, std::nullopt, false},
        {"no integrity signature", 0, 0, unsigned_data(bad_sum(good)), 512, std::nullopt, true},
        {"data area never filled", 0, 0, good, 0, DWORD{604}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk->reply(code_pass_through, [&c](const request& r) {
            control_reply reply = pass_through_reply(r, c.status, std::span(c.data).first(c.data_written), c.returned);
            reply.error = c.error;
            return reply;
        });
        identify_block block = filled(0x5A);
        EXPECT_EQ(comp::sat_identify(handle, block), c.ok);
        EXPECT_EQ(block, c.ok ? c.data : filled(0x5A));
    }
}

// ---------------------------------------------------------------------------
// ATA Information page replies

struct page_case {
    const char* what;
    DWORD error;
    BYTE status;
    bytes page;
    std::optional<DWORD> returned;
    identify_result result;
};

TEST_F(probe_test, ata_information_replies) {
    const identify_block id = identify_data("PAGE DISK");
    const bytes page = ata_information_page("linux", "libata", id);
    const bytes text_only(page.begin(), page.begin() + 32);
    const identify_result none = identify_result::nothing, sat = identify_result::sat,
                          text = identify_result::sat_text;
    const page_case cases[] = {
        {"complete page", 0, 0, page, std::nullopt, sat},
        {"request fails", ERROR_IO_DEVICE, 0, page, std::nullopt, none},
        {"CHECK CONDITION", 0, 0x02, page, std::nullopt, none},
        {"123 bytes", 0, 0, page, DWORD{123}, none},
        {"124 bytes give the text", 0, 0, page, DWORD{124}, text},
        {"663 bytes give the text", 0, 0, page, DWORD{663}, text},
        {"664 bytes", 0, 0, page, DWORD{664}, sat},
        {"bad integrity sum", 0, 0, ata_information_page("linux", "libata", bad_sum(id)), std::nullopt, text},
        {"no integrity signature", 0, 0, ata_information_page("linux", "libata", unsigned_data(bad_sum(id))),
         std::nullopt, sat},
        {"IDENTIFY area never filled", 0, 0, text_only, DWORD{664}, text},
        {"blank vendor", 0, 0, ata_information_page("", "libata", id), std::nullopt, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk->reply(code_pass_through, [&c](const request& r) {
            control_reply reply = pass_through_reply(r, c.status, c.page, c.returned);
            reply.error = c.error;
            return reply;
        });
        identify_block block = filled(0x5A);
        std::string name = "before";
        EXPECT_EQ(comp::sat_ata_information(handle, block, name), c.result);
        EXPECT_EQ(name, c.result == none ? "before" : "linux libata");
        if (c.result == sat) {
            identify_block expected;
            std::copy(c.page.begin() + 60, c.page.begin() + 572, expected.begin());
            EXPECT_EQ(block, expected);
        } else {
            EXPECT_EQ(block, filled(0x5A));
        }
    }
}

// ---------------------------------------------------------------------------
// SCSI status: only GOOD (00h) lets a pass-through probe look at the data

TEST_F(probe_test, every_scsi_status_but_good_fails_the_pass_through_probes) {
    const identify_block id = identify_data("SAT DISK");
    const bytes page = ata_information_page("linux", "libata", id);
    const bytes inquiry = inquiry_data("VEND", "Model X1");
    const BYTE statuses[] = {0x02, 0x04, 0x08, 0x10, 0x14, 0x18, 0x22, 0x28, 0x30, 0x40, 0x01, 0xFF};
    BYTE status = 0;
    disk->reply(code_pass_through, [&](const request& r) {
        const std::string what = label(r);
        if (what == "ata_identify") return pass_through_reply(r, status, id);
        if (what == "ata_information") return pass_through_reply(r, status, page);
        return pass_through_reply(r, status, inquiry);
    });
    for (BYTE s : statuses) {
        SCOPED_TRACE(static_cast<int>(s));
        status = s;
        identify_block block{};
        block.fill(0x5A);
        std::string text = "before";
        EXPECT_FALSE(comp::sat_identify(handle, block));
        EXPECT_EQ(comp::sat_ata_information(handle, block, text), identify_result::nothing);
        EXPECT_EQ(comp::scsi_inquiry(handle, text), identify_result::nothing);
        EXPECT_EQ(block, filled(0x5A));
        EXPECT_EQ(text, "before");
    }
    status = 0;
    identify_block block{};
    std::string text;
    EXPECT_TRUE(comp::sat_identify(handle, block));
    EXPECT_EQ(comp::sat_ata_information(handle, block, text), identify_result::sat);
    EXPECT_EQ(comp::scsi_inquiry(handle, text), identify_result::inquiry);
}

// ---------------------------------------------------------------------------
// Standard INQUIRY replies

struct inquiry_case {
    const char* what;
    DWORD error;
    BYTE status;
    bytes data;
    std::optional<DWORD> returned;
    const char* text;  // null: result 0 and the text untouched
};

TEST_F(probe_test, standard_inquiry_replies) {
    const bytes data = inquiry_data("VEND", "Model X1");
    const inquiry_case cases[] = {
        {"complete reply", 0, 0, data, std::nullopt, "VEND Model X1"},
        {"request fails", ERROR_IO_DEVICE, 0, data, std::nullopt, nullptr},
        {"CHECK CONDITION", 0, 0x02, data, std::nullopt, nullptr},
        {"123 bytes", 0, 0, data, DWORD{123}, nullptr},
        {"124 bytes", 0, 0, data, DWORD{124}, "VEND Model X1"},
        {"blank vendor", 0, 0, inquiry_data("", "Model X1"), std::nullopt, nullptr},
        {"nothing delivered", 0, 0, bytes{}, DWORD{188}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        disk->reply(code_pass_through, [&c](const request& r) {
            control_reply reply = pass_through_reply(r, c.status, c.data, c.returned);
            reply.error = c.error;
            return reply;
        });
        std::string name = "before";
        EXPECT_EQ(comp::scsi_inquiry(handle, name), c.text ? identify_result::inquiry : identify_result::nothing);
        EXPECT_EQ(name, c.text ? c.text : "before");
    }
}

}  // namespace
}  // namespace identify_testing
