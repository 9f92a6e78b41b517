#include "views/map_view.h"

#include <algorithm>
#include <cstdio>

#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "views/map_grid.h"
#include "views/map_looks.h"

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

constexpr unsigned grid_rows = 8;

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

void print_map_text(const std::string& heading, const rescue_map& map, unsigned width, bool colour) {
    out(printable(heading) + "\n");
    // The row label and its frame take 13 of the picture's columns.
    const unsigned columns = width > 23 ? width - 11 : 12;
    for (const auto& line : map_grid_lines(map, columns, grid_rows, colour ? bar_style::colour : bar_style::plain))
        out(line + "\n");
    for (const auto& l : status_looks) {
        const std::string key = colour ? std::string(l.ansi) + " \x1b[0m" : std::string(1, static_cast<char>(l.status));
        std::string line = "  " + key + " " + trf("%1%: %2% bytes (%3%, %4%)", tr(l.name), map.bytes(l.status),
                                                  human_size(map.bytes(l.status)),
                                                  percent_text(map.bytes(l.status), map.size()));
        if (l.status == block_status::bad) line += ", " + trf("%1% areas", map.areas(block_status::bad));
        out(line + "\n");
    }
    const std::string mark = colour ? std::string(status_looks[0].ansi) + "\x1b[1;31mx\x1b[0m" : "x";
    out("  " + mark + " " + tr("a cell that holds bad sectors among other bytes") + "\n");
}

}  // namespace host
