// Boot sectors of file systems formatted on the whole disk.
//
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
//
// Which boot sectors are superfloppies is read_layout's choice (reader.cpp):
// a boot sector whose slots form a valid table with a used slot is read as
// that table.
#include "boot_sector.h"

#include <cstring>

#include "bytes.h"

namespace disklayout::detail {
namespace {

bool names_file_system(const std::uint8_t* s, const char* name) { return std::memcmp(s + 3, name, 8) == 0; }

// The partition type reported for a superfloppy's one partition. Windows'
// documentation gives none (no table stores one); this reader names the
// file system the boot sector holds: FAT12 (01h), FAT16 (04h below 65536
// sectors, else 06h) or FAT32 (0Ch) by the cluster count, which is how
// Microsoft's FAT32 document tells the FAT types apart, and PARTITION_IFS
// (07h) for NTFS, exFAT and every other file system.
std::uint8_t volume_partition_type(const std::vector<std::uint8_t>& s) {
    const std::uint8_t* b = s.data();
    const std::uint32_t bytes_per_sector = le16(b + 11);
    if (names_file_system(b, "EXFAT   ") || names_file_system(b, "NTFS    ") || bytes_per_sector == 0 || b[13] == 0)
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

}  // namespace

// An x86 jump at byte 0, then the file system's name (exFAT, NTFS) or a BIOS
// parameter block of FAT with sane values. Field offsets: Microsoft's FAT32
// file system document (BPB_BytsPerSec 11, BPB_SecPerClus 13,
// BPB_RsvdSecCnt 14, BPB_NumFATs 16) and its exFAT file system document on
// Microsoft Learn (JumpBoot EB 76 90, FileSystemName "EXFAT   ").
bool is_volume_boot_record(const std::vector<std::uint8_t>& s) {
    const bool jump = (s[0] == 0xEB && s[2] == 0x90) || s[0] == 0xE9;
    if (!jump) return false;
    if (names_file_system(s.data(), "EXFAT   ") || names_file_system(s.data(), "NTFS    ")) return true;
    const std::uint32_t bytes_per_sector = le16(s.data() + 11);
    const std::uint32_t per_cluster = s[13];
    return bytes_per_sector >= 512 && bytes_per_sector <= 4096 && (bytes_per_sector & (bytes_per_sector - 1)) == 0 &&
           per_cluster != 0 && (per_cluster & (per_cluster - 1)) == 0 && le16(s.data() + 14) >= 1 && s[16] >= 1;
}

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

}  // namespace disklayout::detail
