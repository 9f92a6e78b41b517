// A rescue's mapfile shown: on the terminal its heading, the grid of
// map_grid.h and a legend; in JSON its figures with a row of cells, each
// the worst status of the bytes it stands for (bad, non-scraped,
// non-trimmed, non-tried, then finished):
//
//   |++++++++++++++*-/+++++++++++++++????????????????????????|
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/output.h"
#include "imaging/rescue_map.h"
#include "views/layout_bar.h"

namespace host {

// The status each of `width` cells shows (at least one cell).
std::vector<block_status> map_cells(const rescue_map& map, unsigned width);

// The bar between two '|' ends, without a line end.
std::string map_bar(const std::vector<block_status>& cells, bar_style style);

// The line above the picture: the mapfile, its range, phase and position.
std::string map_heading(const std::string& file, const rescue_map& map);

// The document of kalo map --json, with the cells in plain characters.
json map_json(const std::string& file, const rescue_map& map, const std::vector<block_status>& cells);

// The heading, the grid `width` columns wide and a legend with the bytes
// and share of each status.
void print_map_text(const std::string& heading, const rescue_map& map, unsigned width, bool colour);

}  // namespace host
