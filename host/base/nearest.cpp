#include "base/nearest.h"

#include <algorithm>

namespace host {

std::size_t edit_distance(std::string_view a, std::string_view b) {
    // Three rows of the table: the one before the previous for the swaps.
    std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({previous[j] + 1, row[j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, previous);
        std::swap(previous, row);
    }
    return previous[b.size()];
}

namespace {

std::string_view without_dashes(std::string_view word) {
    return word.substr(std::min(word.find_first_not_of('-'), word.size()));
}

}  // namespace

std::optional<std::string> nearest_word(std::string_view word, const std::vector<std::string>& candidates) {
    const std::string_view bare = without_dashes(word);
    // No known word is long: a huge argument is not compared letter by
    // letter with each of them.
    constexpr std::size_t longest = 64;
    if (bare.empty() || bare.size() > longest) return std::nullopt;
    const std::size_t limit = std::clamp<std::size_t>(bare.size() / 3, 1, 3);
    std::optional<std::string> best, started;
    std::size_t best_distance = limit + 1, starts = 0;
    for (const std::string& candidate : candidates) {
        const std::string_view known = without_dashes(candidate);
        if (bare.size() >= 2 && known.starts_with(bare)) {
            ++starts;
            started = candidate;
        }
        const std::size_t d = edit_distance(bare, known);
        if (d < best_distance) {
            best_distance = d;
            best = candidate;
        }
    }
    if (best) return best;
    if (starts == 1) return started;
    return std::nullopt;
}

}  // namespace host
