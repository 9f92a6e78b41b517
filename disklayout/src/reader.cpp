// Reading a disk's partition table into a parsed_layout, following what
// Windows' disk driver reports for IOCTL_DISK_GET_DRIVE_LAYOUT(_EX). This
// file decides the disk's style from sector 0; mbr.cpp, gpt.cpp and
// boot_sector.cpp read each kind of disk and write down its conventions.
//
// Style. Sector 0 must end in 55h AAh, or the disk is RAW with no partitions.
// A table is valid when every slot's boot indicator is 00h or 80h.
// - Sector 0 a volume boot record (a file system formatted on the whole
//   disk): when its slots form a valid table with a used slot, the disk is
//   read as that MBR, its slots as stored. mkfs.fat --mbr=y and mtools'
//   mformat write such a slot (boot flag 80h, from LBA 0 over the volume);
//   the dosfstools manual says of that table that "it is needed only for
//   non-removable disks used on Microsoft Windows systems and only when
//   formatting whole unpartitioned disk". A boot sector whose slots are
//   invalid or all unused is a superfloppy: MBR style, one partition over the
//   whole disk (boot_sector.cpp).
// - Invalid slots in any other sector 0 make the disk RAW; a valid table
//   with no used slot is an MBR disk without partitions.
// - A protective MBR (an EEh slot alone, see mbr.cpp) makes a disk of three
//   sectors or more a GPT disk (a smaller one is read as MBR alone): the
//   primary header at LBA 1 is used when valid, else the backup header at
//   the last LBA. When neither is valid the disk is RAW (not MBR with an EEh
//   partition).
// - A hybrid MBR (an EEh slot beside other used slots) is an MBR disk, with
//   parsed_layout::hybrid_mbr set; read_hybrid_gpt reads its GPT.
//
// Errors: read_error when a sector the layout needs cannot be read (sector 0,
// an EBR of the chain, a GPT header or entry array that is looked at), so
// that a transient fault never passes for a shorter table; and when the disk
// description is unusable (sector size, missing callback). A sector outside
// the disk is not a read failure: whatever would lie there is absent.
#include "disklayout/layout.h"

#include <optional>
#include <vector>

#include "boot_sector.h"
#include "gpt.h"
#include "mbr.h"
#include "sectors.h"

namespace disklayout {
namespace {

using namespace detail;

// Sector 0 of the disk, or the layout to answer without it: read_error for
// an unusable description or a failed read, RAW for an empty disk.
struct first_sector {
    std::vector<std::uint8_t> bytes;
    std::optional<parsed_layout> answer;
};

first_sector read_first_sector(const disk& d) {
    first_sector s;
    if (!valid_sector_size(d.sector_size) || !d.read) {
        s.answer = failed_layout();
    } else {
        const sector_reader r(d);
        if (r.total() == 0)
            s.answer = parsed_layout{};
        else if (r.read(0, 1, s.bytes) != read_outcome::ok)
            s.answer = failed_layout();
    }
    return s;
}

// The GPT of a disk whose sector 0 sends the reader there: RAW when no
// header is valid.
parsed_layout gpt_layout(const sector_reader& r) {
    parsed_layout out;
    switch (read_gpt(r, out)) {
    case gpt_outcome::found: return out;
    case gpt_outcome::absent: return parsed_layout{};
    case gpt_outcome::read_failed: break;
    }
    return failed_layout();
}

bool is_hybrid_mbr(const std::vector<std::uint8_t>& sector0) {
    return has_boot_signature(sector0) && slots_valid(sector0) &&
           classify_gpt_slots(sector0) == gpt_slots::hybrid;
}

parsed_layout layout_from(const sector_reader& r, const std::vector<std::uint8_t>& sector0) {
    if (!has_boot_signature(sector0)) return parsed_layout{};
    const bool table = slots_valid(sector0);
    if (is_volume_boot_record(sector0) && !(table && has_used_slot(sector0))) return superfloppy(r, sector0);
    if (!table) return parsed_layout{};  // neither a table nor a volume: RAW

    // A GPT needs the protective MBR, the primary header at LBA 1 and the
    // backup header at the last LBA (UEFI 2.10, section 5.3.1); on a disk too
    // small for that the protective slot is an ordinary slot of the MBR.
    const gpt_slots kind = classify_gpt_slots(sector0);
    if (kind == gpt_slots::protective && r.total() >= 3) return gpt_layout(r);

    parsed_layout out;
    out.hybrid_mbr = kind == gpt_slots::hybrid;
    if (!read_mbr(r, sector0, out)) return failed_layout();
    return out;
}

}  // namespace

parsed_layout read_layout(const disk& d) {
    const first_sector s = read_first_sector(d);
    if (s.answer) return *s.answer;
    return layout_from(sector_reader(d), s.bytes);
}

parsed_layout read_hybrid_gpt(const disk& d) {
    const first_sector s = read_first_sector(d);
    if (s.answer) return *s.answer;
    const sector_reader r(d);
    if (!is_hybrid_mbr(s.bytes) || r.total() < 3) return parsed_layout{};
    return gpt_layout(r);
}

}  // namespace disklayout
