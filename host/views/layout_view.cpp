#include "views/layout_view.h"

#include <cstdio>

#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "drives/partition_names.h"
#include "views/layout_bar.h"
#include "views/terminal.h"

namespace host {

namespace {

const char* style_name(layout_style s) {
    switch (s) {
    case layout_style::mbr: return "mbr";
    case layout_style::gpt: return "gpt";
    default: return "raw";
    }
}

// "0x07": an MBR partition type as the tables show it.
std::string mbr_type_code(std::uint8_t type) {
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", type);
    return code;
}

json partition_json(const partition_view& p, layout_style style, const std::string& linux_name,
                    const std::string& device_node, const file_system_view& fs) {
    json e;
    e["slot"] = p.slot;
    e["number"] = p.number;
    e["start"] = p.start;
    e["length"] = p.length;
    e["past_end"] = p.past_end;
    e["linux_name"] = linux_name.empty() ? json(nullptr) : json(linux_name);
    e["linux_number"] = linux_name.empty() ? json(nullptr) : json(linux_number(linux_name));
    if (!device_node.empty()) e["device_node"] = device_node;
    if (!p.container()) e["file_system"] = file_system_json(fs);
    if (style == layout_style::gpt) {
        e["type"] = guid_text(p.type_guid);
        e["type_name"] = gpt_type_name(p.type_guid);
        e["id"] = guid_text(p.id);
        e["name"] = p.name;
        e["attributes"] = hex64(p.attributes);
        e["attribute_names"] = gpt_attribute_names(p.attributes, p.type_guid);
    } else {
        e["type"] = mbr_type_code(p.mbr_type);
        e["type_name"] = mbr_type_name(p.mbr_type);
        e["boot"] = p.boot;
        e["recognized"] = p.recognized;
        e["container"] = p.container();
        e["hidden_sectors"] = p.hidden_sectors;
    }
    return e;
}

// The lines above the partitions: the drive, where the table came from and
// its style with the disk's identifiers.
void print_layout_heading(const drive_entry& d, std::uint32_t n, const layout_view& view) {
    out(trf("Drive %1%: %2%, %3% bytes (%4%), sector size %5%", n, d.has_name ? printable(d.name) : tr("(no name)"), d.size,
            human_size(d.size), d.sector_size) +
        "\n");
    if (!view.extended_form) out(tr("(from the plain layout: the extended layout was not available)") + "\n");
    switch (view.style) {
    case layout_style::mbr:
        out(trf("Partition style: MBR, disk signature %1%", hex32(view.signature)) + "\n");
        break;
    case layout_style::gpt:
        out(trf("Partition style: GPT, disk GUID %1%", guid_text(view.disk_id)) + "\n");
        out(trf("Usable: %1% bytes from offset %2%, room for %3% partitions", view.usable_length, view.usable_start,
                view.max_partitions) +
            "\n");
        break;
    default:
        out(tr("Partition style: none (raw disk)") + "\n");
        break;
    }
}

// What the table leaves unsaid, a line each.
void print_layout_notes(const layout_notes& notes) {
    if (notes.hybrid_gpt_partitions)
        out(trf("A hybrid MBR, read as MBR as Windows reads it; the disk also holds a GPT with %1% partitions",
                *notes.hybrid_gpt_partitions) +
            "\n");
    if (notes.gpt_sector_size)
        out(trf("A GPT made for %1%-byte sectors lies on this disk: read it with those sectors (IMAGE@%1% for an "
                "image file)",
                *notes.gpt_sector_size) +
            "\n");
}

// Number, start, length and size: the columns every style shows first.
std::vector<std::string> partition_row(const partition_view& p) {
    return {p.number ? std::to_string(p.number) : "-", std::to_string(p.start), std::to_string(p.length),
            human_size(p.length)};
}

void print_mbr_partitions(const layout_view& view) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", tr("Start"), tr("Length"), tr("Size"), tr("Boot"), tr("Type")});
    for (const auto& p : view.partitions) {
        std::vector<std::string> row = partition_row(p);
        std::string name = mbr_type_name(p.mbr_type);
        std::string type = mbr_type_code(p.mbr_type) + (name.empty() ? "" : " " + name);
        if (p.container()) type += " " + tr("(container)");
        if (p.past_end) type += " " + tr("(runs past the end of the disk)");
        row.push_back(p.boot ? "*" : "");
        row.push_back(type);
        rows.push_back(std::move(row));
    }
    out(format_table(rows, "  "));
}

// The second line of a GPT partition: its GUID, its type's GUID when the
// row shows the type's name, and its attributes.
std::string gpt_partition_detail(const partition_view& p, const std::string& type_name) {
    std::string detail = trf("GUID %1%", guid_text(p.id));
    if (!type_name.empty()) detail += ", " + trf("type %1%", guid_text(p.type_guid));
    if (p.attributes) {
        std::string names;
        for (const auto& a : gpt_attribute_names(p.attributes, p.type_guid)) names += (names.empty() ? "" : ", ") + a;
        detail += ", " + trf("attributes %1% (%2%)", hex64(p.attributes), names);
    }
    return detail;
}

void print_gpt_partitions(const layout_view& view) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", tr("Start"), tr("Length"), tr("Size"), tr("Type"), tr("Name")});
    std::vector<std::string> details;
    for (const auto& p : view.partitions) {
        std::vector<std::string> row = partition_row(p);
        std::string name = gpt_type_name(p.type_guid);
        row.push_back(name.empty() ? guid_text(p.type_guid) : name);
        row.push_back("\"" + printable(p.name) + "\"");
        details.push_back(gpt_partition_detail(p, name));
        rows.push_back(std::move(row));
    }
    // Each partition's row followed by its identifiers.
    const std::vector<std::string> lines = table_lines(rows, "  ");
    for (std::size_t line = 0; line < lines.size(); ++line) {
        out(lines[line] + "\n");
        if (line > 0 && line - 1 < details.size()) out("      " + details[line - 1] + "\n");
    }
}

// The partitions' file systems, below the partitions, as lsblk -f shows
// them.
void print_file_systems(const drive_partitions& parts) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", tr("Linux"), tr("File system"), tr("Version"), tr("Label"), tr("UUID")});
    bool from_type = false;
    for (std::size_t i = 0; i < parts.layout.partitions.size(); ++i) {
        const partition_view& p = parts.layout.partitions[i];
        if (p.container()) continue;
        std::vector<std::string> row{std::to_string(p.number)};
        // The device node where the drive is a block device ("/dev/sda5"),
        // else the name Linux would give the partition ("p5").
        const std::string& linux = parts.device_nodes.size() > i && !parts.device_nodes[i].empty()
                                       ? parts.device_nodes[i]
                                       : parts.linux_names[i];
        for (auto& cell : file_system_cells(linux, parts.file_systems[i])) row.push_back(cell);
        rows.push_back(std::move(row));
        from_type = from_type || parts.file_systems[i].from_partition_type;
    }
    out(format_table(rows, "  "));
    if (from_type) out(tr("(file systems as the partition types name them: this kalo has no file-system prober)") + "\n");
}

// The disk as one bar above the table: as wide as the terminal and in
// colour there, 72 columns of plain characters elsewhere.
void print_layout_bar(const drive_entry& d, const layout_view& view) {
    out(layout_bar(view, d.size, picture_width(120), output_in_colour() ? bar_style::colour : bar_style::plain) + "\n");
}

}  // namespace

json file_system_json(const file_system_view& fs) {
    json doc = nullptr;
    if (fs.known)
        doc = {{"type", fs.type},
               {"version", fs.version.empty() ? json(nullptr) : json(fs.version)},
               {"label", fs.label.empty() ? json(nullptr) : json(fs.label)},
               {"uuid", fs.uuid.empty() ? json(nullptr) : json(fs.uuid)},
               {"source", fs.from_partition_type ? "partition type" : "probe"}};
    if (!fs.error.empty()) doc = {{"error", fs.error}};
    return doc;
}

std::vector<std::string> file_system_cells(const std::string& linux_name, const file_system_view& fs) {
    const std::string none = fs.error.empty() ? "" : "?";
    return {linux_name.empty() ? "-" : linux_name, fs.known ? printable(fs.type) : none, printable(fs.version),
            printable(fs.label), printable(fs.uuid)};
}

json layout_json(const drive_entry& d, std::uint32_t n, const drive_partitions& parts) {
    const layout_view& view = parts.layout;
    json doc;
    doc["drive"] = n;
    doc["name"] = d.has_name ? json(d.name) : json(nullptr);
    doc["size"] = d.size;
    doc["sector_size"] = d.sector_size;
    doc["source"] = view.extended_form ? "drive_layout_ex" : "drive_layout";
    doc["style"] = style_name(view.style);
    if (view.style == layout_style::mbr) doc["signature"] = hex32(view.signature);
    if (view.style == layout_style::gpt) {
        doc["disk_id"] = guid_text(view.disk_id);
        doc["usable_offset"] = view.usable_start;
        doc["usable_length"] = view.usable_length;
        doc["max_partition_count"] = view.max_partitions;
    }
    doc["entry_count"] = view.entry_count;
    if (parts.notes.hybrid_gpt_partitions) doc["hybrid_gpt_partitions"] = *parts.notes.hybrid_gpt_partitions;
    if (parts.notes.gpt_sector_size) doc["gpt_sector_size"] = *parts.notes.gpt_sector_size;
    json entries = json::array();
    for (std::size_t i = 0; i < view.partitions.size(); ++i)
        entries.push_back(partition_json(view.partitions[i], view.style, parts.linux_names[i],
                                         parts.device_nodes.size() > i ? parts.device_nodes[i] : std::string(),
                                         parts.file_systems[i]));
    doc["partitions"] = std::move(entries);
    return doc;
}

void print_layout_text(const drive_entry& d, std::uint32_t n, const drive_partitions& parts) {
    const layout_view& view = parts.layout;
    print_layout_heading(d, n, view);
    print_layout_notes(parts.notes);
    if (view.style == layout_style::raw) return;
    if (view.partitions.empty()) {
        out(tr("No partitions.") + "\n");
        return;
    }
    print_layout_bar(d, view);
    if (view.style == layout_style::mbr)
        print_mbr_partitions(view);
    else
        print_gpt_partitions(view);
    out("\n");
    print_file_systems(parts);
}

}  // namespace host
