// The drives as kalo list shows them: the item, then a table of the drives
// (or a JSON document), and a hint when none of them can be read.
#pragma once

#include "base/output.h"
#include "drives/plugin_host.h"

namespace host {

// The document of kalo list --json: the item with its icon and the drives.
json drive_list_json(plugin_session& session, bool remote, const char* hint);

// remote: the drives come through the remote disk service. hint: the
// untranslated hint to print, or null.
void print_drive_list(plugin_session& session, bool remote, const char* hint, bool json);

}  // namespace host
