// WideCharToMultiByte to UTF-8: complete texts, surrogate pairs, size
// queries and the documented failures.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Converts with a size query first, as callers do; "<fail N>" for a failure
// with last error N.
std::string convert(const std::u16string& text, DWORD flags = 0) {
    int need = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    if (need == 0) return "<fail " + std::to_string(GetLastError()) + ">";
    std::string out(static_cast<std::size_t>(need), '\x7F');
    int written = WideCharToMultiByte(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), need,
                                      nullptr, nullptr);
    if (written != need) return "<second call " + std::to_string(written) + ">";
    return out;
}

TEST(wide_char_to_multi_byte, converts_complete_texts_to_utf8) {
    const std::string failed = "<fail " + std::to_string(ERROR_NO_UNICODE_TRANSLATION) + ">";
    struct {
        const char* what;
        std::u16string text;
        std::string lenient;  // flags 0
        std::string strict;   // WC_ERR_INVALID_CHARS
    } cases[] = {
        {"ascii", u"Disk 0", "Disk 0", "Disk 0"},
        {"accented", u"Caf\u00e9 \u00c5ngstr\u00f6m", "Caf\xC3\xA9 \xC3\x85ngstr\xC3\xB6m", "Caf\xC3\xA9 \xC3\x85ngstr\xC3\xB6m"},
        {"cjk", u"\u786c\u76e4", "\xE7\xA1\xAC\xE7\x9B\xA4", "\xE7\xA1\xAC\xE7\x9B\xA4"},
        {"outside the bmp", u"\U0001F4BE\U00010000\U0010FFFF", "\xF0\x9F\x92\xBE\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xF0\x9F\x92\xBE\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"boundaries", u"\u007f\u0080\u07ff\u0800\uffff", "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF"},
        {"embedded nul", std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
        {"lone high", u"a\xD83D" u"b", "a\xEF\xBF\xBD" "b", failed},
        {"lone low", u"a\xDCBE" u"b", "a\xEF\xBF\xBD" "b", failed},
        {"high at the end", u"a\xD83D", "a\xEF\xBF\xBD", failed},
        {"pair reversed", u"\xDCBE\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD", failed},
        {"two highs then a low", u"\xD83D\xD83D\xDCBE", "\xEF\xBF\xBD\xF0\x9F\x92\xBE", failed},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(convert(c.text), c.lenient) << c.what;
        EXPECT_EQ(convert(c.text, WC_ERR_INVALID_CHARS), c.strict) << c.what;
    }
}

TEST(wide_char_to_multi_byte, minus_one_converts_up_to_and_including_the_nul) {
    const char16_t* text = u"\u00e9t\u00e9";
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 6);
    char out[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, out, sizeof out, nullptr, nullptr), 6);
    EXPECT_EQ(std::string(out, 6), std::string("\xC3\xA9t\xC3\xA9\0", 6));
    EXPECT_EQ(out[6], 'x');
}

TEST(wide_char_to_multi_byte, reports_the_documented_failures) {
    const char16_t* text = u"\u786c\u76e4";
    char out[16];
    struct {
        const char* what;
        UINT code_page;
        DWORD flags;
        const char16_t* source;
        int units;
        char* destination;
        int capacity;
        const char* default_char;
        DWORD error;
    } cases[] = {
        {"buffer one byte short", CP_UTF8, 0, text, 2, out, 5, nullptr, ERROR_INSUFFICIENT_BUFFER},
        {"no source", CP_UTF8, 0, nullptr, 2, out, 16, nullptr, ERROR_INVALID_PARAMETER},
        {"zero units", CP_UTF8, 0, text, 0, out, 16, nullptr, ERROR_INVALID_PARAMETER},
        {"negative capacity", CP_UTF8, 0, text, 2, out, -1, nullptr, ERROR_INVALID_PARAMETER},
        {"capacity without buffer", CP_UTF8, 0, text, 2, nullptr, 16, nullptr, ERROR_INVALID_PARAMETER},
        {"default char with utf-8", CP_UTF8, 0, text, 2, out, 16, "?", ERROR_INVALID_PARAMETER},
        {"unknown flag", CP_UTF8, 0x400, text, 2, out, 16, nullptr, ERROR_INVALID_FLAGS},
        {"unsupported code page", 1252, 0, text, 2, out, 16, nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WideCharToMultiByte(c.code_page, c.flags, c.source, c.units, c.destination, c.capacity,
                                      c.default_char, nullptr),
                  0)
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    BOOL used = FALSE;
    SetLastError(0);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 2, out, 16, nullptr, &used), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The exact size is enough.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 2, out, 6, nullptr, nullptr), 6);
}

// MultiByteToWideChar from UTF-8: each maximal subpart of an ill-formed
// sequence is one U+FFFD (or the call fails under MB_ERR_INVALID_CHARS).
std::u16string widen(const std::string& text, DWORD flags = 0) {
    int need = MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (need == 0) return u"<fail " + std::u16string(1, static_cast<char16_t>(u'0' + GetLastError() % 10)) + u">";
    std::u16string out(static_cast<std::size_t>(need), u'\x7F');
    int written = MultiByteToWideChar(CP_UTF8, flags, text.data(), static_cast<int>(text.size()), out.data(), need);
    if (written != need) return u"<second call>";
    return out;
}

TEST(multi_byte_to_wide_char, replaces_maximal_subparts) {
    const std::u16string failed = u"<fail 3>";  // ERROR_NO_UNICODE_TRANSLATION is 1113
    struct {
        const char* what;
        std::string text;
        std::u16string lenient;
    } cases[] = {
        {"ascii", "Disk 0", u"Disk 0"},
        {"two to four bytes", "\xC3\xA9\xE7\xA1\xAC\xF0\x9F\x92\xBE", u"\u00e9\u786c\U0001F4BE"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"overlong slash", "\xC0\xAF", u"\xFFFD\xFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", u"\xFFFD\xFFFD\xFFFD"},
        {"truncated three bytes", "a\xE2\x82" "b", u"a\xFFFD" u"b"},
        {"truncated four bytes at the end", "\xF0\x9F\x92", u"\xFFFD"},
        {"lone continuation", "\x80z", u"\xFFFDz"},
        {"bytes never used", "\xF5\xFF\xC1", u"\xFFFD\xFFFD\xFFFD"},
        {"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"embedded nul", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(widen(c.text), c.lenient) << c.what;
        const bool valid = c.lenient.find(u'\xFFFD') == std::u16string::npos;
        EXPECT_EQ(widen(c.text, MB_ERR_INVALID_CHARS), valid ? c.lenient : failed) << c.what;
    }
}

TEST(multi_byte_to_wide_char, minus_one_counts_the_nul_and_small_buffers_fail) {
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9t", -1, nullptr, 0), 3);
    WCHAR out[2];
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 3, out, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0x1, "abc", 3, out, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FLAGS);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, out, 2), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
