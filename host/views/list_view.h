// The drives as kalo list shows them: the item, then a table of the drives
// (or a JSON document), and a hint when none of them can be read.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/output.h"
#include "drives/drive_identity.h"
#include "drives/file_systems.h"
#include "drives/plugin_host.h"

namespace host {

// What kalo list --partitions shows of one drive: its partitions with
// their file systems, or why it has none to show.
struct listed_partitions {
    std::optional<drive_partitions> parts;
    std::string error;
};

// The document of kalo list --json: the item with its icon and the drives,
// each with its partitions when partitions is not null, and its device,
// model, transport, flags and mount points when facts is not null (one
// entry per drive of the session; null for remote drives).
json drive_list_json(plugin_session& session, bool remote, const char* hint,
                     const std::vector<listed_partitions>* partitions = nullptr,
                     const std::vector<drive_facts>* facts = nullptr);

// remote: the drives come through the remote disk service. hint: the
// untranslated hint to print, or null. partitions: one entry per drive of
// the session with --partitions, else null. facts: as for the document;
// the table shows each drive's device, and with wide its model, transport,
// removable, read-only and rotational flags and mount points too.
void print_drive_list(plugin_session& session, bool remote, const char* hint, bool json,
                      const std::vector<listed_partitions>* partitions,
                      const std::vector<drive_facts>* facts = nullptr, bool wide = false);

}  // namespace host
