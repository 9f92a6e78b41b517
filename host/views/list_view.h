// The drives as kalo list shows them: the item, then a table of the drives
// (or a JSON document), and a hint when none of them can be read.
#pragma once

#include "drives/plugin_host.h"

namespace host {

// remote: the drives come through the remote disk service. hint: the
// untranslated hint to print, or null.
void print_drive_list(plugin_session& session, bool remote, const char* hint, bool json);

}  // namespace host
