// The fields of a sector that holds a partition table's own structure, as
// a sector viewer shows them beside the bytes: a boot record (an MBR at
// LBA 0, an EBR of the logical drives' chain elsewhere) with its disk
// signature and four slots, or a GPT header with its LBAs, GUID, entry
// array and checksums. The values are the raw ones the sector stores; what
// they mean for the disk is the layout's business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/output.h"

namespace host {

// {"kind": "mbr" | "ebr" | "gpt_header", "fields": [...]} for such a
// sector (lba: where it was read; size: the bytes at data), or null when
// the sector is neither. Each field is {"name", "offset", "size", "value"}
// and a boot record's slots are {"slot", "fields"} under "slots".
json boot_record_json(const std::uint8_t* data, std::size_t size, std::uint64_t lba);

}  // namespace host
