// The word a user probably meant: for a misspelt command or option, the
// known one closest to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Edits that turn a into b: insertions, deletions, substitutions and swaps
// of two neighbouring characters ("lsit" is one swap from "list").
std::size_t edit_distance(std::string_view a, std::string_view b);

// The candidate closest to word, when it is close enough to be a slip of
// the fingers: at most a third of the word's letters edited (at least one,
// at most three), or word the start of exactly one candidate. Leading
// dashes are not counted, so "-partition" finds "--partition". Nothing
// when no candidate is that close, or word is over 64 letters long; of
// equally close ones, the first.
std::optional<std::string> nearest_word(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace host
