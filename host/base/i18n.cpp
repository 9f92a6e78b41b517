#include "base/i18n.h"

#include <cstdlib>
#include <locale>
#include <stdexcept>

#include "base/mo_catalog.h"
#include "platform/platform.h"

namespace host {

namespace {

const std::messages<char>* host_facet = nullptr;
std::messages_base::catalog host_catalog = -1;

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
    platform::bind_catalog("kalo", directory);
    platform::bind_catalog("kalo_comp", directory);
    // Where the runtime's facet translates nothing, kalo's own reads the
    // catalogs; in the global locale it serves the plug-in too.
    if (!platform::runtime_translates())
        std::locale::global(std::locale(std::locale(), new mo_messages(directory, catalog_languages(
                                                                                     std::getenv("LANGUAGE"), std::getenv("LANG"),
                                                                                     platform::user_language()))));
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
