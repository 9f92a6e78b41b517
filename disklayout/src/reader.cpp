// Reading MBR and GPT partition tables into a parsed_layout.
//
// Conventions, following what Windows' disk driver reports for
// IOCTL_DISK_GET_DRIVE_LAYOUT(_EX):
//
// Style. Sector 0 must end in 55h AAh, or the disk is RAW with no partitions.
// A table is valid when every slot's boot indicator is 00h or 80h. When
// sector 0 is a volume boot record (a file system formatted on the whole
// disk) whose slots are invalid, or valid but none starting past LBA 0, the
// disk is a superfloppy: MBR style, one partition over the whole disk (see
// superfloppy()). Invalid slots in any other sector 0 make the disk RAW; a
// valid table with no used slot is an MBR disk without partitions.
// An MBR slot of type EEh (protective MBR) makes a disk of three sectors or
// more a GPT disk (a smaller one is read as MBR alone): the primary
// header at LBA 1 is used when valid, else the backup header at the last LBA.
// When neither is valid the disk is RAW (not MBR with an EEh partition).
//
// MBR. Every slot of every table is listed, four per table: the MBR's, then
// each EBR's in chain order, so the count is a multiple of four. An unused slot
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
// GPT. A header is valid when it has the "EFI PART" signature, a header size
// from 92 to the sector size, a matching CRC32, its own LBA in MyLBA, an
// entry size of 128 x 2^n, an entry array of at most max_gpt_entry_array_bytes,
// usable LBAs that leave room before them for the MBR, the primary header and
// an array and after them for an array and the backup header, its own array
// outside the usable LBAs on its side of them (see read_gpt), and a matching
// array CRC32. An invalid primary header sends the reader to the backup, as
// UEFI 2.10, section 5.3.2, has software do for a corrupt primary. Entries
// with a zero type GUID are unused; a used entry whose range is reversed or
// leaves the usable LBAs is skipped. The rest are listed and numbered 1, 2,
// ... in entry order.
//
// Three cases settled from the public documents:
// - A hybrid MBR (an EEh slot beside other used slots) makes a GPT disk like
//   any protective MBR: the GPT's partitions are listed, the other slots are
//   not. Microsoft's "Windows and GPT FAQ" answers "Can a disk be both GPT
//   and MBR?" with no (every GPT disk carries a protective MBR), and UEFI
//   2.10, section 13.3.2 (Partition Discovery), looks for a valid GPT before
//   an MBR.
// - A GPT disk cut shorter than its headers say has no valid header: the
//   primary's LastUsableLBA and backup area lie past the end, and the backup
//   header is not at the last LBA, where UEFI 2.10, section 5.3.2, puts it.
//   It is RAW, as for a protective MBR without a GPT.
// - An MBR partition that runs past the end of the disk is listed as its
//   table stores it: IOCTL_DISK_GET_DRIVE_LAYOUT_EX on Microsoft Learn
//   "retrieves extended information for each entry in the partition tables",
//   and nothing there says that entries are cut or dropped to fit the disk.
//
// Bounded work: at most max_extended_boot_records EBRs are followed, an EBR is
// never read twice, and an EBR outside the disk, without 55h AAh or with an
// invalid slot ends the chain (the tables read so far stay). Reads are two sectors plus two entry
// arrays for GPT.
//
// Errors: read_error when a sector the layout needs cannot be read (sector 0,
// an EBR of the chain, a GPT header or entry array that is looked at), so
// that a transient fault never passes for a shorter table; and when the disk
// description is unusable (sector size, missing callback). A sector outside
// the disk is not a read failure: whatever would lie there is absent.
#include "disklayout/layout.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "bytes.h"

namespace disklayout {
namespace {

using detail::le16;
using detail::le32;
using detail::le64;

constexpr std::uint8_t type_gpt_protective = 0xEE;
constexpr std::size_t mbr_table_offset = 446;
constexpr std::size_t mbr_signature_offset = 440;
constexpr std::size_t mbr_entry_size = 16;
constexpr std::uint32_t gpt_min_header_size = 92;
constexpr std::uint32_t gpt_min_entry_size = 128;

bool is_container_type(std::uint8_t type) { return type == 0x05 || type == 0x0F; }

bool valid_sector_size(std::uint32_t s) {
    return s >= 512 && s <= 65536 && (s & (s - 1)) == 0;
}

// Sector reads through the callback. A range outside the disk is not asked
// for (outside); a read the callback refuses or that throws is failed.
enum class read_outcome { ok, outside, failed };

class sector_reader {
public:
    explicit sector_reader(const disk& d) : d_(d), total_(d.size_bytes / d.sector_size) {}

    std::uint64_t total() const { return total_; }
    std::uint32_t sector_size() const { return d_.sector_size; }

    read_outcome read(std::uint64_t lba, std::uint32_t count, std::vector<std::uint8_t>& buf) const {
        if (count == 0 || lba >= total_ || count > total_ - lba) return read_outcome::outside;
        buf.assign(static_cast<std::size_t>(count) * d_.sector_size, 0);
        try {
            return d_.read(lba, count, buf.data()) ? read_outcome::ok : read_outcome::failed;
        } catch (...) {
            return read_outcome::failed;
        }
    }

private:
    const disk& d_;
    std::uint64_t total_;
};

bool has_boot_signature(const std::vector<std::uint8_t>& sector) {
    return sector[510] == 0x55 && sector[511] == 0xAA;
}

// A slot's boot indicator is a BOOLEAN flag (PARTITION_INFORMATION_MBR,
// "BootIndicator"; 80h marks the active partition in the stored table): a
// table with any other byte there is no partition table at all, but boot
// code or data that happens to end in 55h AAh.
bool slots_valid(const std::vector<std::uint8_t>& sector) {
    for (std::size_t slot = 0; slot < 4; ++slot) {
        const std::uint8_t boot = sector[mbr_table_offset + mbr_entry_size * slot];
        if (boot != 0x00 && boot != 0x80) return false;
    }
    return true;
}

// Whether the sector is a file system's boot sector (a volume boot record):
// an x86 jump at byte 0, then the file system's name (exFAT, NTFS) or a BIOS
// parameter block of FAT with sane values. Field offsets: Microsoft's FAT32
// file system document (BPB_BytsPerSec 11, BPB_SecPerClus 13,
// BPB_RsvdSecCnt 14, BPB_NumFATs 16) and its exFAT file system document on
// Microsoft Learn (JumpBoot EB 76 90, FileSystemName "EXFAT   ").
bool is_volume_boot_record(const std::vector<std::uint8_t>& s) {
    const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
    if (!jump) return false;
    if (std::memcmp(s.data() + 3, "EXFAT   ", 8) == 0 || std::memcmp(s.data() + 3, "NTFS    ", 8) == 0) return true;
    const std::uint32_t bytes_per_sector = le16(s.data() + 11);
    const std::uint32_t per_cluster = s[13];
    return bytes_per_sector >= 512 && bytes_per_sector <= 4096 && (bytes_per_sector & (bytes_per_sector - 1)) == 0 &&
           per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0 && le16(s.data() + 14) >= 1 && s[16] >= 1;
}

// The partition type reported for a superfloppy's one partition. Windows'
// documentation gives none (no table stores one); this reader names the
// file system the boot sector holds: FAT12 (01h), FAT16 (04h below 65536
// sectors, else 06h) or FAT32 (0Ch) by the cluster count, which is how
// Microsoft's FAT32 document tells the FAT types apart, and PARTITION_IFS
// (07h) for NTFS, exFAT and every other file system.
std::uint8_t volume_partition_type(const std::vector<std::uint8_t>& s) {
    const std::uint8_t* b = s.data();
    const std::uint32_t bytes_per_sector = le16(b + 11);
    if (std::memcmp(b + 3, "EXFAT   ", 8) == 0 || std::memcmp(b + 3, "NTFS    ", 8) == 0 || bytes_per_sector == 0 ||
        b[13] == 0)
        return 0x07;
    const std::uint64_t root_dir_sectors = (std::uint64_t{le16(b + 17)} * 32 + bytes_per_sector - 1) / bytes_per_sector;
    const std::uint64_t fat_size = le16(b + 22) != 0 ? le16(b + 22) : le32(b + 36);
    const std::uint64_t total = le16(b + 19) != 0 ? le16(b + 19) : le32(b + 32);
    const std::uint64_t meta = le16(b + 14) + b[16] * fat_size + root_dir_sectors;
    if (total <= meta) return 0x07;
    const std::uint64_t clusters = (total - meta) / b[13];
    if (clusters < 4085) return 0x01;
    if (clusters < 65525) return total < 65536 ? 0x04 : 0x06;
    return 0x0C;
}

struct mbr_entry {
    std::uint8_t boot;
    std::uint8_t type;
    std::uint32_t start;
    std::uint32_t count;
};

mbr_entry entry_at(const std::vector<std::uint8_t>& sector, std::uint32_t slot) {
    const std::uint8_t* p = sector.data() + mbr_table_offset + mbr_entry_size * slot;
    return {p[0], p[4], le32(p + 8), le32(p + 12)};
}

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

// False when an EBR of the chain cannot be read.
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

    if (extended_base) {
        std::vector<std::uint64_t> visited{0};
        std::vector<std::uint8_t> ebr;
        std::uint64_t lba = *extended_base;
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
                out.partitions.push_back(make_slot(e, link ? *extended_base : lba, table, slot, r.sector_size()));
                if (link && !next) next = *extended_base + e.start;
            }
            if (!next) break;
            lba = *next;
        }
    }

    std::uint32_t number = 0;
    for (partition& p : out.partitions)
        if (p.recognized) p.number = ++number;
    return true;
}

guid guid_at(const std::uint8_t* p) {
    guid g;
    std::memcpy(g.bytes.data(), p, g.bytes.size());
    return g;
}

// Reads the GPT header at header_lba and its entry array into out; false when
// either is invalid or unreadable (io_failed is then set for a failed read).
bool read_gpt(const sector_reader& r, std::uint64_t header_lba, parsed_layout& out, bool& io_failed) {
    const std::uint32_t ss = r.sector_size();
    std::vector<std::uint8_t> hdr;
    const read_outcome got = r.read(header_lba, 1, hdr);
    if (got != read_outcome::ok) {
        io_failed = got == read_outcome::failed;
        return false;
    }
    const std::uint8_t* h = hdr.data();
    if (std::memcmp(h, "EFI PART", 8) != 0) return false;
    const std::uint32_t header_size = le32(h + 12);
    if (header_size < gpt_min_header_size || header_size > ss) return false;
    std::vector<std::uint8_t> copy(h, h + header_size);
    std::fill(copy.begin() + 16, copy.begin() + 20, std::uint8_t{0});
    if (crc32(copy.data(), copy.size()) != le32(h + 16)) return false;
    if (le64(h + 24) != header_lba) return false;

    // The header and entry checks of UEFI 2.10, section 5.3.2 (GPT Header)
    // and 5.3.3 (GPT Partition Entry Array): SizeOfPartitionEntry is 128 x 2^n;
    // the primary entry array lies after the primary header and ends before
    // FirstUsableLBA, the backup array lies after LastUsableLBA and ends before
    // the backup header at the last LBA, so that no partition can cover the
    // MBR, a header or an array; each header's PartitionEntryLBA names its own
    // array, which must lie there.
    const std::uint64_t first_usable = le64(h + 40);
    const std::uint64_t last_usable = le64(h + 48);
    const std::uint64_t array_lba = le64(h + 72);
    const std::uint32_t entry_count = le32(h + 80);
    const std::uint32_t entry_size = le32(h + 84);
    if (entry_size < gpt_min_entry_size || (entry_size & (entry_size - 1)) != 0) return false;
    const std::uint64_t array_bytes = static_cast<std::uint64_t>(entry_count) * entry_size;
    if (array_bytes > max_gpt_entry_array_bytes) return false;
    const std::uint64_t array_sectors = (array_bytes + ss - 1) / ss;

    const std::uint64_t total = r.total();
    if (first_usable > last_usable) return false;
    if (first_usable < 2 + array_sectors) return false;                      // MBR, primary header and array
    if (last_usable >= total || total - 1 - last_usable < 1 + array_sectors) return false;  // backup array, header
    const bool primary = header_lba == 1;
    if (array_sectors > 0) {
        if (array_lba >= total || array_sectors > total - array_lba) return false;
        const std::uint64_t array_end = array_lba + array_sectors;  // one past its last sector
        if (primary ? (array_lba < 2 || array_end > first_usable)
                    : (array_lba <= last_usable || array_end > header_lba))
            return false;
    }

    std::vector<std::uint8_t> array;
    if (array_sectors > 0) {
        if (r.read(array_lba, static_cast<std::uint32_t>(array_sectors), array) != read_outcome::ok) {
            io_failed = true;  // inside the disk, checked above
            return false;
        }
    }
    if (crc32(array.data(), static_cast<std::size_t>(array_bytes)) != le32(h + 88)) return false;

    out.style = partition_style::gpt;
    out.disk_id = guid_at(h + 56);
    out.first_usable_lba = first_usable;
    out.last_usable_lba = last_usable;
    out.starting_usable_offset = first_usable * ss;
    out.usable_length = (last_usable - first_usable + 1) * ss;
    out.max_partition_count = entry_count;
    out.partitions.clear();

    std::uint32_t number = 0;
    for (std::uint32_t i = 0; i < entry_count; ++i) {
        const std::uint8_t* e = array.data() + static_cast<std::size_t>(i) * entry_size;
        const guid type = guid_at(e);
        if (type.is_zero()) continue;
        const std::uint64_t start = le64(e + 32);
        const std::uint64_t end = le64(e + 40);
        if (start > end || start < first_usable || end > last_usable) continue;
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
    return true;
}

}  // namespace

bool guid::is_zero() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string guid::to_string() const {
    static const char digits[] = "0123456789ABCDEF";
    // Data1..Data3 are little-endian and print most significant byte first.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        const std::uint8_t b = bytes[static_cast<std::size_t>(order[i])];
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

bool partition::is_container() const { return is_container_type(mbr_type); }

bool partition::is_unused() const { return mbr_type == 0; }

std::string partition::name_utf8() const {
    std::string s;
    auto put = [&s](std::uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < name.size() && name[i] != 0; ++i) {
        const std::uint32_t u = name[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            put(0x10000 + ((u - 0xD800) << 10) + (static_cast<std::uint32_t>(name[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);  // unpaired surrogate
        } else {
            put(u);
        }
    }
    return s;
}

namespace {

// A superfloppy: a file system from sector 0 over the whole disk, with no
// partition table (IOCTL_DISK_DELETE_DRIVE_LAYOUT on Microsoft Learn: "so-
// called superfloppies that contain a file system starting at the first
// sector of the disk rather than in a partition on the disk"). It is
// reported MBR style with one partition from offset 0 over the whole disk.
// The documentation is silent on the entry's values; chosen here: number 1
// (the disk's one partition), the type of volume_partition_type,
// RecognizedPartition TRUE (it holds a file system), BootIndicator FALSE
// and HiddenSectors 0 (nothing stored says otherwise), and signature and
// checksum 0, as the sector holds boot code, not a disk signature.
parsed_layout superfloppy(const sector_reader& r, const std::vector<std::uint8_t>& sector0) {
    parsed_layout out;
    out.style = partition_style::mbr;
    out.superfloppy = true;
    partition p;
    p.number = 1;
    p.starting_offset = 0;
    p.length = r.total() * r.sector_size();
    p.mbr_type = volume_partition_type(sector0);
    p.recognized = true;
    out.partitions.push_back(p);
    return out;
}

// Whether a valid table in a volume boot record still leaves the disk a
// superfloppy: no used slot starts past LBA 0 (all empty, as file-system
// formatters leave them, or one slot over the volume itself, as some write).
bool no_slot_past_sector0(const std::vector<std::uint8_t>& sector0) {
    for (std::uint32_t slot = 0; slot < 4; ++slot) {
        const mbr_entry e = entry_at(sector0, slot);
        if (e.type != 0 && e.start != 0) return false;
    }
    return true;
}

parsed_layout failed() {
    parsed_layout out;
    out.code = status::read_error;
    return out;
}

}  // namespace

parsed_layout read_layout(const disk& d) {
    parsed_layout out;
    if (!valid_sector_size(d.sector_size) || !d.read) {
        out.code = status::read_error;
        return out;
    }
    const sector_reader r(d);
    if (r.total() == 0) return out;  // nothing to read: RAW

    std::vector<std::uint8_t> mbr;
    if (r.read(0, 1, mbr) != read_outcome::ok) {
        out.code = status::read_error;
        return out;
    }
    if (!has_boot_signature(mbr)) return out;
    if (is_volume_boot_record(mbr) && (!slots_valid(mbr) || no_slot_past_sector0(mbr))) return superfloppy(r, mbr);
    if (!slots_valid(mbr)) return out;  // neither a table nor a volume: RAW

    bool protective = false;
    for (std::uint32_t slot = 0; slot < 4; ++slot)
        if (entry_at(mbr, slot).type == type_gpt_protective) protective = true;

    // A GPT needs the protective MBR, the primary header at LBA 1 and the
    // backup header at the last LBA (UEFI 2.10, section 5.3.1); on a disk too
    // small for that the protective slot is an ordinary slot of the MBR.
    if (!protective || r.total() < 3) {
        if (!read_mbr(r, mbr, out)) out = failed();
        return out;
    }

    bool io_failed = false;
    if (read_gpt(r, 1, out, io_failed)) return out;
    if (io_failed) return failed();
    if (read_gpt(r, r.total() - 1, out, io_failed)) {
        out.gpt_backup_used = true;
        return out;
    }
    return io_failed ? failed() : parsed_layout{};
}

}  // namespace disklayout
