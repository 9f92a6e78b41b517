#include "ui/drive_api.h"

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "drives/aligned_buffer.h"
#include "drives/drive_identity.h"
#include "drives/drive_reader.h"
#include "drives/drive_source.h"
#include "drives/file_systems.h"
#include "views/boot_record_view.h"
#include "views/layout_view.h"
#include "views/list_view.h"
#include "views/read_view.h"

namespace host::ui {

json drive_api::tree() {
    // The drives as kalo list --json gives them, devices and mounts too.
    const std::vector<drive_facts> facts = all_drive_facts(session_, remote_ != nullptr);
    json doc = drive_list_json(session_, remote_ != nullptr, nullptr, nullptr, &facts);
    for (json& entry : doc["drives"]) {
        if (!entry["readable"].get<bool>()) continue;
        const auto n = entry["index"].get<std::uint32_t>();
        try {
            // The tree comes at once: its layouts without the file systems,
            // which each drive's own layout probes when it is asked for.
            const drive_entry& d = readable_drive(session_, n);
            entry["layout"] = layout_json(d, n, read_partitions(d, n, remote_, false));
        } catch (const failure& f) {
            entry["layout_error"] = f.what();
        }
    }
    return doc;
}

json drive_api::layout(std::uint32_t n) {
    const drive_entry& d = readable_drive(session_, n);
    // As kalo layout shows it: the table, its notes, Linux names and file systems.
    return layout_json(d, n, read_partitions(d, n, remote_, true));
}

json drive_api::sectors(std::uint32_t n, std::uint64_t lba, std::uint32_t count) {
    const drive_entry& d = readable_drive(session_, n);
    const std::uint64_t sectors = d.size / d.sector_size;
    if (count == 0 || count > sectors_per_request_limit)
        throw failure(trf("a request reads 1 to %1% sectors", sectors_per_request_limit), exit_usage);
    if (lba >= sectors || count > sectors - lba)
        throw failure(trf("drive %1% has %2% sectors: %3% is past its end", n, sectors, lba + count - 1), exit_usage);
    const byte_range r{lba * d.sector_size, std::uint64_t{count} * d.sector_size, d.sector_size};
    const aligned_buffer buffer = make_aligned_buffer(static_cast<std::size_t>(r.length));
    drive_reader reader(d, d.sector_size, remote_);
    if (!reader.read(r.offset, buffer.get(), static_cast<std::size_t>(r.length))) {
        const std::string detail = reader.failure_detail();
        throw failure(trf("reading drive %1% failed at sector %2%%3%", n, lba, detail.empty() ? "" : ": " + detail));
    }
    json doc = bytes_json(n, r, hex_bytes(buffer.get(), static_cast<std::size_t>(r.length)));
    doc["lba"] = lba;
    doc["sector_size"] = d.sector_size;
    json records = json::array();
    for (std::uint32_t i = 0; i < count; ++i)
        records.push_back(boot_record_json(buffer.get() + std::size_t{i} * d.sector_size, d.sector_size, lba + i));
    doc["records"] = std::move(records);
    return doc;
}

}  // namespace host::ui
