#include "views/map_view.h"

#include <algorithm>
#include <cstdio>

#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"

namespace host {

namespace {

// Which status a cell shows when it holds several: the one that needs
// attention most.
int rank(block_status s) {
    switch (s) {
    case block_status::bad: return 4;
    case block_status::non_scraped: return 3;
    case block_status::non_trimmed: return 2;
    case block_status::non_tried: return 1;
    default: return 0;
    }
}

struct look {
    block_status status;
    const char* ansi;  // background
    const char* rgb;   // SVG fill
    const char* name;
};
const look looks[] = {
    {block_status::finished, "\x1b[30;42m", "#2ca02c", N_("rescued")},
    {block_status::non_tried, "\x1b[30;47m", "#c7c7c7", N_("non-tried")},
    {block_status::non_trimmed, "\x1b[30;43m", "#ffbf00", N_("non-trimmed")},
    {block_status::non_scraped, "\x1b[30;44m", "#1f77b4", N_("non-scraped")},
    {block_status::bad, "\x1b[30;41m", "#d62728", N_("bad")},
};
const look& look_of(block_status s) {
    for (const auto& l : looks)
        if (l.status == s) return l;
    return looks[0];
}

std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<block_status> map_cells(const rescue_map& map, unsigned width) {
    width = std::max(width, 1u);
    std::vector<block_status> cells(width, block_status::finished);
    if (map.size() == 0) return cells;
    auto cell_of = [&](std::uint64_t pos) {
        const unsigned __int128 scaled = static_cast<unsigned __int128>(pos - map.start()) * width;
        return static_cast<unsigned>(scaled / map.size());
    };
    for (const auto& b : map.blocks()) {
        const unsigned first = cell_of(b.pos), last = cell_of(b.end() - 1);
        for (unsigned c = first; c <= last; ++c)
            if (rank(b.status) > rank(cells[c])) cells[c] = b.status;
    }
    return cells;
}

std::string map_bar(const std::vector<block_status>& cells, bar_style style) {
    std::string text = "|";
    const char* current = nullptr;
    for (block_status s : cells) {
        if (style == bar_style::plain) {
            text += static_cast<char>(s);
            continue;
        }
        const char* wanted = look_of(s).ansi;
        if (wanted != current) text += wanted;
        current = wanted;
        text += ' ';
    }
    if (current) text += "\x1b[0m";
    return text + "|";
}

std::string map_svg(const std::vector<block_status>& cells, const rescue_map& map, const std::string& title) {
    constexpr unsigned cell_width = 8, bar_height = 40, top = 30, legend_line = 20;
    const unsigned width = static_cast<unsigned>(cells.size()) * cell_width + 20;
    const unsigned height = top + bar_height + 20 + legend_line * 5 + 10;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" font-family=\"sans-serif\" "
                      "font-size=\"13\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    svg += "<text x=\"10\" y=\"20\">" + xml_escaped(title) + "</text>\n";
    // One rectangle for each run of cells of one status.
    for (std::size_t i = 0; i < cells.size();) {
        std::size_t j = i;
        while (j < cells.size() && cells[j] == cells[i]) ++j;
        svg += "<rect x=\"" + std::to_string(10 + i * cell_width) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
               std::to_string((j - i) * cell_width) + "\" height=\"" + std::to_string(bar_height) + "\" fill=\"" +
               look_of(cells[i]).rgb + "\"><title>" + std::string(1, static_cast<char>(cells[i])) + "</title></rect>\n";
        i = j;
    }
    svg += "<rect x=\"10\" y=\"" + std::to_string(top) + "\" width=\"" + std::to_string(cells.size() * cell_width) +
           "\" height=\"" + std::to_string(bar_height) + "\" fill=\"none\" stroke=\"black\"/>\n";
    unsigned y = top + bar_height + 20;
    for (const auto& l : looks) {
        std::string line = std::string(1, static_cast<char>(l.status)) + " " + tr(l.name) + ": " +
                           std::to_string(map.bytes(l.status)) + " " + tr("bytes");
        svg += "<rect x=\"10\" y=\"" + std::to_string(y - 11) + "\" width=\"12\" height=\"12\" fill=\"" + l.rgb +
               "\" stroke=\"black\"/><text x=\"28\" y=\"" + std::to_string(y) + "\">" + xml_escaped(line) +
               "</text>\n";
        y += legend_line;
    }
    return svg + "</svg>\n";
}

std::string map_heading(const std::string& file, const rescue_map& map) {
    return trf("%1%: bytes %2% to %3% (%4%), %5%, pass %6%, at byte %7%", file, map.start(), map.end(),
               human_size(map.size()), tr(std::string(phase_name(map.current_status)).c_str()), map.current_pass,
               map.current_pos);
}

json map_json(const std::string& file, const rescue_map& map, const std::vector<block_status>& cells) {
    json doc;
    doc["map"] = file;
    doc["start"] = map.start();
    doc["end"] = map.end();
    doc["current_pos"] = map.current_pos;
    doc["current_status"] = std::string(1, map.current_status);
    doc["current_pass"] = map.current_pass;
    doc["rescued"] = map.bytes(block_status::finished);
    doc["non_tried"] = map.bytes(block_status::non_tried);
    doc["non_trimmed"] = map.bytes(block_status::non_trimmed);
    doc["non_scraped"] = map.bytes(block_status::non_scraped);
    doc["bad"] = map.bytes(block_status::bad);
    doc["bad_areas"] = map.areas(block_status::bad);
    doc["blocks"] = map.block_count();
    doc["cells"] = map_bar(cells, bar_style::plain);
    return doc;
}

void print_map_text(const std::string& heading, const rescue_map& map, const std::vector<block_status>& cells,
                    bool colour) {
    out(printable(heading) + "\n");
    out(map_bar(cells, colour ? bar_style::colour : bar_style::plain) + "\n");
    for (const auto& l : looks) {
        const std::string key = colour ? std::string(l.ansi) + " \x1b[0m" : std::string(1, static_cast<char>(l.status));
        std::string line = "  " + key + " " + trf("%1%: %2% bytes (%3%)", tr(l.name), map.bytes(l.status),
                                                  human_size(map.bytes(l.status)));
        if (l.status == block_status::bad) line += ", " + trf("%1% areas", map.areas(block_status::bad));
        out(line + "\n");
    }
}

}  // namespace host
