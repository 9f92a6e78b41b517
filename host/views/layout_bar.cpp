#include "views/layout_bar.h"

#include <algorithm>
#include <vector>

namespace host {

namespace {

// What one column of the bar shows.
struct cell {
    char glyph = ' ';
    int colour = -1;  // index into the palette; -1 for none
};

// Background colours for the segments, foreground for the outlines.
constexpr int palette_size = 6;
const char* const backgrounds[palette_size] = {"\x1b[30;46m", "\x1b[30;43m", "\x1b[30;42m",
                                               "\x1b[30;45m", "\x1b[30;44m", "\x1b[30;41m"};
const char* const foregrounds[palette_size] = {"\x1b[36m", "\x1b[33m", "\x1b[32m", "\x1b[35m", "\x1b[34m", "\x1b[31m"};
const char* const reset = "\x1b[0m";

// The columns [first, last) of bytes [start, start + length): each end at
// the column boundary nearest to it, so that partitions that meet on the
// disk meet on the bar; at least one column.
std::pair<unsigned, unsigned> columns(std::uint64_t start, std::uint64_t length, std::uint64_t disk_size,
                                      unsigned width) {
    auto boundary = [&](std::uint64_t byte) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(std::min(byte, disk_size)) * width;
        return static_cast<unsigned>((scaled + disk_size / 2) / disk_size);
    };
    const std::uint64_t end = length > disk_size - std::min(start, disk_size) ? disk_size : start + length;
    const unsigned first = std::min(boundary(start), width - 1);
    const unsigned last = std::clamp(boundary(end), first + 1, width);
    return {first, last};
}

// The containers that are outlined: the extended partitions of the MBR
// itself; the links of the logical drives' chain inside them are not.
bool outlined(const partition_view& p) { return p.container() && p.slot < 4; }

}  // namespace

std::string layout_bar(const layout_view& view, std::uint64_t disk_size, unsigned width, bar_style style) {
    width = std::max(width, 8u);
    std::vector<cell> bar(width);
    if (disk_size > 0) {
        // Containers first, so that the partitions they hold draw over
        // their outlines where the two meet in one column.
        for (const partition_view& p : view.partitions) {
            if (!outlined(p)) continue;
            auto [first, last] = columns(p.start, p.length, disk_size, width);
            bar[first] = {'(', -1};
            if (last - 1 > first) bar[last - 1] = {')', -1};
        }
        int next_colour = 0;
        for (const partition_view& p : view.partitions) {
            if (p.container()) continue;
            auto [first, last] = columns(p.start, p.length, disk_size, width);
            const int colour = next_colour++ % palette_size;
            const unsigned span = last - first;
            const std::string label = p.number ? std::to_string(p.number) : std::string("?");
            for (unsigned c = first; c < last; ++c) bar[c] = {'=', colour};
            if (span >= 3) {
                bar[first].glyph = '[';
                bar[last - 1].glyph = ']';
            }
            // The number in the middle, as much of it as fits.
            const unsigned room = span >= 3 ? span - 2 : span;
            const std::string shown = label.substr(0, room);
            const unsigned at = first + (span >= 3 ? 1 : 0) + (room - static_cast<unsigned>(shown.size())) / 2;
            for (std::size_t i = 0; i < shown.size(); ++i) bar[at + i].glyph = shown[i];
        }
        // The outlines take the colour of the first partition they hold.
        for (const partition_view& p : view.partitions) {
            if (!outlined(p)) continue;
            auto [first, last] = columns(p.start, p.length, disk_size, width);
            int colour = -1;
            for (unsigned c = first; c < last && colour < 0; ++c) colour = bar[c].colour;
            if (bar[first].glyph == '(') bar[first].colour = colour;
            if (bar[last - 1].glyph == ')') bar[last - 1].colour = colour;
        }
    }

    std::string text = "|";
    const char* current = nullptr;  // the escape sequence in force
    for (unsigned c = 0; c < width; ++c) {
        const cell& k = bar[c];
        if (style == bar_style::plain) {
            text += k.glyph;
            continue;
        }
        const bool outline = k.glyph == '(' || k.glyph == ')';
        const char* wanted = k.colour < 0 ? nullptr : outline ? foregrounds[k.colour] : backgrounds[k.colour];
        if (wanted != current) {
            text += wanted ? wanted : reset;
            current = wanted;
        }
        // In colour the block itself is the segment: no fill characters.
        text += (k.colour >= 0 && (k.glyph == '=' || k.glyph == '[' || k.glyph == ']')) ? ' ' : k.glyph;
    }
    if (current) text += reset;
    return text + "|";
}

}  // namespace host
