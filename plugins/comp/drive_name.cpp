#include "drive_name.h"

#include <algorithm>

#include <boost/format.hpp>

#include "comp.h"
#include "win32/identify.h"
#include "win32/setupapi_wrap.h"

namespace comp {

std::string model_from_identify(std::span<const BYTE, 512> block) {
    // Each word holds its first character in its high byte.
    std::string model(40, ' ');
    for (std::size_t k = 0; k < 20; ++k) {
        model[2 * k] = static_cast<char>(block[55 + 2 * k]);
        model[2 * k + 1] = static_cast<char>(block[54 + 2 * k]);
    }
    // Blanks go before the NUL cut, so blanks in front of NUL padding stay.
    auto last = model.find_last_not_of(' ');
    model.resize(last == std::string::npos ? 0 : last + 1);
    auto nul = model.find('\0');
    if (nul != std::string::npos) model.resize(nul);
    for (char& c : model) {
        if (static_cast<unsigned char>(c) >= 0x80) c = '_';
    }
    return model;
}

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
