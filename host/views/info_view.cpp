#include "views/info_view.h"

#include <string>
#include <vector>

#include "base/i18n.h"
#include "base/text.h"

namespace host {

namespace {

json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }

json ata_json(const comp::ata_identity& a) {
    return {{"model", a.model},
            {"serial_number", a.serial},
            {"firmware_revision", a.firmware},
            {"logical_sector_size", a.logical_sector_size},
            {"physical_sector_size", a.physical_sector_size},
            {"smart_supported", a.smart_supported},
            {"smart_enabled", a.smart_enabled},
            {"rotation_rate", a.rotation_rate}};
}

json inquiry_json(const comp::inquiry_identity& q) {
    return {{"vendor", q.vendor},
            {"product", q.product},
            {"revision", q.revision},
            {"device_type", q.device_type},
            {"removable", q.removable}};
}

json descriptor_json(const comp::device_descriptor& d) {
    return {{"bus_type", comp::bus_type_name(d.bus_type)},
            {"bus_type_number", d.bus_type},
            {"removable", d.removable},
            {"vendor", d.vendor},
            {"product", d.product},
            {"revision", d.revision},
            {"serial_number", d.serial}};
}

// The physical sector size where the probes tell it: IDENTIFY DEVICE's.
std::optional<std::uint32_t> physical_sector(const comp::drive_identity& id) {
    if (id.ata) return id.ata->physical_sector_size;
    return std::nullopt;
}

// An empty text shows as "-".
std::string shown(const std::string& text) { return text.empty() ? "-" : printable(text); }

std::string yes_no(bool value) { return value ? tr("yes") : tr("no"); }

std::string smart_text(const comp::drive_identity& id) {
    if (!id.ata) return tr("unknown (no IDENTIFY DEVICE data)");
    if (!id.ata->smart_supported) return tr("not available");
    return id.ata->smart_enabled ? tr("available, enabled") : tr("available, disabled");
}

std::string rotation_text(std::uint16_t rate) {
    if (rate == 0) return tr("not reported");
    if (rate == 1) return tr("solid state device");
    return trf("%1% rpm", rate);
}

std::string sector_text(const comp::drive_identity& id) {
    const auto physical = physical_sector(id);
    if (!physical) return trf("%1% bytes logical", id.logical_sector_size);
    return trf("%1% bytes logical, %2% bytes physical", id.logical_sector_size, *physical);
}

void identity_rows(const comp::drive_identity& id, std::vector<std::vector<std::string>>& rows) {
    rows.push_back({tr("Model:"), shown(identity_model(id))});
    rows.push_back({tr("Serial number:"), shown(identity_serial(id))});
    rows.push_back({tr("Firmware revision:"), shown(identity_firmware(id))});
    if (id.inquiry) {
        rows.push_back({tr("INQUIRY vendor:"), shown(id.inquiry->vendor)});
        rows.push_back({tr("INQUIRY product:"), shown(id.inquiry->product)});
        rows.push_back({tr("INQUIRY revision:"), shown(id.inquiry->revision)});
    }
    rows.push_back({tr("Bus type:"), id.descriptor ? comp::bus_type_name(id.descriptor->bus_type) : tr("unknown")});
    if (id.descriptor) rows.push_back({tr("Removable medium:"), yes_no(id.descriptor->removable)});
    rows.push_back({tr("Sector sizes:"), sector_text(id)});
    if (id.ata) rows.push_back({tr("Rotation rate:"), rotation_text(id.ata->rotation_rate)});
    rows.push_back({tr("SMART support:"), smart_text(id)});
}

}  // namespace

json drive_info_json(const drive_entry& d, const drive_info& info) {
    json doc;
    doc["index"] = d.index;
    doc["name"] = d.has_name ? json(d.name) : json(nullptr);
    doc["size"] = d.size;
    doc["sector_size"] = d.sector_size;
    doc["mode"] = info.remote ? "remote" : "local";
    doc["device"] = text_or_null(info.facts.device);
    doc["image_file"] = text_or_null(info.facts.image);
    if (!info.identity) {
        doc["identity"] = nullptr;
        if (!info.error.empty()) doc["identity_error"] = info.error;
        return doc;
    }
    const comp::drive_identity& id = *info.identity;
    json identity;
    identity["model"] = identity_model(id);
    identity["serial_number"] = identity_serial(id);
    identity["firmware_revision"] = identity_firmware(id);
    identity["bus_type"] = id.descriptor ? json(comp::bus_type_name(id.descriptor->bus_type)) : json(nullptr);
    identity["logical_sector_size"] = id.logical_sector_size;
    const auto physical = physical_sector(id);
    identity["physical_sector_size"] = physical ? json(*physical) : json(nullptr);
    identity["smart_supported"] = id.ata ? json(id.ata->smart_supported) : json(nullptr);
    identity["descriptor"] = id.descriptor ? descriptor_json(*id.descriptor) : json(nullptr);
    identity["ata"] = id.ata ? ata_json(*id.ata) : json(nullptr);
    identity["inquiry"] = id.inquiry ? inquiry_json(*id.inquiry) : json(nullptr);
    doc["identity"] = std::move(identity);
    return doc;
}

void print_drive_info_text(const drive_entry& d, const drive_info& info) {
    out(trf("Drive %1%: %2%", d.index, d.has_name ? printable(d.name) : tr("(no name)")) + "\n");
    std::vector<std::vector<std::string>> rows;
    if (!info.facts.device.empty()) rows.push_back({tr("Device:"), printable(info.facts.device)});
    if (!info.facts.image.empty()) rows.push_back({tr("Image file:"), printable(info.facts.image)});
    rows.push_back({tr("Size:"), d.size ? std::to_string(d.size) + " (" + human_size(d.size) + ")" : tr("unreadable")});
    if (info.identity) identity_rows(*info.identity, rows);
    out(format_table(rows, "  "));
    if (info.remote) out("  " + tr("A remote drive: the probes ask local drives only.") + "\n");
    else if (!info.identity) out("  " + trf("The drive cannot be opened: %1%", info.error) + "\n");
}

}  // namespace host
