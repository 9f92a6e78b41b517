#include "imaging/rescue_map.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <limits>

#include "base/i18n.h"

namespace host {

rescue_map::rescue_map(std::uint64_t start, std::uint64_t size, block_status status)
    : start_(start), end_(start + size) {
    if (size) bounds_.emplace(start_, status);
}

block_status rescue_map::at(std::uint64_t pos) const { return std::prev(bounds_.upper_bound(pos))->second; }

void rescue_map::set(std::uint64_t pos, std::uint64_t size, block_status status) {
    std::uint64_t first = std::max(pos, start_);
    std::uint64_t last = size > end_ - std::min(pos, end_) ? end_ : std::min(pos + size, end_);
    if (first >= last) return;
    // A bound at `last` keeps the status of what follows the range.
    if (last < end_) bounds_.emplace(last, at(last));
    bounds_.erase(bounds_.upper_bound(first), bounds_.lower_bound(last));
    bounds_[first] = status;
    // Merge with the neighbours of the same status.
    auto here = bounds_.find(first);
    auto after = std::next(here);
    if (after != bounds_.end() && after->second == status) bounds_.erase(after);
    if (here != bounds_.begin() && std::prev(here)->second == status) bounds_.erase(here);
}

std::vector<map_block> rescue_map::blocks() const {
    std::vector<map_block> list;
    list.reserve(bounds_.size());
    for (auto i = bounds_.begin(); i != bounds_.end(); ++i) {
        auto n = std::next(i);
        std::uint64_t e = n == bounds_.end() ? end_ : n->first;
        list.push_back({i->first, e - i->first, i->second});
    }
    return list;
}

std::optional<map_block> rescue_map::next(block_status status, std::uint64_t from) const {
    if (from >= end_ || bounds_.empty()) return std::nullopt;
    auto i = from <= start_ ? bounds_.begin() : std::prev(bounds_.upper_bound(from));
    for (; i != bounds_.end(); ++i) {
        if (i->second != status) continue;
        auto n = std::next(i);
        std::uint64_t e = n == bounds_.end() ? end_ : n->first;
        std::uint64_t b = std::max(i->first, from);
        return map_block{b, e - b, status};
    }
    return std::nullopt;
}

std::optional<map_block> rescue_map::previous(block_status status, std::uint64_t before) const {
    if (before <= start_ || bounds_.empty()) return std::nullopt;
    auto i = bounds_.lower_bound(std::min(before, end_));
    while (i != bounds_.begin()) {
        --i;
        if (i->second != status) continue;
        auto n = std::next(i);
        std::uint64_t e = std::min(n == bounds_.end() ? end_ : n->first, before);
        return map_block{i->first, e - i->first, status};
    }
    return std::nullopt;
}

std::uint64_t rescue_map::bytes(block_status status) const {
    std::uint64_t total = 0;
    for (auto i = bounds_.begin(); i != bounds_.end(); ++i) {
        if (i->second != status) continue;
        auto n = std::next(i);
        total += (n == bounds_.end() ? end_ : n->first) - i->first;
    }
    return total;
}

std::size_t rescue_map::areas(block_status status) const {
    return static_cast<std::size_t>(
        std::count_if(bounds_.begin(), bounds_.end(), [&](const auto& b) { return b.second == status; }));
}

namespace {

bool is_block_status(char c) { return c == '?' || c == '*' || c == '/' || c == '-' || c == '+'; }
bool is_phase_status(char c) { return is_block_status(c) || c == 'F' || c == 'G'; }

// The words of one line, without its comment.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        if (i >= line.size() || line[i] == '#') break;
        std::size_t b = i;
        while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
        words.push_back(line.substr(b, i - b));
    }
    return words;
}

// An integer as C++ writes it: 0x or 0X hex, a leading 0 octal, else
// decimal; nothing when it is no such number or does not fit 64 bits.
std::optional<std::uint64_t> integer(std::string_view w, bool decimal_only = false) {
    unsigned base = 10;
    if (!decimal_only && w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) {
        base = 16;
        w.remove_prefix(2);
    } else if (!decimal_only && w.size() > 1 && w[0] == '0') {
        base = 8;
        w.remove_prefix(1);
    }
    if (w.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : w) {
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (digit >= base) return std::nullopt;
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

}  // namespace

std::optional<rescue_map> parse_mapfile(std::string_view text, std::string& error) {
    bool have_status = false;
    std::uint64_t current_pos = 0;
    char current_status = '?';
    unsigned current_pass = 1;
    std::vector<map_block> list;
    std::size_t number = 0;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(number) + ": " + why;
        return std::nullopt;
    };
    while (!text.empty()) {
        ++number;
        std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        text.remove_prefix(cut == std::string_view::npos ? text.size() : cut + 1);
        if (line.find('\0') != std::string_view::npos) return fail("a NUL byte; this is no mapfile");
        auto words = words_of(line);
        if (words.empty()) continue;
        if (!have_status) {
            // Older versions of ddrescue wrote no pass number.
            if (words.size() < 2 || words.size() > 3)
                return fail("the status line must be \"current_pos current_status current_pass\"");
            auto pos = integer(words[0]);
            if (!pos) return fail("current_pos is not a number that fits 64 bits: " + std::string(words[0]));
            if (words[1].size() != 1 || !is_phase_status(words[1][0]))
                return fail("unknown current_status '" + std::string(words[1]) + "'");
            if (words.size() == 3) {
                auto pass = integer(words[2], true);
                if (!pass || *pass == 0 || *pass > std::numeric_limits<unsigned>::max())
                    return fail("current_pass must be a positive decimal number: " + std::string(words[2]));
                current_pass = static_cast<unsigned>(*pass);
            }
            current_pos = *pos;
            current_status = words[1][0];
            have_status = true;
            continue;
        }
        if (words.size() != 3) return fail("a block line must be \"pos size status\"");
        auto pos = integer(words[0]);
        auto size = integer(words[1]);
        if (!pos || !size) return fail("pos and size must be numbers that fit 64 bits");
        if (words[2].size() != 1 || !is_block_status(words[2][0]))
            return fail("unknown block status '" + std::string(words[2]) + "'");
        if (*size == 0) return fail("a block of size 0");
        if (*size > std::numeric_limits<std::uint64_t>::max() - *pos) return fail("the block ends beyond 2^64");
        if (!list.empty() && *pos != list.back().end())
            return fail(*pos < list.back().end() ? "the block overlaps the one before it"
                                                 : "a gap before the block: the blocks must be contiguous");
        list.push_back({*pos, *size, static_cast<block_status>(words[2][0])});
    }
    if (!have_status) {
        error = "no status line; this is no mapfile";
        return std::nullopt;
    }
    std::uint64_t start = list.empty() ? 0 : list.front().pos;
    rescue_map map(start, list.empty() ? 0 : list.back().end() - start);
    for (const auto& b : list) map.set(b.pos, b.size, b.status);
    map.current_pos = current_pos;
    map.current_status = current_status;
    map.current_pass = current_pass;
    return map;
}

std::string format_mapfile(const rescue_map& map, const std::vector<std::string>& comments) {
    std::string text;
    for (const auto& c : comments) text += "# " + c + "\n";
    char line[96];
    text += "# current_pos  current_status  current_pass\n";
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %u\n", map.current_pos,
                  map.current_status, map.current_pass);
    text += line;
    text += "#      pos        size  status\n";
    for (const auto& b : map.blocks()) {
        std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", b.pos, b.size,
                      static_cast<char>(b.status));
        text += line;
    }
    return text;
}

std::string_view phase_name(char current_status) {
    switch (current_status) {
    case '?': return N_("copying non-tried blocks");
    case '*': return N_("trimming non-trimmed blocks");
    case '/': return N_("scraping non-scraped blocks");
    case '-': return N_("retrying bad sectors");
    case 'F': return N_("filling the blocks specified");
    case 'G': return N_("generating approximate mapfile");
    case '+': return N_("finished");
    default: return N_("unknown");
    }
}

}  // namespace host
