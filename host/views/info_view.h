// kalo info: what drive N is, as the plug-in's probes read it (model,
// serial number, firmware, the INQUIRY's texts, the bus, the sector sizes,
// SMART), with its device and the system's facts; text or JSON.
#pragma once

#include <optional>
#include <string>

#include "base/output.h"
#include "drives/drive_identity.h"
#include "drives/plugin_host.h"

namespace host {

// What kalo info found about one drive.
struct drive_info {
    bool remote = false;
    drive_facts facts;                             // local drives only
    std::optional<comp::drive_identity> identity;  // none: remote, or the drive could not be opened
    std::string error;                             // why the drive could not be opened
};

json drive_info_json(const drive_entry& d, const drive_info& info);
void print_drive_info_text(const drive_entry& d, const drive_info& info);

}  // namespace host
