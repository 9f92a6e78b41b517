#include "drive_name.h"

#include <algorithm>

#include <boost/format.hpp>

#include "comp.h"
#include "win32/drive_identity.h"
#include "win32/identify.h"
#include "win32/setupapi_wrap.h"

namespace comp {

std::string model_from_identify(std::span<const BYTE, 512> block) { return ata_text(block, 27, 20); }

bool names_overlap(std::string a, std::string b) {
    std::erase(a, ' ');
    std::erase(b, ' ');
    return a.find(b) != std::string::npos || b.find(a) != std::string::npos;
}

void name_drive(HANDLE device, std::uint32_t index, std::string& name) {
    identify_block block{};
    std::string text;
    identify_result r = identify_drive(device, static_cast<BYTE>(index & 0xFF), block, text);
    switch (r) {
    case identify_result::smart:
        name = model_from_identify(block);
        if (!name.empty()) return;
        disk_names.lookup_friendly_name(index, name);
        break;
    case identify_result::sat:
    case identify_result::sat_text:
    case identify_result::inquiry:
        if (r == identify_result::sat) text = model_from_identify(block);
        if (!disk_names.lookup_friendly_name(index, name)) {
            name = text;
        } else if (!text.empty() && !names_overlap(name, text)) {
            name += " (";
            name += text;
            name += ")";
        }
        break;
    default:
        disk_names.lookup_friendly_name(index, name);
        break;
    }
    if (name.empty()) {
        // Every error report of the format stays enabled: a translation that
        // is no valid pattern for one index raises instead of naming.
        name = (boost::format(translate("Physical Drive %u")) % index).str();
    }
}

}  // namespace comp
