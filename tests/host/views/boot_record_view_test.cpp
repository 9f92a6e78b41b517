// The fields of a boot record and a GPT header, read at their offsets from
// sectors built here byte by byte.
#include "views/boot_record_view.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

namespace host {
namespace {

void put(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

json value_of(const json& fields, const char* name) {
    for (const auto& f : fields)
        if (f["name"] == name) return f["value"];
    ADD_FAILURE() << "no field " << name;
    return nullptr;
}

TEST(boot_record_view, decodes_a_boot_record_and_its_slots) {
    std::array<std::uint8_t, 512> s{};
    put(&s[440], 0x4B414C4F, 4);
    std::uint8_t* slot1 = &s[446 + 16];
    slot1[0] = 0x80;
    slot1[1] = 1, slot1[2] = 0xC2, slot1[3] = 0x05;  // head 1, sector 2, cylinder 0x305
    slot1[4] = 0x83;
    put(slot1 + 8, 2048, 4);
    put(slot1 + 12, 0x12345678, 4);
    s[510] = 0x55, s[511] = 0xAA;

    const json mbr = boot_record_json(s.data(), s.size(), 0);
    EXPECT_EQ(mbr["kind"], "mbr");
    EXPECT_EQ(value_of(mbr["fields"], "disk_signature"), "0x4B414C4F");
    ASSERT_EQ(mbr["slots"].size(), 4u);
    const json& f = mbr["slots"][1]["fields"];
    EXPECT_EQ(value_of(f, "boot_indicator"), "0x80");
    EXPECT_EQ(value_of(f, "chs_start"), "773/1/2");
    EXPECT_EQ(value_of(f, "type"), "0x83");
    EXPECT_EQ(value_of(f, "first_lba"), 2048);
    EXPECT_EQ(value_of(f, "sector_count"), 0x12345678);
    EXPECT_EQ(mbr["slots"][1]["type_name"], "Linux");
    EXPECT_EQ(value_of(mbr["slots"][0]["fields"], "type"), "0x00");
    EXPECT_EQ(boot_record_json(s.data(), s.size(), 6144)["kind"], "ebr");

    s[511] = 0xAB;
    EXPECT_TRUE(boot_record_json(s.data(), s.size(), 0).is_null());
}

TEST(boot_record_view, decodes_a_gpt_header) {
    std::array<std::uint8_t, 4096> s{};
    std::memcpy(s.data(), "EFI PART", 8);
    put(&s[8], 0x00010000, 4);
    put(&s[12], 92, 4);
    put(&s[16], 0xDEADBEEF, 4);
    put(&s[24], 1, 8);
    put(&s[32], 0x1FFFFFFFFULL, 8);
    put(&s[40], 6, 8);
    put(&s[48], 2042, 8);
    for (int i = 0; i < 16; ++i) s[56 + i] = static_cast<std::uint8_t>(i + 1);
    put(&s[72], 2, 8);
    put(&s[80], 128, 4);
    put(&s[84], 128, 4);
    put(&s[88], 0x01020304, 4);
    s[510] = 0x55, s[511] = 0xAA;  // the header wins over a stray boot signature

    const json h = boot_record_json(s.data(), s.size(), 1);
    EXPECT_EQ(h["kind"], "gpt_header");
    const json& f = h["fields"];
    EXPECT_EQ(value_of(f, "revision"), "1.0");
    EXPECT_EQ(value_of(f, "header_size"), 92);
    EXPECT_EQ(value_of(f, "header_crc32"), "0xDEADBEEF");
    EXPECT_EQ(value_of(f, "my_lba"), 1);
    EXPECT_EQ(value_of(f, "alternate_lba"), 0x1FFFFFFFFULL);
    EXPECT_EQ(value_of(f, "first_usable_lba"), 6);
    EXPECT_EQ(value_of(f, "last_usable_lba"), 2042);
    EXPECT_EQ(value_of(f, "disk_guid"), "04030201-0605-0807-090A-0B0C0D0E0F10");
    EXPECT_EQ(value_of(f, "entries_lba"), 2);
    EXPECT_EQ(value_of(f, "entry_count"), 128);
    EXPECT_EQ(value_of(f, "entry_size"), 128);
    EXPECT_EQ(value_of(f, "entries_crc32"), "0x01020304");
}

}  // namespace
}  // namespace host
