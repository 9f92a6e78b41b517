// Shares as people read them: two decimals, and a share that is neither
// nothing nor everything never rounded to look like one.
#include <gtest/gtest.h>

#include "base/text.h"

namespace host {
namespace {

struct percent_case {
    std::uint64_t part, whole;
    const char* text;
};
const percent_case percent_cases[] = {
    {0, 100, "0.00%"},      {100, 100, "100.00%"},  {1, 8, "12.50%"},          {0, 0, "0.00%"},
    {1, 1ull << 40, "<0.01%"}, {(1ull << 40) - 1, 1ull << 40, ">99.99%"}, {1, 10000, "0.01%"}, {9999, 10000, "99.99%"},
    {1, 20001, "<0.01%"},   {20000, 20001, ">99.99%"},
};

TEST(percent_text, shows_two_decimals_and_never_hides_a_small_share) {
    for (const auto& c : percent_cases) EXPECT_EQ(percent_text(c.part, c.whole), c.text) << c.part << "/" << c.whole;
}

}  // namespace
}  // namespace host
