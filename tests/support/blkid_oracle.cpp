#include "blkid_oracle.h"

#include <blkid/blkid.h>

#include <memory>
#include <type_traits>

namespace kalo_test {

std::optional<oracle_table> probe_partitions(const std::filesystem::path& image, std::uint32_t sector_size) {
    blkid_probe pr = blkid_new_probe_from_filename(image.c_str());
    if (!pr) return std::nullopt;
    std::unique_ptr<std::remove_pointer_t<blkid_probe>, void (*)(blkid_probe)> guard(pr, blkid_free_probe);
    if (blkid_probe_set_sectorsize(pr, sector_size) != 0 || blkid_probe_enable_partitions(pr, 1) != 0 ||
        blkid_probe_set_partitions_flags(pr, BLKID_PARTS_ENTRY_DETAILS) != 0)
        return std::nullopt;

    oracle_table table;
    blkid_partlist list = blkid_probe_get_partitions(pr);
    if (!list) return table;
    if (blkid_parttable t = blkid_partlist_get_table(list)) {
        if (const char* s = blkid_parttable_get_type(t)) table.type = s;
        if (const char* s = blkid_parttable_get_id(t)) table.id = s;
    }
    for (int i = 0, n = blkid_partlist_numof_partitions(list); i < n; ++i) {
        blkid_partition p = blkid_partlist_get_partition(list, i);
        kalo_test::oracle_partition info;
        info.partno = blkid_partition_get_partno(p);
        info.start = static_cast<std::uint64_t>(blkid_partition_get_start(p));
        info.size = static_cast<std::uint64_t>(blkid_partition_get_size(p));
        info.type = blkid_partition_get_type(p);
        if (const char* s = blkid_partition_get_type_string(p)) info.type_string = s;
        if (const char* s = blkid_partition_get_uuid(p)) info.uuid = s;
        if (const char* s = blkid_partition_get_name(p)) info.name = s;
        info.flags = blkid_partition_get_flags(p);
        info.extended = blkid_partition_is_extended(p) != 0;
        info.logical = blkid_partition_is_logical(p) != 0;
        table.partitions.push_back(info);
    }
    return table;
}

}  // namespace kalo_test
