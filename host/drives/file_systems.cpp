#include "drives/file_systems.h"

#include <cstring>

#include "drives/aligned_buffer.h"
#include "drives/drive_reader.h"
#include "drives/layout_reader.h"
#include "drives/disk_images.h"
#include "drives/partition_names.h"
#include "platform/file_system_probe.h"

namespace host {

namespace {

// Without a prober: the partition's type, as its table names it.
file_system_view from_type(const layout_view& layout, const partition_view& p) {
    file_system_view fs;
    fs.type = layout.style == layout_style::gpt ? gpt_type_name(p.type_guid) : mbr_type_name(p.mbr_type);
    fs.known = !fs.type.empty();
    fs.from_partition_type = true;
    return fs;
}

}  // namespace

file_system_view probe_partition(const drive_entry& d, std::uint64_t start, std::uint64_t length,
                                 remote_publication* remote) {
    const std::uint32_t sector = d.sector_size ? d.sector_size : 512;
    drive_reader reader(d, sector, remote);
    const platform::volume_reader read = [&](std::uint64_t offset, std::size_t size, std::uint8_t* out) {
        aligned_buffer buffer = make_aligned_buffer(size);
        if (!reader.read(start + offset, buffer.get(), size)) return false;
        std::memcpy(out, buffer.get(), size);
        return true;
    };
    file_system_view fs;
    const auto found = platform::probe_file_system(length, sector, read, fs.error);
    if (found) {
        fs.known = true;
        fs.type = found->type;
        fs.version = found->version;
        fs.label = found->label;
        fs.uuid = found->uuid;
    }
    return fs;
}

drive_partitions read_partitions(const drive_entry& d, std::uint32_t n, remote_publication* remote, bool probe) {
    drive_partitions parts;
    parts.layout = readable_layout(d, n, remote);
    parts.notes = read_layout_notes(d, parts.layout, remote);
    parts.linux_names = linux_partition_names(d, parts.layout, remote);
    const std::string disk = remote ? std::string() : block_device_path(d.index);
    for (const auto& name : parts.linux_names)
        parts.device_nodes.push_back(partition_device_node(disk, linux_number(name)));
    parts.file_systems.resize(parts.layout.partitions.size());
    if (!probe) return parts;
    const bool prober = platform::file_system_probe_available();
    for (std::size_t i = 0; i < parts.layout.partitions.size(); ++i) {
        const partition_view& p = parts.layout.partitions[i];
        if (p.container()) continue;
        if (!prober)
            parts.file_systems[i] = from_type(parts.layout, p);
        else if (!p.past_end)
            parts.file_systems[i] = probe_partition(d, p.start, p.length, remote);
    }
    return parts;
}

}  // namespace host
