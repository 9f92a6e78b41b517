#include "views/partition_view.h"

namespace host {

std::string partition_label(const partition_choice& p) {
    return std::to_string(p.number) + (p.linux_name.empty() ? "" : " (" + p.linux_name + ")");
}

json partition_json(const partition_choice& p) {
    return {{"number", p.number},
            {"linux_name", p.linux_name.empty() ? json(nullptr) : json(p.linux_name)},
            {"start", p.start},
            {"length", p.length}};
}

}  // namespace host
