// Partition-table reader for MBR and GPT disks, answering in the byte layouts
// of Windows' DRIVE_LAYOUT_INFORMATION_EX and DRIVE_LAYOUT_INFORMATION (x64).
//
// The disk is reached only through a read-sectors callback, so the same code
// serves disk images, block devices and a remote disk service. The Windows
// conventions followed (style, slots, numbering, hidden sectors, GPT
// validation, limits) are written down at the top of src/reader.cpp (which
// style a disk is), src/mbr.cpp, src/gpt.cpp, src/boot_sector.cpp and
// src/image.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace disklayout {

// Reads count sectors of the disk's logical sector size starting at lba into
// out; false on failure, which fails the whole layout (never a shorter one).
// The reader never asks for sectors past the disk's end.
using read_sectors_fn = std::function<bool(std::uint64_t lba, std::uint32_t count, std::uint8_t* out)>;

struct disk {
    std::uint64_t size_bytes;   // whole sectors count; a partial last sector is ignored
    std::uint32_t sector_size;  // 512 or 4096 (any power of two from 512 to 65536 works)
    read_sectors_fn read;
};

enum class status {
    ok,
    insufficient_buffer,  // capacity too small; bytes holds the capacity needed, nothing written
    read_error,           // a sector the layout needs could not be read, or the disk is described unusably
    unsupported_style,    // DRIVE_LAYOUT_INFORMATION asked of a GPT disk (Windows fails it too)
};

struct result {
    status code;
    std::uint32_t bytes;  // bytes written to out when ok; bytes needed when insufficient_buffer
};

// Byte images of Windows' DRIVE_LAYOUT_INFORMATION_EX / DRIVE_LAYOUT_INFORMATION (x64 layouts).
// Nothing is written to out unless the result is ok.
result write_drive_layout_ex(const disk& d, std::uint8_t* out, std::uint32_t capacity);
result write_drive_layout(const disk& d, std::uint8_t* out, std::uint32_t capacity);

// Bounds on the work done for hostile tables.
inline constexpr std::uint32_t max_extended_boot_records = 128;      // EBRs followed in a chain
inline constexpr std::uint64_t max_gpt_entry_array_bytes = 1u << 20;  // larger arrays are invalid

// Sizes of the Windows structures written.
inline constexpr std::uint32_t drive_layout_ex_header_size = 48;   // up to PartitionEntry
inline constexpr std::uint32_t partition_information_ex_size = 144;
inline constexpr std::uint32_t drive_layout_header_size = 8;
inline constexpr std::uint32_t partition_information_size = 32;

// PARTITION_STYLE values.
enum class partition_style : std::uint32_t { mbr = 0, gpt = 1, raw = 2 };

// A GUID in Windows' memory layout: Data1..Data3 little-endian, then Data4's
// eight bytes. GPT stores GUIDs the same way, so these are the disk's bytes.
struct guid {
    std::array<std::uint8_t, 16> bytes{};

    bool is_zero() const;
    // "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hex.
    std::string to_string() const;
    friend bool operator==(const guid&, const guid&) = default;
};

// One entry of the layout, as PARTITION_INFORMATION_EX describes it.
struct partition {
    std::uint32_t number = 0;           // PartitionNumber; 0 for unused slots and container entries
    std::uint64_t starting_offset = 0;  // bytes from the start of the disk
    std::uint64_t length = 0;           // bytes

    // MBR disks.
    std::uint8_t mbr_type = 0;          // PartitionType; 0 for an unused slot
    bool boot_indicator = false;
    bool recognized = false;            // RecognizedPartition
    std::uint32_t hidden_sectors = 0;   // the entry's relative start sector, as stored in its table
    std::uint32_t table = 0;            // 0 for the MBR, n for the n-th EBR of the chain
    std::uint32_t slot = 0;             // 0..3 within that table

    // GPT disks.
    guid type_guid;
    guid unique_guid;
    std::uint64_t attributes = 0;
    std::array<char16_t, 36> name{};    // UTF-16, zero-padded
    std::uint32_t gpt_entry_index = 0;  // index in the partition entry array

    bool is_container() const;          // extended partition or EBR link (MBR types 0x05, 0x0F)
    bool is_unused() const;             // MBR slot of type 0
    std::string name_utf8() const;      // the GPT name up to its first zero unit
};

struct parsed_layout {
    status code = status::ok;           // ok or read_error
    partition_style style = partition_style::raw;
    bool superfloppy = false;           // MBR style: sector 0 is a volume's boot sector, one partition

    // MBR disks.
    std::uint32_t mbr_signature = 0;    // the disk signature at byte 440
    std::uint32_t mbr_checksum = 0;     // two's complement of the sum of the MBR's 128 dwords
    bool hybrid_mbr = false;            // sector 0 is a hybrid MBR: an EEh slot beside other used
                                        // slots, listed as stored; read_hybrid_gpt reads its GPT

    // GPT disks.
    guid disk_id;
    std::uint64_t first_usable_lba = 0;
    std::uint64_t last_usable_lba = 0;
    std::uint64_t starting_usable_offset = 0;  // bytes
    std::uint64_t usable_length = 0;           // bytes
    std::uint32_t max_partition_count = 0;     // the header's entry count
    bool gpt_backup_used = false;              // the primary header or its array was invalid

    // In the order of DRIVE_LAYOUT_INFORMATION_EX's PartitionEntry array: on MBR
    // disks four slots per table (the MBR's, then each EBR's in chain order), or
    // the one whole-disk partition of a superfloppy; on GPT disks the used
    // entries of the array in entry order.
    std::vector<partition> partitions;
};

parsed_layout read_layout(const disk& d);

// The GPT behind a hybrid MBR. Windows reads a hybrid MBR (an EEh slot beside
// one to three other used slots) as an MBR disk, and so does read_layout
// (parsed_layout::hybrid_mbr); this reads the GPT that the same disk may
// also hold, as read_layout reads the GPT of a protective MBR: style gpt
// with the used entries (partitions.size() of them) when the primary or the
// backup header is valid; RAW when sector 0 is no hybrid MBR, the disk has
// fewer than three sectors, or neither header is valid; read_error when a
// sector it needs cannot be read or the description is unusable. It never
// changes what read_layout answers.
parsed_layout read_hybrid_gpt(const disk& d);

// A hint for a disk given with the wrong logical sector size: 4096 when
// d.sector_size is 512 and a GPT header ("EFI PART" with a header size that
// fits and a matching header CRC32) lies at byte 4096, the LBA 1 of 4096-byte
// sectors; 512 when d.sector_size is 4096 and such a header lies at byte 512.
// Nothing for other sector sizes, when those bytes lie outside the disk or
// cannot be read, or when no such header is there. It checks nothing else
// (not the entry array, not the disk's own layout): ask it about a disk that
// read_layout found RAW.
std::optional<std::uint32_t> gpt_sector_size_hint(const disk& d);

// CRC-32 (IEEE 802.3, reflected, as GPT uses it).
std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0);

}  // namespace disklayout
