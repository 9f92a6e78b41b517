// What the plug-in's log lines mean to the user. The plug-in writes one
// line "Exception in SOURCE(LINE): TEXT" wherever it catches an exception;
// kalo shows the first line of each kind as one plain warning that says
// what happened, and every line only when asked to (--verbose, --log).
#pragma once

#include <string>
#include <string_view>

namespace host {

// The kinds of lines, by the plug-in's place that wrote them.
enum class plugin_log_kind {
    name_lookup_open,  // a disk could not be opened while the drives' names were looked up
    name_lookup,       // the names' look-up failed otherwise
    enumeration,       // the list of drives ended early
    translation,       // a text could not be translated
    other,
};

struct plugin_log_meaning {
    plugin_log_kind kind = plugin_log_kind::other;
    std::string text;  // the warning, translated, without where the lines are
};

// The meaning of one line as the plug-in wrote it (with or without its
// newline).
plugin_log_meaning explain_plugin_log_line(std::string_view line);

}  // namespace host
