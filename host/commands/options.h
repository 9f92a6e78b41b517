// What the commands share of their options: the range of a drive that read
// and image cover, given as texts and resolved once the drive is known, and
// byte counts with units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drives/drive_reader.h"
#include "drives/plugin_host.h"

namespace host {

// Where a read or an image starts and how much it covers, as given on the
// command line (texts, so that units can be parsed with the drive known).
struct range_options {
    std::optional<std::string> offset;      // bytes
    std::optional<std::string> block;       // blocks of block_size
    std::optional<std::string> length;      // bytes
    std::optional<std::string> count;       // blocks
    std::optional<std::string> block_size;  // bytes; the drive's sector size when not given
};

// The range on the drive. whole: without a length the range runs to the
// end of the drive; otherwise it is one block. Throws host::failure for a
// range that is no number or does not fit the drive.
byte_range resolve_range(const range_options& options, const drive_entry& drive, bool whole);

// A byte count of an option (units K, M, G, T; 0x hex); bad usage when the
// text is no such number.
std::uint64_t size_argument(const std::string& text, const char* option);

}  // namespace host
