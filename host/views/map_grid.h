// A rescue's map as a grid: the range cut into equal cells, rows of them
// with the byte offset of each row on the axis. A cell shows the status
// most of its bytes have; a cell that holds bad sectors among other bytes
// carries a mark, so that a few bad sectors stay visible on a disk of any
// size without making a mostly rescued cell look bad.
//
//    0 B |++++++++x+++++++++++++++++++++++++++++++++++++++++++++++++++++|
//   64 G |+++++++++++++++++++++++++++++++++++++x+++++++++++++????????????|
//
// In plain characters a cell is its status character, 'x' for a mark; in
// colour it is a block of its status's colour, the mark a red 'x'. In SVG a
// cell's colour mixes its statuses' colours by their shares, the mark is a
// red square, and each cell (or run of cells of one status) has a title
// with its range and its bytes of each status.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "imaging/rescue_map.h"
#include "views/layout_bar.h"

namespace host {

struct grid_cell {
    std::uint64_t pos = 0;   // the first byte, a drive position
    std::uint64_t size = 0;  // bytes; cells differ by one byte at most
    std::array<std::uint64_t, 5> bytes{};  // of each status, in the order of status_looks
    block_status first = block_status::finished;  // the status of its first byte

    // The status of most of its bytes (the first in legend order on a tie;
    // a cell of no bytes, on a range smaller than the grid, shows the
    // status of the byte where it lies).
    block_status majority() const;
    // Whether it holds bad bytes but is not mostly bad.
    bool marked() const;
    // Whether all its bytes have one status.
    bool pure() const;
};

// The range in `count` cells (at least one), in order.
std::vector<grid_cell> map_grid(const rescue_map& map, std::size_t count);

// The text grid: `rows` rows of `columns` cells, each row led by the
// offset of its first byte and framed by '|'.
std::vector<std::string> map_grid_lines(const rescue_map& map, unsigned columns, unsigned rows, bar_style style);

// The grid as an SVG picture of many cells with a title and a legend of
// each status's bytes and share.
std::string map_grid_svg(const rescue_map& map, const std::string& title);

}  // namespace host
