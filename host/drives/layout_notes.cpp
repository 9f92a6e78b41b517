#include "drives/layout_notes.h"

#include <algorithm>

#include "disklayout/layout.h"
#include "drives/drive_disk.h"

namespace host {

namespace {

bool has_protective_slot(const layout_view& view) {
    return std::any_of(view.partitions.begin(), view.partitions.end(),
                       [](const partition_view& p) { return p.slot < 4 && p.mbr_type == 0xEE; });
}

}  // namespace

layout_notes read_layout_notes(const drive_entry& d, const layout_view& view, remote_publication* remote) {
    layout_notes notes;
    const std::uint32_t sector = d.sector_size ? d.sector_size : 512;
    if (view.style == layout_style::mbr && has_protective_slot(view)) {
        const drive_disk disk(d, sector, remote);
        const disklayout::parsed_layout gpt = disklayout::read_hybrid_gpt(disk.disk());
        if (gpt.code == disklayout::status::ok && gpt.style == disklayout::partition_style::gpt)
            notes.hybrid_gpt_partitions = gpt.partitions.size();
    }
    if (view.style == layout_style::raw) {
        // Read in the drive's own sectors: the hint reads one sector at
        // byte 512 or 4096.
        const drive_disk disk(d, sector, remote);
        notes.gpt_sector_size = disklayout::gpt_sector_size_hint(disk.disk());
    }
    return notes;
}

}  // namespace host
