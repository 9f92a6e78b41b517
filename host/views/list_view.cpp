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

json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

// A drive's device and what the system says of it; null where nothing is
// known (an image file, a remote drive, a system that does not tell).
void add_facts_json(json& entry, const drive_facts& f) {
    entry["device"] = text_or_null(f.device);
    entry["image_file"] = text_or_null(f.image);
    if (!f.system) {
        for (const char* key : {"model", "transport", "removable", "read_only", "rotational", "mount_points"})
            entry[key] = nullptr;
        return;
    }
    const platform::block_facts& s = *f.system;
    entry["model"] = text_or_null(s.model);
    entry["transport"] = text_or_null(s.transport);
    entry["removable"] = s.removable;
    entry["read_only"] = s.read_only;
    entry["rotational"] = s.rotational;
    json mounts = json::array();
    for (const auto& m : s.mounts)
        mounts.push_back({{"target", m.target}, {"source", m.source}, {"read_write", m.read_write}});
    entry["mount_points"] = std::move(mounts);
}

}  // namespace

json drive_list_json(plugin_session& session, bool remote, const char* hint,
                     const std::vector<listed_partitions>* partitions, const std::vector<drive_facts>* facts) {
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
        if (facts && d.index < facts->size()) add_facts_json(entry, (*facts)[d.index]);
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

std::string cell(const std::string& text) { return text.empty() ? "-" : printable(text); }

std::string flag_cell(const drive_facts* f, bool platform::block_facts::*member) {
    if (!f || !f->system) return "-";
    return (*f->system).*member ? "1" : "0";
}

// The mounted directories, as lsblk's MOUNTPOINTS joined by commas.
std::string mounts_cell(const drive_facts* f) {
    if (!f || !f->system || f->system->mounts.empty()) return "-";
    std::string text;
    for (const auto& m : f->system->mounts) text += (text.empty() ? "" : ",") + printable(m.target);
    return text;
}

// The columns of the device (and, wide, of what the system says of it)
// that stand between the sector size and the name.
void add_fact_cells(std::vector<std::string>& row, const drive_facts* f, bool wide) {
    row.push_back(f ? cell(f->device) : "-");
    if (!wide) return;
    const platform::block_facts* s = f && f->system ? &*f->system : nullptr;
    row.push_back(s ? cell(s->model) : "-");
    row.push_back(s ? cell(s->transport) : "-");
    row.push_back(flag_cell(f, &platform::block_facts::removable));
    row.push_back(flag_cell(f, &platform::block_facts::read_only));
    row.push_back(flag_cell(f, &platform::block_facts::rotational));
    row.push_back(mounts_cell(f));
}

std::vector<std::string> heading(bool wide) {
    std::vector<std::string> row{tr("Drive"), tr("Size"), "", tr("Sector"), tr("Device")};
    if (wide)
        for (const char* title : {N_("Model"), N_("Transport"), N_("RM"), N_("RO"), N_("Rota"), N_("Mount points")})
            row.push_back(tr(title));
    row.push_back(tr("Name"));
    return row;
}

void print_list_text(plugin_session& session, const char* hint, const std::vector<listed_partitions>* partitions,
                     const std::vector<drive_facts>* facts, bool wide) {
    const auto& drives = session.all_drives();
    out(printable(session.item_name()) + "\n");
    std::vector<std::vector<std::string>> rows;
    if (!drives.empty()) rows.push_back(heading(wide));
    for (const auto& d : drives) {
        const drive_facts* f = facts && d.index < facts->size() ? &(*facts)[d.index] : nullptr;
        std::vector<std::string> row;
        if (d.size)
            row = {std::to_string(d.index), std::to_string(d.size), human_size(d.size), std::to_string(d.sector_size)};
        else
            row = {std::to_string(d.index), tr("unreadable"), "", "-"};
        add_fact_cells(row, f, wide);
        std::string name = d.has_name ? printable(d.name) : tr("(no name)");
        row.push_back(!d.size && d.problem ? printable(d.problem->text) : name);
        rows.push_back(std::move(row));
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
                      const std::vector<listed_partitions>* partitions, const std::vector<drive_facts>* facts,
                      bool wide) {
    if (json)
        print_json(drive_list_json(session, remote, hint, partitions, facts));
    else
        print_list_text(session, hint, partitions, facts, wide);
}

}  // namespace host
