// utf16_to_utf8: RFC 3629 output, unpaired surrogates, and the byte limit.
#include "win32/setupapi_wrap.h"

#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace {

using comp::utf16_to_utf8;
using comp::utf8_error;

struct conversion_case {
    const char* label;
    std::u16string source;  // the terminating 0 is added by c_str()
    std::size_t limit;
    std::size_t result;
    std::string bytes;  // what is written before any NUL
    bool nul_written;
};

void PrintTo(const conversion_case& c, std::ostream* os) { *os << c.label; }

class utf16_to_utf8_cases : public ::testing::TestWithParam<conversion_case> {};

TEST_P(utf16_to_utf8_cases, writes_exactly_the_expected_bytes) {
    const conversion_case& c = GetParam();
    char out[32];
    std::memset(out, '#', sizeof out);
    std::size_t n = utf16_to_utf8(out, c.source.c_str(), c.limit);
    EXPECT_EQ(n, c.result);
    if (c.result == utf8_error) return;
    EXPECT_EQ(std::string(out, n), c.bytes);
    // The byte after the output is the NUL or is left alone.
    EXPECT_EQ(out[n], c.nul_written ? '\0' : '#');
    for (std::size_t i = n + 1; i < sizeof out; ++i) ASSERT_EQ(out[i], '#') << "byte " << i;
}

const conversion_case conversion_cases[] = {
    {"empty", u"", 10, 0, "", true},
    {"ascii", u"Disk A", 10, 6, "Disk A", true},
    {"two_byte", u"\u00e9\u07ff", 10, 4, "\xc3\xa9\xdf\xbf", true},
    // The first code point of each length, and the last one before it.
    {"last_one_byte", u"\u007f", 10, 1, "\x7f", true},
    {"first_two_byte", u"\u0080", 10, 2, "\xc2\x80", true},
    {"first_three_byte", u"\u0800", 10, 3, "\xe0\xa0\x80", true},
    {"first_four_byte", u"\xd800\xdc00", 10, 4, "\xf0\x90\x80\x80", true},
    {"first_two_byte_with_one_left", u"a\u0080", 2, 1, "a", false},
    {"first_four_byte_with_three_left", u"\xd800\xdc00", 3, 0, "", false},
    {"first_four_byte_fits_exactly", u"\xd800\xdc00", 4, 4, "\xf0\x90\x80\x80", false},
    {"three_byte", u"\u0800\u20ac\uffff", 10, 9, "\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf", true},
    {"surrogate_pair", u"\xd83d\xde00", 10, 4, "\xf0\x9f\x98\x80", true},
    {"highest_code_point", u"\xdbff\xdfff", 10, 4, "\xf4\x8f\xbf\xbf", true},
    {"low_surrogate_alone", u"\xdc00", 10, utf8_error, "", false},
    {"low_surrogate_after_text", u"ab\xdfff", 10, utf8_error, "", false},
    {"high_surrogate_then_text", u"\xd800" u"a", 10, utf8_error, "", false},
    {"high_surrogate_at_end", u"a\xdbff", 10, utf8_error, "", false},
    {"high_surrogate_twice", u"\xd800\xd800\xdc00", 10, utf8_error, "", false},
    // The limit reached exactly: no NUL, even with the terminating 0 next.
    {"exact_limit_before_end", u"abc", 3, 3, "abc", false},
    {"limit_cuts_text", u"abcdef", 3, 3, "abc", false},
    {"zero_limit", u"", 0, 0, "", false},
    // A character that does not fit before the limit is not written.
    {"three_byte_with_two_left", u"a\u20ac", 3, 1, "a", false},
    {"four_byte_with_three_left", u"\xd83d\xde00", 3, 0, "", false},
    {"two_byte_with_one_left", u"ab\u00e9", 3, 2, "ab", false},
    {"fits_exactly", u"a\u20ac", 4, 4, "a\xe2\x82\xac", false},
    {"room_for_nul", u"a\u20ac", 5, 4, "a\xe2\x82\xac", true},
};

INSTANTIATE_TEST_SUITE_P(cases, utf16_to_utf8_cases, ::testing::ValuesIn(conversion_cases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(utf16_to_utf8, stops_reading_at_the_limit) {
    // Nothing after the unit that reaches the limit is read: the source
    // here ends without a 0 unit right after it.
    const char16_t source[3] = {u'x', u'y', u'z'};
    char out[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(utf16_to_utf8(out, source, 3), 3u);
    EXPECT_EQ(std::string(out, 4), "xyz#");
}

}  // namespace
