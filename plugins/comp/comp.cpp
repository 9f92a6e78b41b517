// The plug-in's frame: the process-wide current context and the log line,
// the entry points load, root and unload, and translation.
#include "comp.h"

#include <exception>
#include <locale>
#include <optional>
#include <string>

#include <boost/format.hpp>

#include "exports.h"
#include "item_impl.h"

namespace comp {

namespace {

// The host calls the plug-in from one thread at a time, so one plain
// variable is enough.
plugin_context* current_context = nullptr;

}  // namespace

context_scope::context_scope(plugin_context* context) : saved_(current_context) { current_context = context; }

context_scope::~context_scope() { current_context = saved_; }

plugin_context* context_scope::current() { return current_context; }

void log_exception(const char* path, unsigned line, const char* text) {
    // The text is an argument of the pattern, so '%' in it is copied as is.
    const std::string entry =
        (boost::format("Exception in %1%(%2%): %3%\n") % (path ? path : "") % line % (text ? text : "")).str();
    if (plugin_context* context = current_context) context->write_log(entry.c_str());
}

}  // namespace comp

// The message catalog "kalo_comp" that every user-visible text passes
// through, and the entry points.
namespace {

// The catalog state, set only by load, unload and the first translation.
// Plain variables: the host calls the plug-in from one thread at a time.
const char* catalog_name = nullptr;
const std::messages<char>* facet = nullptr;
std::messages_base::catalog catalog = 0;

// The locale the facet was taken from, kept until unload so that a later
// change of the global locale cannot end the facet's life while it is used.
std::optional<std::locale> facet_locale;

}  // namespace

namespace comp {

std::string translate(const char* text) {
    // Without a catalog name (before load or after unload) there is nothing
    // to look the text up in.
    if (!catalog_name) return text;
    if (!facet) {
        facet_locale.emplace();
        facet = &std::use_facet<std::messages<char>>(*facet_locale);
        try {
            catalog = facet->open(std::string(catalog_name), std::locale());
        } catch (const std::exception&) {
            // A catalog that cannot be opened is not an error: the texts stay
            // untranslated, and the opening is not tried again before unload.
            catalog = -1;
            return text;
        }
    }
    if (catalog < 0) return text;
    return facet->get(catalog, 0, 0, text);
}

}  // namespace comp

COMP_EXPORT bool load() {
    catalog_name = "kalo_comp";
    return true;
}

COMP_EXPORT kalo::item* root(plugin_context* context) {
    comp::context_scope scope(context);
    try {
        return new comp::item_impl(context);
    } catch (const std::exception& error) {
        comp::log_exception("plugins/comp/comp", 29, error.what());
        return nullptr;
    }
}

COMP_EXPORT void unload() {
    if (facet && catalog >= 0) {
        try {
            facet->close(catalog);
        } catch (const std::exception&) {
            // Nothing to report to: the host is done with the plug-in.
        }
    }
    catalog_name = nullptr;
    facet = nullptr;
    facet_locale.reset();
}
