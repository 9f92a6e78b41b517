// Helpers for the disklayout tests: in-memory disks with read accounting,
// images partitioned by util-linux, and libblkid's view of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "disklayout/layout.h"
#include "blkid_oracle.h"
#include "files.h"

namespace dltest {

using kalo_test::probe_partitions;
using kalo_test::read_file;
using kalo_test::temp_dir;
using kalo_test::write_file;

// A disk held in memory. size_bytes may exceed the data: reads past the data
// then fail, as on a truncated image that still reports its full size.
struct memory_disk {
    std::vector<std::uint8_t> data;
    std::uint32_t sector_size = 512;
    std::uint64_t size_bytes = 0;
    std::function<bool(std::uint64_t lba)> fails;  // reads touching such an LBA fail

    std::uint64_t reads = 0;
    std::uint64_t bytes_read = 0;
    bool out_of_range = false;  // a read past size_bytes was asked for

    memory_disk(std::uint64_t size, std::uint32_t sector);
    memory_disk(std::vector<std::uint8_t> bytes, std::uint32_t sector);

    std::uint8_t* sector(std::uint64_t lba) { return data.data() + lba * sector_size; }
    std::uint64_t sectors() const { return size_bytes / sector_size; }
    // The disklayout view; refers to *this, which must outlive it.
    disklayout::disk view();
};

// Writes one 16-byte MBR/EBR slot and the 55h AAh signature into the sector at lba.
void set_mbr_slot(memory_disk& d, std::uint64_t lba, int slot, std::uint8_t boot, std::uint8_t type,
                  std::uint32_t start, std::uint32_t count);

// Creates an image of size bytes of zeros and partitions it with the sfdisk
// script, through tools/make-disk-image. Returns an empty string on success,
// or why it failed.
std::string make_partitioned_image(const std::filesystem::path& image, std::uint64_t size,
                                   std::uint32_t sector_size, const std::string& script);
// Whether make_partitioned_image can make images with this sector size; when
// not, the reason.
std::optional<std::string> cannot_partition(std::uint32_t sector_size);

// A GUID from its canonical text form.
disklayout::guid parse_guid(const std::string& text);

struct gpt_entry_def {
    std::string type;  // canonical GUID text
    std::string id;
    std::uint64_t first_lba = 0;
    std::uint64_t last_lba = 0;
    std::uint64_t attributes = 0;
    std::u16string name;
    std::uint32_t index = 0;  // slot in the entry array
};

struct gpt_geometry {
    std::uint32_t entry_count = 128;
    std::uint32_t entry_size = 128;
    std::uint64_t first_usable = 0;  // 0: just after the primary array
    std::uint64_t last_usable = 0;   // 0: just before the backup array
};

// Writes a protective MBR, the primary and backup GPT headers and both entry
// arrays onto the disk, in the standard UEFI layout.
void write_gpt(memory_disk& d, const std::string& disk_guid, const std::vector<gpt_entry_def>& entries,
               const gpt_geometry& g = {});

// The GPT header sector's CRC32 recomputed after a change.
void fix_gpt_header_crc(std::uint8_t* header, std::uint32_t sector_size = 512);

std::string lower(std::string s);

// The partitioned images the tests share, made once per test program.
struct image_case {
    std::string name;
    std::uint32_t sector_size;
    std::uint64_t size;
    std::string script;  // sfdisk script
};
const image_case& mbr_image();    // three primaries, an extended holding two logical drives, boot flag
const image_case& mbr4k_image();  // the same on 4096-byte sectors
const image_case& gpt_image();    // names, attributes, a free slot between used entries
const image_case& gpt4k_image();  // 4096-byte sectors

struct prepared_image {
    std::filesystem::path path;  // set when made
    std::string skip;            // why it cannot be made here
    std::string error;           // why making it failed
};
const prepared_image& prepare(const image_case& c);

}  // namespace dltest
