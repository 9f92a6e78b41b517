#include "views/list_view.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"

namespace host {

namespace {

std::size_t readable_count(const std::deque<drive_entry>& drives) {
    return std::count_if(drives.begin(), drives.end(), [](const drive_entry& d) { return d.size; });
}

}  // namespace

json drive_list_json(plugin_session& session, bool remote, const char* hint) {
    const auto& drives = session.all_drives();
    json doc;
    doc["mode"] = remote ? "remote" : "local";
    doc["item"] = {{"name", session.item_name()}, {"icon", session.icon_name()}};
    json list = json::array();
    for (const auto& d : drives) {
        json entry;
        entry["index"] = d.index;
        entry["name"] = d.has_name ? json(d.name) : json(nullptr);
        entry["size"] = d.size;
        entry["sector_size"] = d.sector_size;
        entry["readable"] = d.size != 0;
        list.push_back(std::move(entry));
    }
    doc["drives"] = std::move(list);
    doc["readable_count"] = readable_count(drives);
    if (hint) doc["hint"] = tr(hint);
    return doc;
}

namespace {

void print_list_text(plugin_session& session, const char* hint) {
    const auto& drives = session.all_drives();
    out(printable(session.item_name()) + "\n");
    std::vector<std::vector<std::string>> rows;
    if (!drives.empty()) rows.push_back({tr("Drive"), tr("Size"), "", tr("Sector"), tr("Name")});
    for (const auto& d : drives) {
        std::string name = d.has_name ? printable(d.name) : tr("(no name)");
        if (d.size)
            rows.push_back({std::to_string(d.index), std::to_string(d.size), human_size(d.size),
                            std::to_string(d.sector_size), name});
        else
            rows.push_back({std::to_string(d.index), tr("unreadable"), "", "-", name});
    }
    out(format_table(rows, "  "));
    if (drives.empty() && !hint) out("  " + tr("(no drives)") + "\n");
    if (hint) out(tr(hint) + "\n");
}

}  // namespace

void print_drive_list(plugin_session& session, bool remote, const char* hint, bool json) {
    if (json)
        print_json(drive_list_json(session, remote, hint));
    else
        print_list_text(session, hint);
}

}  // namespace host
