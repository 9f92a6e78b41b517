// GPT disks, as Windows' disk driver reports them for
// IOCTL_DISK_GET_DRIVE_LAYOUT_EX.
//
// A header is valid when it has the "EFI PART" signature, a header size from
// 92 to the sector size, a matching CRC32, its own LBA in MyLBA, an entry size
// of 128 x 2^n, an entry array of at most max_gpt_entry_array_bytes, usable
// LBAs that leave room before them for the MBR, the primary header and an
// array and after them for an array and the backup header, its own array
// outside the usable LBAs on its side of them (see array_placed), and a
// matching array CRC32. An invalid primary header sends the reader to the
// backup, as UEFI 2.10, section 5.3.2, has software do for a corrupt primary.
// Entries with a zero type GUID are unused; a used entry whose range is
// reversed or leaves the usable LBAs is skipped. The rest are listed and
// numbered 1, 2, ... in entry order.
//
// A GPT disk cut shorter than its headers say has no valid header: the
// primary's LastUsableLBA and backup area lie past the end, and the backup
// header is not at the last LBA, where UEFI 2.10, section 5.3.2, puts it. It
// is RAW, as for a protective MBR without a GPT.
//
// Reads: a header and its entry array, twice at most (primary and backup).
#include "gpt.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "bytes.h"

namespace disklayout::detail {
namespace {

constexpr std::uint32_t gpt_min_entry_size = 128;

// The fields of a header that place its entry array and the usable LBAs.
struct gpt_header_fields {
    std::uint64_t first_usable;
    std::uint64_t last_usable;
    std::uint64_t array_lba;
    std::uint32_t entry_count;
    std::uint32_t entry_size;
    std::uint64_t array_bytes;
    std::uint64_t array_sectors;
};

guid guid_at(const std::uint8_t* p) {
    guid g;
    std::memcpy(g.bytes.data(), p, g.bytes.size());
    return g;
}

// The header and entry checks of UEFI 2.10, section 5.3.2 (GPT Header) and
// 5.3.3 (GPT Partition Entry Array): SizeOfPartitionEntry is 128 x 2^n; the
// primary entry array lies after the primary header and ends before
// FirstUsableLBA, the backup array lies after LastUsableLBA and ends before
// the backup header at the last LBA, so that no partition can cover the MBR,
// a header or an array; each header's PartitionEntryLBA names its own array,
// which must lie there.
bool array_placed(const gpt_header_fields& f, std::uint64_t header_lba, std::uint64_t total) {
    if (f.first_usable > f.last_usable) return false;
    if (f.first_usable < 2 + f.array_sectors) return false;  // MBR, primary header and array
    if (f.last_usable >= total || total - 1 - f.last_usable < 1 + f.array_sectors) return false;  // backup side
    if (f.array_sectors == 0) return true;
    if (f.array_lba >= total || f.array_sectors > total - f.array_lba) return false;
    const std::uint64_t array_end = f.array_lba + f.array_sectors;  // one past its last sector
    if (header_lba == 1) return f.array_lba >= 2 && array_end <= f.first_usable;
    return f.array_lba > f.last_usable && array_end <= header_lba;
}

// The header's fields when the header at header_lba is valid, apart from its
// array's CRC.
std::optional<gpt_header_fields> valid_header(const std::uint8_t* h, std::uint64_t header_lba,
                                              const sector_reader& r) {
    const std::uint32_t ss = r.sector_size();
    if (!gpt_header_checksum_valid(h, ss) || le64(h + 24) != header_lba) return std::nullopt;
    gpt_header_fields f{le64(h + 40), le64(h + 48), le64(h + 72), le32(h + 80), le32(h + 84), 0, 0};
    if (f.entry_size < gpt_min_entry_size || (f.entry_size & (f.entry_size - 1)) != 0) return std::nullopt;
    f.array_bytes = static_cast<std::uint64_t>(f.entry_count) * f.entry_size;
    if (f.array_bytes > max_gpt_entry_array_bytes) return std::nullopt;
    f.array_sectors = (f.array_bytes + ss - 1) / ss;
    if (!array_placed(f, header_lba, r.total())) return std::nullopt;
    return f;
}

void list_entries(const std::vector<std::uint8_t>& array, const gpt_header_fields& f, std::uint32_t ss,
                  parsed_layout& out) {
    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < f.entry_count; ++i) {
        const std::uint8_t* e = array.data() + static_cast<std::size_t>(i) * f.entry_size;
        const guid type = guid_at(e);
        if (type.is_zero()) continue;
        const std::uint64_t start = le64(e + 32);
        const std::uint64_t end = le64(e + 40);
        if (start > end || start < f.first_usable || end > f.last_usable) continue;
        partition p;
        p.number = ++number;
        p.starting_offset = start * ss;
        p.length = (end - start + 1) * ss;
        p.type_guid = type;
        p.unique_guid = guid_at(e + 16);
        p.attributes = le64(e + 48);
        for (std::size_t k = 0; k < p.name.size(); ++k) p.name[k] = static_cast<char16_t>(le16(e + 56 + 2 * k));
        p.gpt_entry_index = i;
        out.partitions.push_back(p);
    }
}

// The GPT whose header is at header_lba, with its entry array.
gpt_outcome read_gpt_at(const sector_reader& r, std::uint64_t header_lba, parsed_layout& out) {
    std::vector<std::uint8_t> hdr;
    const read_outcome got = r.read(header_lba, 1, hdr);
    if (got != read_outcome::ok) return got == read_outcome::failed ? gpt_outcome::read_failed : gpt_outcome::absent;
    const std::optional<gpt_header_fields> f = valid_header(hdr.data(), header_lba, r);
    if (!f) return gpt_outcome::absent;

    std::vector<std::uint8_t> array;
    if (f->array_sectors > 0 &&
        r.read(f->array_lba, static_cast<std::uint32_t>(f->array_sectors), array) != read_outcome::ok)
        return gpt_outcome::read_failed;  // inside the disk, checked above
    if (crc32(array.data(), static_cast<std::size_t>(f->array_bytes)) != le32(hdr.data() + 88))
        return gpt_outcome::absent;

    const std::uint32_t ss = r.sector_size();
    out.style = partition_style::gpt;
    out.disk_id = guid_at(hdr.data() + 56);
    out.first_usable_lba = f->first_usable;
    out.last_usable_lba = f->last_usable;
    out.starting_usable_offset = f->first_usable * ss;
    out.usable_length = (f->last_usable - f->first_usable + 1) * ss;
    out.max_partition_count = f->entry_count;
    out.partitions.clear();
    list_entries(array, *f, ss, out);
    return gpt_outcome::found;
}

}  // namespace

bool gpt_header_checksum_valid(const std::uint8_t* h, std::uint32_t room) {
    if (std::memcmp(h, "EFI PART", 8) != 0) return false;
    const std::uint32_t header_size = le32(h + 12);
    if (header_size < gpt_min_header_size || header_size > room) return false;
    std::vector<std::uint8_t> copy(h, h + header_size);
    std::fill(copy.begin() + 16, copy.begin() + 20, std::uint8_t{0});
    return crc32(copy.data(), copy.size()) == le32(h + 16);
}

gpt_outcome read_gpt(const sector_reader& r, parsed_layout& out) {
    const gpt_outcome primary = read_gpt_at(r, 1, out);
    if (primary != gpt_outcome::absent) return primary;
    const gpt_outcome backup = read_gpt_at(r, r.total() - 1, out);
    if (backup == gpt_outcome::found) out.gpt_backup_used = true;
    return backup;
}

}  // namespace disklayout::detail
