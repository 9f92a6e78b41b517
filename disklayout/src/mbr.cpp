// MBR disks: the four slots of sector 0 and the chain of extended boot
// records, as Windows' disk driver reports them for
// IOCTL_DISK_GET_DRIVE_LAYOUT(_EX).
//
// Every slot of every table is listed, four per table: the MBR's, then each
// EBR's in chain order, so the count is a multiple of four. An unused slot
// (type 0) is all zeros, whatever else its bytes hold. Types 05h and 0Fh are
// containers: the MBR's first container is the extended partition, and each
// EBR's first container links to the next EBR; containers get PartitionNumber
// 0 and RecognizedPartition FALSE. Every other used slot is a recognized
// partition and is numbered 1, 2, ... in listing order. Offsets: an MBR slot
// is relative to LBA 0, a logical drive to its own EBR, a link to the start of
// the extended partition. HiddenSectors is the slot's stored start sector
// (relative as above). BootIndicator is bit 7 of the slot's boot byte.
// RewritePartition is FALSE. The disk signature is the dword at byte 440; the
// checksum is the two's complement of the sum of the first 512 bytes taken as
// 128 little-endian dwords.
//
// An MBR partition that runs past the end of the disk is listed as its table
// stores it: IOCTL_DISK_GET_DRIVE_LAYOUT_EX on Microsoft Learn "retrieves
// extended information for each entry in the partition tables", and nothing
// there says that entries are cut or dropped to fit the disk.
//
// Protective and hybrid MBRs. UEFI 2.10, section 5.2.3 (Protective MBR),
// defines the protective MBR of a GPT disk as one partition record of OS
// type EEh and three records set to zero; only such a sector 0 makes a GPT
// disk (an unused slot counts as zero here, as it is reported as zero
// everywhere). A hybrid MBR, an EEh slot beside one to three other used slots
// (sgdisk -h, gdisk's hybrid command, Boot Camp), is an MBR disk whose entries
// are its four slots as stored, the EEh slot among them as a partition of
// type EEh: the table of operating-system support in Wikipedia's "GUID
// Partition Table" article says of every Windows version that reads GPT "MBR
// takes precedence in hybrid configuration", and a BIOS-booted Windows on a
// Boot Camp Mac runs from the hybrid's MBR side. A hybrid is an MBR disk
// whether or not a GPT lies behind it (read_hybrid_gpt reads that GPT for
// whoever wants it).
//
// Bounded work: at most max_extended_boot_records EBRs are followed, an EBR is
// never read twice, and an EBR outside the disk, without 55h AAh or with an
// invalid slot ends the chain (the tables read so far stay).
#include "mbr.h"

#include <algorithm>
#include <optional>

#include "bytes.h"

namespace disklayout::detail {
namespace {

constexpr std::size_t mbr_table_offset = 446;
constexpr std::size_t mbr_signature_offset = 440;
constexpr std::size_t mbr_entry_size = 16;

partition make_slot(const mbr_entry& e, std::uint64_t base_lba, std::uint32_t table, std::uint32_t slot,
                    std::uint32_t sector_size) {
    partition p;
    p.table = table;
    p.slot = slot;
    if (e.type == 0) return p;
    p.mbr_type = e.type;
    p.boot_indicator = (e.boot & 0x80) != 0;
    p.recognized = !is_container_type(e.type);
    p.hidden_sectors = e.start;
    p.starting_offset = (base_lba + e.start) * sector_size;
    p.length = static_cast<std::uint64_t>(e.count) * sector_size;
    return p;
}

// Lists the EBRs of the extended partition at extended_base, in chain order;
// false when one of them cannot be read.
bool read_ebr_chain(const sector_reader& r, std::uint64_t extended_base, parsed_layout& out) {
    std::vector<std::uint64_t> visited{0};
    std::vector<std::uint8_t> ebr;
    std::uint64_t lba = extended_base;
    for (std::uint32_t table = 1; table <= max_extended_boot_records; ++table) {
        if (lba >= r.total() || std::find(visited.begin(), visited.end(), lba) != visited.end()) break;
        visited.push_back(lba);
        const read_outcome got = r.read(lba, 1, ebr);
        if (got == read_outcome::failed) return false;
        if (got != read_outcome::ok || !has_boot_signature(ebr) || !slots_valid(ebr)) break;
        std::optional<std::uint64_t> next;
        for (std::uint32_t slot = 0; slot < 4; ++slot) {
            const mbr_entry e = entry_at(ebr, slot);
            const bool link = is_container_type(e.type);
            out.partitions.push_back(make_slot(e, link ? extended_base : lba, table, slot, r.sector_size()));
            if (link && !next) next = extended_base + e.start;
        }
        if (!next) break;
        lba = *next;
    }
    return true;
}

}  // namespace

mbr_entry entry_at(const std::vector<std::uint8_t>& sector, std::uint32_t slot) {
    const std::uint8_t* p = sector.data() + mbr_table_offset + mbr_entry_size * slot;
    return {p[0], p[4], le32(p + 8), le32(p + 12)};
}

// A slot's boot indicator is a BOOLEAN flag (PARTITION_INFORMATION_MBR,
// "BootIndicator"; 80h marks the active partition in the stored table): a
// table with any other byte there is no partition table at all, but boot
// code or data that happens to end in 55h AAh.
bool slots_valid(const std::vector<std::uint8_t>& sector) {
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        const std::uint8_t boot = sector[mbr_table_offset + mbr_entry_size * slot];
        if (boot != 0x00 && boot != 0x80) return false;
    }
    return true;
}

bool has_used_slot(const std::vector<std::uint8_t>& sector) {
    for (std::uint32_t slot = 0; slot < 4; ++slot)
        if (entry_at(sector, slot).type != 0) return true;
    return false;
}

gpt_slots classify_gpt_slots(const std::vector<std::uint8_t>& sector0) {
    bool gpt_slot = false;
    std::uint32_t used = 0;
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        const std::uint8_t type = entry_at(sector0, slot).type;
        if (type != 0) ++used;
        if (type == type_gpt_protective) gpt_slot = true;
    }
    if (!gpt_slot) return gpt_slots::none;
    return used == 1 ? gpt_slots::protective : gpt_slots::hybrid;
}

bool read_mbr(const sector_reader& r, const std::vector<std::uint8_t>& mbr, parsed_layout& out) {
    out.style = partition_style::mbr;
    out.mbr_signature = le32(mbr.data() + mbr_signature_offset);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 512; i += 4) sum += le32(mbr.data() + i);
    out.mbr_checksum = 0u - sum;

    std::optional<std::uint64_t> extended_base;
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        const mbr_entry e = entry_at(mbr, slot);
        out.partitions.push_back(make_slot(e, 0, 0, slot, r.sector_size()));
        if (is_container_type(e.type) && !extended_base) extended_base = e.start;
    }
    if (extended_base && !read_ebr_chain(r, *extended_base, out)) return false;

    std::uint32_t number = 0;
    for (partition& p : out.partitions)
        if (p.recognized) p.number = ++number;
    return true;
}

}  // namespace disklayout::detail
