// The word a user probably meant: close slips find the known word, words
// that are merely short or far from every known one find nothing.
#include <gtest/gtest.h>

#include "base/nearest.h"

namespace host {
namespace {

struct distance_case {
    const char *a, *b;
    std::size_t edits;
};
const distance_case distance_cases[] = {
    {"", "", 0},          {"list", "list", 0},     {"", "abc", 3},          {"abc", "", 3},
    {"lsit", "list", 1},  {"imgae", "image", 1},   {"partiton", "partition", 1}, {"kitten", "sitting", 3},
    {"ui", "uiX", 1},     {"read", "raed", 1},     {"abcd", "badc", 2},     {"ca", "abc", 3},
};

TEST(edit_distance, counts_insertions_deletions_substitutions_and_swaps) {
    for (const auto& c : distance_cases) {
        EXPECT_EQ(edit_distance(c.a, c.b), c.edits) << c.a << " -> " << c.b;
        EXPECT_EQ(edit_distance(c.b, c.a), c.edits) << c.b << " -> " << c.a;
    }
}

const std::vector<std::string> options = {"--help", "--json", "--offset", "--block", "--length", "--count",
                                          "--block-size", "--partition", "--partitions", "--raw", "--port"};
const std::vector<std::string> commands = {"list", "layout", "read", "image", "map", "serve", "ui", "help"};

struct nearest_case {
    const char* word;
    const std::vector<std::string>* known;
    const char* meant;  // nullptr: nothing is close enough
};
const nearest_case nearest_cases[] = {
    {"--partiton", &options, "--partition"},  {"--partition", &options, "--partition"},
    {"-partition", &options, "--partition"},  {"--jsno", &options, "--json"},
    {"--lenght", &options, "--length"},       {"--blok-size", &options, "--block-size"},
    {"--prot", &options, "--port"},           {"--partitons", &options, "--partitions"},
    {"--offs", &options, "--offset"},         {"--bogus", &options, nullptr},
    {"--x", &options, nullptr},               {"--", &options, nullptr},
    {"lsit", &commands, "list"},              {"imgae", &commands, "image"},
    {"layuot", &commands, "layout"},          {"serv", &commands, "serve"},
    {"frobnicate", &commands, nullptr},       {"u", &commands, "ui"},
    {"zz", &commands, nullptr},               {"mpa", &commands, "map"},
};

TEST(nearest_word, a_huge_word_is_no_slip) {
    const std::vector<std::string> known = {std::string(65, 'a'), std::string(64, 'a')};
    EXPECT_EQ(nearest_word(std::string(63, 'a'), known), std::string(64, 'a'));
    EXPECT_FALSE(nearest_word(std::string(65, 'a') + "b", known).has_value());
    EXPECT_FALSE(nearest_word(std::string(1 << 20, 'x'), known).has_value());
}

TEST(nearest_word, finds_the_known_word_a_slip_came_from_and_nothing_for_a_stranger) {
    for (const auto& c : nearest_cases) {
        auto found = nearest_word(c.word, *c.known);
        if (c.meant) {
            ASSERT_TRUE(found.has_value()) << c.word;
            EXPECT_EQ(*found, c.meant) << c.word;
        } else {
            EXPECT_FALSE(found.has_value()) << c.word << " found " << found.value_or("");
        }
    }
}

}  // namespace
}  // namespace host
