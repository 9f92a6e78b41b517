// BSTR allocation: the length prefix, the terminating unit and null BSTRs.
#include <oleauto.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <win32compat/com.h>

namespace {

std::uint32_t prefix_of(BSTR text) {
    std::uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - 4, 4);
    return bytes;
}

TEST(bstr, holds_a_byte_count_before_the_text_and_a_zero_unit_after_it) {
    const auto live = win32compat::com_counters_now().live_bstrs;
    BSTR text = SysAllocString(u"Disk \u00e9\U0001F4BE");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(win32compat::com_counters_now().live_bstrs, live + 1);
    EXPECT_EQ(SysStringLen(text), 8u);
    EXPECT_EQ(SysStringByteLen(text), 16u);
    EXPECT_EQ(prefix_of(text), 16u);
    EXPECT_EQ(std::memcmp(text, u"Disk \u00e9\U0001F4BE", 9 * sizeof(OLECHAR)), 0);
    SysFreeString(text);
    EXPECT_EQ(win32compat::com_counters_now().live_bstrs, live);
}

TEST(bstr, sized_allocation_keeps_embedded_nuls_and_zero_fills_without_source) {
    const OLECHAR source[] = {u'a', 0, u'b', u'c'};
    BSTR text = SysAllocStringLen(source, 3);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(SysStringLen(text), 3u);
    EXPECT_EQ(prefix_of(text), 6u);
    EXPECT_EQ(text[0], u'a');
    EXPECT_EQ(text[1], 0);
    EXPECT_EQ(text[2], u'b');
    EXPECT_EQ(text[3], 0);  // the terminating unit, not the source's 'c'
    SysFreeString(text);

    BSTR blank = SysAllocStringLen(nullptr, 4);
    ASSERT_NE(blank, nullptr);
    EXPECT_EQ(SysStringLen(blank), 4u);
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(blank[i], 0) << i;
    SysFreeString(blank);

    BSTR empty = SysAllocString(u"");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    EXPECT_EQ(empty[0], 0);
    SysFreeString(empty);
}

TEST(bstr, null_is_the_empty_text) {
    const auto live = win32compat::com_counters_now().live_bstrs;
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    EXPECT_EQ(SysStringByteLen(nullptr), 0u);
    SysFreeString(nullptr);
    // A length whose byte count does not fit the prefix is refused.
    EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
    EXPECT_EQ(win32compat::com_counters_now().live_bstrs, live);
}

}  // namespace
