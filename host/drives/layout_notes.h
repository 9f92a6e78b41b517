// What a drive's partition table, as Windows reports it, leaves unsaid and
// people who look at the disk need to know: that a hybrid MBR (read as the
// MBR it is, as Windows does) also holds a GPT, and that a disk shown raw
// holds a GPT made for sectors of another size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "drives/drive_layout.h"
#include "drives/plugin_host.h"

namespace host {

class remote_publication;

struct layout_notes {
    // The partitions of the GPT behind a hybrid MBR.
    std::optional<std::size_t> hybrid_gpt_partitions;
    // The sector size whose LBA 1 holds a valid GPT header, on a disk whose
    // layout is raw at its own sector size.
    std::optional<std::uint32_t> gpt_sector_size;
};

// Reads only what each note needs: nothing for a layout that has no 0xEE
// slot and is not raw.
layout_notes read_layout_notes(const drive_entry& d, const layout_view& view, remote_publication* remote);

}  // namespace host
