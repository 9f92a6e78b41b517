// The identification text and the integrity test of IDENTIFY data.
#include "probe_support.h"

#include <cstdlib>
#include <new>

// Allocation can be made to fail once, to show that inquiry_name answers
// false instead of raising.
namespace {
bool fail_next_allocation = false;

// Kept out of line so that the compiler does not pair new with free.
[[gnu::noinline]] void* allocate(std::size_t size) { return std::malloc(size ? size : 1); }
[[gnu::noinline]] void release(void* p) { std::free(p); }
}  // namespace

void* operator new(std::size_t size) {
    if (fail_next_allocation) {
        fail_next_allocation = false;
        throw std::bad_alloc();
    }
    if (void* p = allocate(size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace identify_testing {
namespace {

using namespace std::string_literals;

struct name_case {
    std::string vendor;   // 8 bytes, blank-padded
    std::string product;  // 16 bytes, blank-padded
    const char* expected; // null: false, text unchanged
};

TEST(inquiry_name, cases) {
    const name_case cases[] = {
        {"VEND", "Model X1", "VEND Model X1"},
        {"VEND", "1234", "VEND1234"},                   // no separator before a digit
        {"VEND", " Disk", "VEND Disk"},                 // the product's own blank stays
        {"VEND", "model", "VEND model"},                // lower-case letters get a separator
        {"VEND", "-x", "VEND-x"},                       // symbols do not
        {"VEND", "", "VEND"},                           // blank product
        {"", "Model X1", nullptr},                      // blank vendor
        {"\x80VEND", "Model X1", nullptr},              // vendor starts with a high byte
        {"\xFFVEND", "Model X1", nullptr},
        {"\0VEND"s, "Model X1", nullptr},               // vendor starts with NUL
        {"VEND", "\xC3Model", "VEND"},                  // high-byte product start: cut away
        {"VEND", "\xE9", "VEND"},
        {"VEND", "Mod  \0X"s, "VEND Mod"},              // inner NUL, blanks before it removed
        {"VE\0D"s, "Model", "VE Model"},                // NUL inside the vendor ends the vendor
        {"VEN\x90", "Model", "VEN Model"},
        {"  VEND", "Disk", "  VEND Disk"},              // leading blanks stay
        {"VE\x01" "D", "A\x1F", "VE\x01" "D A\x1F"},          // control characters stay
        {"VENDOR12", "ABCDEFGHIJKLMNOP", "VENDOR12 ABCDEFGHIJKLMNOP"},  // 25 characters
        {"VENDOR12", "1BCDEFGHIJKLMNOP", "VENDOR121BCDEFGHIJKLMNOP"},
        {"V", "Z", "V Z"},
        // The letters are exactly A to Z and a to z: the bytes around both
        // ranges get no separator.
        {"VEND", "a1", "VEND a1"},
        {"VEND", "z1", "VEND z1"},
        {"VEND", "A1", "VEND A1"},
        {"VEND", "Z1", "VEND Z1"},
        {"VEND", "@1", "VEND@1"},
        {"VEND", "[1", "VEND[1"},
        {"VEND", "`1", "VEND`1"},
        {"VEND", "{1", "VEND{1"},
        {"VEND", "\x7F" "1", "VEND\x7F" "1"},
        {"VEND", "01", "VEND01"},
        {"VEND", "91", "VEND91"},
        {"VEND", "\t1", "VEND\t1"},
        {"VEND", "\xC1" "1", "VEND"},                 // a Latin-1 letter is no letter here
        // Only blanks are trimmed: tabs at the end stay.
        {"VEND", "Disk\t", "VEND Disk\t"},
        {"VEND\t", "Disk", "VEND\t Disk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("vendor '" + c.vendor + "' product '" + c.product + "'");
        const bytes data = inquiry_data(c.vendor, c.product);
        std::string text = "before";
        EXPECT_EQ(comp::inquiry_name(data, text), c.expected != nullptr);
        EXPECT_EQ(text, c.expected ? c.expected : "before");
        EXPECT_LE(text.size(), 25u);
    }
}

TEST(inquiry_name, reads_only_bytes_8_to_31) {
    bytes data = inquiry_data("VEND", "Disk", 32);
    std::fill(data.begin(), data.begin() + 8, 'x');
    std::string text;
    EXPECT_TRUE(comp::inquiry_name(data, text));
    EXPECT_EQ(text, "VEND Disk");
    EXPECT_FALSE(comp::inquiry_name(std::span<const BYTE>(data).first(31), text));
    EXPECT_EQ(text, "VEND Disk");
}

TEST(inquiry_name, allocation_failure_is_false) {
    const bytes data = inquiry_data("VEND", "Model X1");
    std::string text = "before";
    fail_next_allocation = true;
    EXPECT_FALSE(comp::inquiry_name(data, text));
    EXPECT_FALSE(fail_next_allocation) << "inquiry_name did not allocate its working text";
    fail_next_allocation = false;
    EXPECT_EQ(text, "before");
}

TEST(clean_ascii, cases) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {"ab  ", "ab"},
        {"  ab", "  ab"},
        {"a  b", "a  b"},
        {"ab \0cd"s, "ab"},
        {"\0ab"s, ""},
        {"ab \x80" "cd", "ab"},
        {"\xFF", ""},
        {"a\x01" "b\x1F", "a\x01" "b\x1F"},
        {"ab \x7F", "ab \x7F"},  // 7Fh is kept, so the blank before it stays
        {"ab\t", "ab\t"},        // only blanks are trimmed
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        std::string t = in;
        comp::clean_ascii(t);
        EXPECT_EQ(t, out);
    }
}

// The signature byte alone decides whether the sum is tested, and the sum
// is tested modulo 256.
TEST(identify_checksum, signature_values_and_sums) {
    struct row {
        const char* what;
        BYTE signature;
        BYTE sum;  // of all 512 bytes, modulo 256
        bool ok;
    } rows[] = {
        {"A5h, sum 0", 0xA5, 0x00, true},
        {"A5h, sum 80h", 0xA5, 0x80, false},
        {"A5h, sum 01h", 0xA5, 0x01, false},
        {"A5h, sum FFh", 0xA5, 0xFF, false},
        {"A5h, sum 7Fh", 0xA5, 0x7F, false},
        {"A4h, sum 3", 0xA4, 0x03, true},
        {"A6h, sum 80h", 0xA6, 0x80, true},
        {"5Ah, sum 1", 0x5A, 0x01, true},
        {"FFh, sum 80h", 0xFF, 0x80, true},
        {"01h, sum 7", 0x01, 0x07, true},
        {"25h, sum 80h", 0x25, 0x80, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Spread the bytes so that the plain sum passes 256 many times.
        comp::identify_block b;
        for (std::size_t i = 0; i < 510; ++i) b[i] = static_cast<BYTE>(i * 37 + 11);
        b[510] = r.signature;
        unsigned sum = 0;
        for (std::size_t i = 0; i < 511; ++i) sum += b[i];
        b[511] = static_cast<BYTE>(r.sum - sum);
        unsigned total = 0;
        for (BYTE v : b) total += v;
        ASSERT_EQ(total % 256, r.sum);
        ASSERT_GT(total, 256u);
        EXPECT_EQ(comp::identify_checksum_ok(b), r.ok);
    }
}

TEST(identify_checksum, cases) {
    const comp::identify_block good = identify_data("DISK");
    comp::identify_block zeros{};
    comp::identify_block signature_only{};
    signature_only[510] = 0xA5;
    comp::identify_block wrong_high = good;
    wrong_high[511] = static_cast<BYTE>(wrong_high[511] + 1);

    EXPECT_TRUE(comp::identify_checksum_ok(good));
    EXPECT_FALSE(comp::identify_checksum_ok(bad_sum(good)));           // A5h, sum 3
    EXPECT_TRUE(comp::identify_checksum_ok(unsigned_data(bad_sum(good))));  // 00h in byte 510
    EXPECT_TRUE(comp::identify_checksum_ok(zeros));
    EXPECT_FALSE(comp::identify_checksum_ok(signature_only));          // sums to A5h
    EXPECT_FALSE(comp::identify_checksum_ok(wrong_high));
}

}  // namespace
}  // namespace identify_testing
