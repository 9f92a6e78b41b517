#include "base/i18n.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <locale>
#include <stdexcept>

#include "base/mo_catalog.h"
#include "base/output.h"
#include "platform/platform.h"

namespace host {

namespace {

const std::messages<char>* host_facet = nullptr;
std::messages_base::catalog host_catalog = -1;

// The first of these environment variables that is set and not empty.
const char* first_set(std::initializer_list<const char*> names) {
    for (const char* name : names)
        if (const char* value = std::getenv(name); value && *value) return value;
    return nullptr;
}

}  // namespace

void install_user_locale() {
    for (const char* name : {"", "C.UTF-8", "C"}) {
        try {
            // Numbers as the user writes them, also where the runtime's
            // locales know only "C" (Windows).
            std::locale::global(platform::with_user_numbers(std::locale(name)));
            return;
        } catch (const std::runtime_error&) {
            // That locale is not installed here: try the next one.
        }
    }
}

void open_catalogs(const std::string& directory) {
    // kalo's own reader serves the catalogs on every platform, the plug-in's
    // too through the global locale: it checks every offset of a file, and
    // a damaged one costs a warning and its translations, never the run.
    const char* messages_locale = first_set({"LC_ALL", "LC_MESSAGES", "LANG"});
    // As gettext does, a locale of plain C or POSIX ignores LANGUAGE.
    const bool plain_c = messages_locale && (std::strcmp(messages_locale, "C") == 0 || std::strcmp(messages_locale, "POSIX") == 0);
    const char* language = plain_c ? nullptr : std::getenv("LANGUAGE");
    auto on_damaged = [](const std::string& path) {
        warn(trf("the catalog %1% is damaged; its texts are shown in English", path));
    };
    std::locale::global(std::locale(std::locale(), new mo_messages(directory,
                                                                   catalog_languages(language, messages_locale,
                                                                                     platform::user_language()),
                                                                   0, on_damaged)));
    std::locale global;
    host_facet = &std::use_facet<std::messages<char>>(global);
    try {
        host_catalog = host_facet->open("kalo", global);
    } catch (const std::exception&) {
        host_catalog = -1;
    }
}

void close_catalogs() {
    if (host_facet && host_catalog >= 0) {
        try {
            host_facet->close(host_catalog);
        } catch (const std::exception&) {
        }
    }
    host_facet = nullptr;
    host_catalog = -1;
}

std::string tr(const char* text) {
    if (!host_facet || host_catalog < 0) return text;
    return host_facet->get(host_catalog, 0, 0, text);
}

}  // namespace host
