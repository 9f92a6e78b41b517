// The page's own words, translated on the server through kalo's catalog
// in the user's language, so that the page and the command line speak
// alike. The page fills in %1% itself.
#pragma once

#include "base/output.h"

namespace host::ui {

// {"key": "translated text", ...}
json page_texts();

}  // namespace host::ui
