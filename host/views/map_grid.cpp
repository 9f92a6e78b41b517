#include "views/map_grid.h"

#include <algorithm>
#include <cstdio>

#include "base/i18n.h"
#include "base/text.h"
#include "views/map_looks.h"

namespace host {

namespace {

constexpr unsigned svg_columns = 64, svg_rows = 64;  // 4096 cells
constexpr unsigned cell_px = 10, axis_px = 90, top_px = 36, legend_line_px = 20;
constexpr std::size_t bad_index = 4;  // block_status::bad in status_looks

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

// The first byte of cell k of count over the map's range.
std::uint64_t cell_start(const rescue_map& map, std::size_t k, std::size_t count) {
    return map.start() + static_cast<std::uint64_t>(static_cast<unsigned __int128>(map.size()) * k / count);
}

}  // namespace

block_status grid_cell::majority() const {
    if (size == 0) return first;
    std::size_t best = 0;
    for (std::size_t i = 1; i < bytes.size(); ++i)
        if (bytes[i] > bytes[best]) best = i;
    return status_looks[best].status;
}

bool grid_cell::marked() const { return bytes[bad_index] && majority() != block_status::bad; }

bool grid_cell::pure() const {
    return std::count_if(bytes.begin(), bytes.end(), [](std::uint64_t b) { return b != 0; }) <= 1;
}

std::vector<grid_cell> map_grid(const rescue_map& map, std::size_t count) {
    count = std::max<std::size_t>(count, 1);
    std::vector<grid_cell> cells(count);
    for (std::size_t k = 0; k < count; ++k) {
        cells[k].pos = cell_start(map, k, count);
        cells[k].size = cell_start(map, k + 1, count) - cells[k].pos;
        if (map.size()) cells[k].first = map.at(std::min(cells[k].pos, map.end() - 1));
    }
    if (map.size() == 0) return cells;
    // Each block's bytes to the cells it spans: the cells and the blocks are
    // each walked once.
    std::size_t k = 0;
    for (const auto& b : map.blocks()) {
        while (k + 1 < count && cells[k].pos + cells[k].size <= b.pos) ++k;
        for (std::size_t j = k; j < count && cells[j].pos < b.end(); ++j) {
            const std::uint64_t from = std::max(b.pos, cells[j].pos);
            const std::uint64_t to = std::min(b.end(), cells[j].pos + cells[j].size);
            if (to > from) cells[j].bytes[look_index(b.status)] += to - from;
        }
    }
    return cells;
}

namespace {

// "  1.50 TiB": the offset of a row's first byte, right-aligned.
std::string axis_label(std::uint64_t pos) {
    std::string label = human_size(pos);
    return std::string(label.size() < 10 ? 10 - label.size() : 0, ' ') + label;
}

std::string row_text(const std::vector<grid_cell>& cells, std::size_t first, std::size_t last, bar_style style) {
    std::string text;
    std::string current;
    for (std::size_t i = first; i < last; ++i) {
        const grid_cell& c = cells[i];
        if (style == bar_style::plain) {
            text += c.marked() ? 'x' : static_cast<char>(c.majority());
            continue;
        }
        const std::string wanted = std::string(look_of(c.majority()).ansi) + (c.marked() ? "\x1b[1;31m" : "");
        if (wanted != current) text += (current.empty() ? "" : "\x1b[0m") + wanted;
        current = wanted;
        text += c.marked() ? 'x' : ' ';
    }
    if (!current.empty()) text += "\x1b[0m";
    return text;
}

}  // namespace

std::vector<std::string> map_grid_lines(const rescue_map& map, unsigned columns, unsigned rows, bar_style style) {
    columns = std::max(columns, 1u);
    rows = std::max(rows, 1u);
    const auto cells = map_grid(map, std::size_t{columns} * rows);
    std::vector<std::string> lines;
    for (unsigned r = 0; r < rows; ++r) {
        const std::size_t first = std::size_t{r} * columns;
        lines.push_back(axis_label(cells[first].pos) + " |" + row_text(cells, first, first + columns, style) + "|");
    }
    return lines;
}

namespace {

// The colours of a cell's statuses mixed by their shares of its bytes.
std::string mixed_colour(const grid_cell& c) {
    double rgb[3] = {0, 0, 0};
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.bytes.size(); ++i) {
        if (!c.bytes[i]) continue;
        unsigned value = 0;
        std::sscanf(status_looks[i].rgb + 1, "%x", &value);
        const double weight = static_cast<double>(c.bytes[i]);
        rgb[0] += weight * ((value >> 16) & 0xFF);
        rgb[1] += weight * ((value >> 8) & 0xFF);
        rgb[2] += weight * (value & 0xFF);
        total += c.bytes[i];
    }
    if (!total) return status_looks[0].rgb;
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<unsigned>(rgb[0] / static_cast<double>(total) + 0.5),
                  static_cast<unsigned>(rgb[1] / static_cast<double>(total) + 0.5),
                  static_cast<unsigned>(rgb[2] / static_cast<double>(total) + 0.5));
    return text;
}

// "bytes 0 to 1048575: rescued 1048064 (99.95%), bad 512 (0.05%)"
std::string cell_title(const std::vector<grid_cell>& run) {
    std::array<std::uint64_t, 5> bytes{};
    std::uint64_t size = 0;
    for (const auto& c : run) {
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] += c.bytes[i];
        size += c.size;
    }
    std::string title = trf("bytes %1% to %2%", run.front().pos, run.front().pos + size - 1);
    std::string parts;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i])
            parts += (parts.empty() ? ": " : ", ") + trf("%1% %2% (%3%)", tr(status_looks[i].name), bytes[i],
                                                         percent_text(bytes[i], size));
    return title + parts;
}

// One row of the SVG grid: a rectangle for each run of pure cells of one
// status, one for each mixed cell, a red square on each marked cell.
std::string svg_row(const std::vector<grid_cell>& cells, std::size_t first, unsigned y) {
    std::string svg;
    for (std::size_t i = first; i < first + svg_columns;) {
        std::size_t j = i + 1;
        if (cells[i].pure())
            while (j < first + svg_columns && cells[j].pure() && cells[j].majority() == cells[i].majority()) ++j;
        const std::vector<grid_cell> run(cells.begin() + static_cast<std::ptrdiff_t>(i),
                                         cells.begin() + static_cast<std::ptrdiff_t>(j));
        const unsigned x = axis_px + static_cast<unsigned>(i - first) * cell_px;
        svg += "<rect class=\"cell\" x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string((j - i) * cell_px) + "\" height=\"" + std::to_string(cell_px) + "\" fill=\"" +
               mixed_colour(cells[i]) + "\"" + (cells[i].marked() ? " data-marked=\"1\"" : "") + "><title>" +
               xml_escaped(cell_title(run)) + "</title></rect>\n";
        if (cells[i].marked())
            svg += "<rect class=\"mark\" x=\"" + std::to_string(x + 3) + "\" y=\"" + std::to_string(y + 3) +
                   "\" width=\"4\" height=\"4\" fill=\"" + status_looks[bad_index].rgb + "\"/>\n";
        i = j;
    }
    return svg;
}

// The title above the grid, squeezed into the picture's width when its
// text is longer.
std::string svg_title(const std::string& title, unsigned width) {
    const unsigned room = width - 20;
    const double guess = 7.2 * static_cast<double>(title.size());  // sans-serif at 13 px
    const std::string fit = guess > room ? " textLength=\"" + std::to_string(room) + "\" lengthAdjust=\"spacingAndGlyphs\"" : "";
    return "<text x=\"10\" y=\"22\"" + fit + ">" + xml_escaped(title) + "</text>\n";
}

}  // namespace

std::string map_grid_svg(const rescue_map& map, const std::string& title) {
    const auto cells = map_grid(map, std::size_t{svg_columns} * svg_rows);
    const unsigned grid_px = svg_rows * cell_px;
    const unsigned width = axis_px + svg_columns * cell_px + 20;
    const unsigned height = top_px + grid_px + 20 + legend_line_px * 6 + 10;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      std::to_string(width) + "\" height=\"" + std::to_string(height) +
                      "\" font-family=\"sans-serif\" font-size=\"13\">\n<rect width=\"100%\" height=\"100%\" "
                      "fill=\"white\"/>\n" +
                      svg_title(title, width);
    for (unsigned r = 0; r < svg_rows; ++r) {
        const unsigned y = top_px + r * cell_px;
        if (r % 8 == 0)
            svg += "<text x=\"" + std::to_string(axis_px - 6) + "\" y=\"" + std::to_string(y + 9) +
                   "\" text-anchor=\"end\" font-size=\"11\">" + xml_escaped(human_size(cells[r * svg_columns].pos)) +
                   "</text>\n";
        svg += svg_row(cells, std::size_t{r} * svg_columns, y);
    }
    svg += "<rect x=\"" + std::to_string(axis_px) + "\" y=\"" + std::to_string(top_px) + "\" width=\"" +
           std::to_string(svg_columns * cell_px) + "\" height=\"" + std::to_string(grid_px) +
           "\" fill=\"none\" stroke=\"black\"/>\n";
    unsigned y = top_px + grid_px + 30;
    for (const auto& l : status_looks) {
        const std::string line = std::string(1, static_cast<char>(l.status)) + " " +
                                 trf("%1%: %2% bytes (%3%)", tr(l.name), map.bytes(l.status),
                                     percent_text(map.bytes(l.status), map.size()));
        svg += "<rect x=\"10\" y=\"" + std::to_string(y - 11) + "\" width=\"12\" height=\"12\" fill=\"" + l.rgb +
               "\" stroke=\"black\"/><text x=\"28\" y=\"" + std::to_string(y) + "\">" + xml_escaped(line) + "</text>\n";
        y += legend_line_px;
    }
    svg += "<rect x=\"13\" y=\"" + std::to_string(y - 8) + "\" width=\"4\" height=\"4\" fill=\"" +
           status_looks[bad_index].rgb + "\"/><text x=\"28\" y=\"" + std::to_string(y) + "\">" +
           xml_escaped(tr("a cell that holds bad sectors among other bytes")) + "</text>\n";
    return svg + "</svg>\n";
}

}  // namespace host
