// The current context and the log line.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "comp.h"
#include "plugin_support.h"

using kalo_test::recording_context;

namespace {

TEST(context_scope, nests_and_restores_the_outer_context) {
    recording_context outer, inner;
    ASSERT_EQ(comp::context_scope::current(), nullptr);
    {
        comp::context_scope a(&outer);
        EXPECT_EQ(comp::context_scope::current(), &outer);
        {
            comp::context_scope b(&inner);
            EXPECT_EQ(comp::context_scope::current(), &inner);
            {
                comp::context_scope c(nullptr);
                EXPECT_EQ(comp::context_scope::current(), nullptr);
            }
            EXPECT_EQ(comp::context_scope::current(), &inner);
        }
        EXPECT_EQ(comp::context_scope::current(), &outer);
    }
    EXPECT_EQ(comp::context_scope::current(), nullptr);
}

TEST(context_scope, restores_when_left_by_an_exception) {
    recording_context outer, inner;
    comp::context_scope a(&outer);
    try {
        comp::context_scope b(&inner);
        throw std::runtime_error("leave");
    } catch (const std::runtime_error&) {
        EXPECT_EQ(comp::context_scope::current(), &outer);
    }
    EXPECT_EQ(comp::context_scope::current(), &outer);
}

TEST(log_exception, writes_one_line_to_the_current_context_only) {
    recording_context outer, inner;
    comp::context_scope a(&outer);
    {
        comp::context_scope b(&inner);
        comp::log_exception("plugins/comp/item_impl", 217, "bad things");
    }
    ASSERT_EQ(inner.log.size(), 1u);
    EXPECT_EQ(inner.log[0], "Exception in plugins/comp/item_impl(217): bad things\n");
    EXPECT_TRUE(outer.log.empty());

    comp::log_exception("plugins/comp/comp", 0, "");
    ASSERT_EQ(outer.log.size(), 1u);
    EXPECT_EQ(outer.log[0], "Exception in plugins/comp/comp(0): \n");
}

TEST(log_exception, without_a_context_makes_no_call) {
    recording_context context;
    {
        comp::context_scope a(&context);
    }
    ASSERT_EQ(comp::context_scope::current(), nullptr);
    comp::log_exception("plugins/comp/comp", 12, "lost");
    EXPECT_TRUE(context.log.empty());
}

TEST(log_exception, copies_percent_signs_in_the_text_unchanged) {
    recording_context context;
    comp::context_scope a(&context);
    comp::log_exception("plugins/comp/win32/setupapi_wrap", 4294967295u, "100% %1% %s %% %u%");
    ASSERT_EQ(context.log.size(), 1u);
    EXPECT_EQ(context.log[0], "Exception in plugins/comp/win32/setupapi_wrap(4294967295): 100% %1% %s %% %u%\n");
}

// However long the text, the line holds it whole, with the newline after it.
TEST(log_exception, keeps_a_long_text_whole) {
    for (std::size_t length : {255u, 256u, 1000u, 4096u, 70000u}) {
        SCOPED_TRACE(length);
        std::string text(length, 'x');
        for (std::size_t i = 0; i < length; i += 7) text[i] = static_cast<char>('a' + i % 26);
        text.back() = 'Z';
        recording_context context;
        comp::context_scope a(&context);
        comp::log_exception("plugins/comp/item_impl", 52, text.c_str());
        ASSERT_EQ(context.log.size(), 1u);
        EXPECT_EQ(context.log[0], "Exception in plugins/comp/item_impl(52): " + text + "\n");
    }
}

}  // namespace
