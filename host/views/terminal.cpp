#include "views/terminal.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/output.h"
#include "platform/platform.h"

namespace host {

unsigned picture_width(int widest) {
    const bool terminal = platform::is_terminal(output_stream());
    const int columns = terminal ? platform::terminal_columns(output_stream()) : 0;
    return columns > 10 ? static_cast<unsigned>(std::min(columns, widest) - 2) : 70;
}

bool output_in_colour() {
    const char* term = std::getenv("TERM");
    return platform::is_terminal(output_stream()) && !std::getenv("NO_COLOR") &&
           !(term && std::string(term) == "dumb") && platform::terminal_takes_escapes(output_stream());
}

}  // namespace host
