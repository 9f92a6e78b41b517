#include "views/list_view.h"

#include <algorithm>
#include <string>
#include <vector>

#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "views/layout_view.h"

namespace host {

namespace {

std::size_t readable_count(const std::deque<drive_entry>& drives) {
    return std::count_if(drives.begin(), drives.end(), [](const drive_entry& d) { return d.size; });
}

std::string type_name(const layout_view& layout, const partition_view& p) {
    return layout.style == layout_style::gpt ? gpt_type_name(p.type_guid) : mbr_type_name(p.mbr_type);
}

// A drive's partitions in the list's document; containers left out.
json partitions_json(const listed_partitions& listed) {
    if (!listed.parts) return json::array();
    const drive_partitions& parts = *listed.parts;
    json list = json::array();
    for (std::size_t i = 0; i < parts.layout.partitions.size(); ++i) {
        const partition_view& p = parts.layout.partitions[i];
        if (p.container()) continue;
        list.push_back({{"number", p.number},
                        {"linux_name", parts.linux_names[i].empty() ? json(nullptr) : json(parts.linux_names[i])},
                        {"start", p.start},
                        {"length", p.length},
                        {"type_name", type_name(parts.layout, p)},
                        {"file_system", file_system_json(parts.file_systems[i])}});
    }
    return list;
}

// The partitions of a drive below the list, one row each, as lsblk -f.
void print_partitions_text(const drive_entry& d, const listed_partitions& listed) {
    out("\n" + trf("Drive %1%: %2%", d.index, d.has_name ? printable(d.name) : tr("(no name)")) + "\n");
    if (!listed.parts) {
        out("  " + listed.error + "\n");
        return;
    }
    const drive_partitions& parts = *listed.parts;
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", tr("Linux"), tr("Start"), tr("Size"), tr("Type"), tr("File system"), tr("Version"),
                    tr("Label"), tr("UUID")});
    for (std::size_t i = 0; i < parts.layout.partitions.size(); ++i) {
        const partition_view& p = parts.layout.partitions[i];
        if (p.container()) continue;
        const auto cells = file_system_cells(parts.linux_names[i], parts.file_systems[i]);
        rows.push_back({std::to_string(p.number), cells[0], std::to_string(p.start), human_size(p.length),
                        printable(type_name(parts.layout, p)), cells[1], cells[2], cells[3], cells[4]});
    }
    if (rows.size() == 1) {
        out("  " + tr("No partitions.") + "\n");
        return;
    }
    out(format_table(rows, "  "));
}

}  // namespace

json drive_list_json(plugin_session& session, bool remote, const char* hint,
                     const std::vector<listed_partitions>* partitions) {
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
        entry["reason"] = d.problem ? json{{"code", d.problem->code},
                                           {"system_error", d.problem->error},
                                           {"file", d.problem->file.empty() ? json(nullptr) : json(d.problem->file)},
                                           {"text", d.problem->text}}
                                    : json(nullptr);
        if (partitions && d.index < partitions->size()) {
            const listed_partitions& listed = (*partitions)[d.index];
            entry["partitions"] = partitions_json(listed);
            if (!listed.parts) entry["partitions_error"] = listed.error;
        }
        list.push_back(std::move(entry));
    }
    doc["drives"] = std::move(list);
    doc["readable_count"] = readable_count(drives);
    if (hint) doc["hint"] = tr(hint);
    return doc;
}

namespace {

void print_list_text(plugin_session& session, const char* hint, const std::vector<listed_partitions>* partitions) {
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
            rows.push_back({std::to_string(d.index), tr("unreadable"), "", "-",
                            d.problem ? printable(d.problem->text) : name});
    }
    out(format_table(rows, "  "));
    if (drives.empty() && !hint) out("  " + tr("(no drives)") + "\n");
    if (hint) out(tr(hint) + "\n");
    if (!partitions) return;
    for (const auto& d : drives)
        if (d.size && d.index < partitions->size()) print_partitions_text(d, (*partitions)[d.index]);
}

}  // namespace

void print_drive_list(plugin_session& session, bool remote, const char* hint, bool json,
                      const std::vector<listed_partitions>* partitions) {
    if (json)
        print_json(drive_list_json(session, remote, hint, partitions));
    else
        print_list_text(session, hint, partitions);
}

}  // namespace host
