#include "drives/plugin_log.h"

#include "base/i18n.h"
#include "base/text.h"

namespace host {

namespace {

// "Exception in SOURCE(LINE): TEXT": the source's last name and the text.
bool split_line(std::string_view line, std::string_view& source, std::string_view& text) {
    constexpr std::string_view head = "Exception in ";
    if (line.substr(0, head.size()) != head) return false;
    line.remove_prefix(head.size());
    const std::size_t colon = line.find("): ");
    const std::size_t open = line.substr(0, colon).rfind('(');
    if (colon == std::string_view::npos || open == std::string_view::npos) return false;
    source = line.substr(0, open);
    if (const std::size_t slash = source.rfind('/'); slash != std::string_view::npos) source.remove_prefix(slash + 1);
    text = line.substr(colon + 3);
    return true;
}

}  // namespace

plugin_log_meaning explain_plugin_log_line(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    std::string_view source, text;
    if (!split_line(line, source, text))
        return {plugin_log_kind::other, trf("the plug-in logged: %1%", printable(line))};
    const std::string what = printable(text);
    if (source == "setupapi_wrap" && text == "invalid handle")
        return {plugin_log_kind::name_lookup_open,
                tr("the plug-in could not open a drive while it looked up the drives' names; kalo list says which "
                   "drive cannot be read and why")};
    if (source == "setupapi_wrap")
        return {plugin_log_kind::name_lookup, trf("the plug-in could not look up a drive's name: %1%", what)};
    if (source == "item_impl")
        return {plugin_log_kind::enumeration, trf("the plug-in stopped listing the drives early: %1%", what)};
    if (source == "comp")
        return {plugin_log_kind::translation, trf("the plug-in could not translate one of its texts: %1%", what)};
    return {plugin_log_kind::other, trf("the plug-in logged: %1%", printable(line))};
}

}  // namespace host
