// The comparison of kalo verify: every differing byte counted once, the
// first of them found, wherever the differences lie against the strides
// that are compared whole.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imaging/verify.h"

namespace host {
namespace {

struct difference_case {
    const char* name;
    std::size_t size;
    std::vector<std::size_t> changed;  // positions that differ
};

TEST(verify, every_differing_byte_is_counted_and_the_first_found) {
    const difference_case cases[] = {
        {"equal", 10000, {}},
        {"the first byte", 10000, {0}},
        {"the last byte", 10000, {9999}},
        {"both sides of a stride's end", 10000, {4095, 4096}},
        {"a run over two strides", 12288, {4000, 4001, 4002, 4100, 8191, 8192}},
        {"scattered", 65536, {7, 300, 4097, 20000, 20001, 65535}},
        {"a short buffer", 3, {1, 2}},
    };
    std::mt19937 random(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> a(c.size), b;
        for (auto& x : a) x = static_cast<std::uint8_t>(random());
        b = a;
        for (std::size_t at : c.changed) b[at] ^= static_cast<std::uint8_t>(1 + random() % 255);
        std::optional<std::uint64_t> first;
        EXPECT_EQ(count_differences(a.data(), b.data(), c.size, first, 1000), c.changed.size());
        if (c.changed.empty())
            EXPECT_FALSE(first);
        else
            EXPECT_EQ(first, 1000 + c.changed.front());
        // A first difference found before stays the first.
        std::optional<std::uint64_t> earlier = 5;
        count_differences(a.data(), b.data(), c.size, earlier, 1000);
        EXPECT_EQ(earlier, 5u);
    }
}

}  // namespace
}  // namespace host
