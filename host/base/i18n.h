// The host's translations: the user's locale as the global locale, the
// catalog directory shipped beside the executable, and the host's own texts
// (catalog "kalo") looked up through the global locale's message facet, as
// the plug-in looks up its texts (catalog "kalo_comp").
#pragma once

#include <string>
#include <utility>

#include <boost/format.hpp>

#include "base/pattern_fit.h"

// Marks a text for the catalog where it is not translated at once.
#define N_(text) text

namespace host {

// Makes the locale the environment names the global locale. A locale that
// does not exist on this machine falls back to "C.UTF-8", then "C".
void install_user_locale();

// Binds the catalogs of the host and the plug-in to directory (which holds
// <lang>/LC_MESSAGES/<domain>.mo) and opens the host's own catalog.
void open_catalogs(const std::string& directory);
void close_catalogs();

// The translation of one of the host's texts, or the text itself.
std::string tr(const char* text);

// The translation of a pattern with positional %1% %2% ... directives when
// it fits the pattern's arguments (base/pattern_fit.h), else the pattern.
inline std::string tr_pattern(const char* pattern) {
    std::string translation = tr(pattern);
    return translation_fits(pattern, translation) ? translation : std::string(pattern);
}

// Translates a pattern and fills its directives in. A translation that does
// not fit the arguments is not used, and a pattern that cannot be formatted
// at all is shown as it is: a text never fails the command that shows it.
template <typename... Args>
std::string trf(const char* pattern, Args&&... args) {
    try {
        boost::format f(tr_pattern(pattern));
        f.exceptions(boost::io::no_error_bits);
        (f % ... % std::forward<Args>(args));
        return f.str();
    } catch (const boost::io::format_error&) {
        return pattern;
    }
}

}  // namespace host
