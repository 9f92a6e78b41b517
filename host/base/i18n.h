// The host's translations: the user's locale as the global locale, the
// catalog directory shipped beside the executable, and the host's own texts
// (catalog "kalo") looked up through the global locale's message facet, as
// the plug-in looks up its texts (catalog "kalo_comp").
#pragma once

#include <string>
#include <utility>

#include <boost/format.hpp>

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

// Translates a pattern with positional %1% %2% ... directives and fills them
// in. A translation with the wrong directives shows what it can instead of
// failing.
template <typename... Args>
std::string trf(const char* pattern, Args&&... args) {
    boost::format f(tr(pattern));
    f.exceptions(boost::io::no_error_bits);
    (f % ... % std::forward<Args>(args));
    return f.str();
}

}  // namespace host
