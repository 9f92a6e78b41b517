// How the pictures of kalo (the layout bar, the map) fit the standard
// output: as wide as its terminal and in colour there, unless NO_COLOR is
// set or the terminal is dumb; 70 columns of plain characters elsewhere.
#pragma once

namespace host {

// The columns between a picture's two '|' ends: the terminal's width, at
// most widest, less the ends; 70 when standard output is no terminal.
unsigned picture_width(int widest);

// Whether standard output is a terminal that shows colours (on Windows a
// console where escape sequences could be switched on).
bool output_in_colour();

}  // namespace host
