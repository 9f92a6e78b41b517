// What the commands share of their options: the range of a drive that read
// and image cover (or the partition serve exports), given as texts and
// resolved once the drive is known, and byte counts with units.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drives/drive_reader.h"
#include "drives/partition_names.h"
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
    // --partition: Windows' number or Linux's name. The range is then the
    // partition's, and offset, block, length and count count from its start.
    std::optional<std::string> partition;
};

// A resolved range, and the partition it lies in when one was chosen.
struct drive_range {
    byte_range range;
    std::optional<partition_choice> partition;
};

// The range on the drive. whole: without a length the range runs to the
// end of the drive; otherwise it is one block. Throws host::failure for a
// range that is no number or does not fit the drive.
byte_range resolve_range(const range_options& options, const drive_entry& drive, bool whole);

// The same with the partition, when one is named: then the range runs to
// the partition's end without a length (whole or not), and stays inside
// it. The partition table is asked of the drive (remote: the service in
// remote mode, or null).
drive_range resolve_drive_range(const range_options& options, const drive_entry& drive, bool whole,
                                remote_publication* remote);

// Drive n's partition that text names (see choose_partition).
partition_choice resolve_partition(const std::string& text, const drive_entry& drive, remote_publication* remote);

// A byte count of an option (units K, M, G, T; 0x hex); bad usage when the
// text is no such number.
std::uint64_t size_argument(const std::string& text, const char* option);

// What a copy or a comparison of a range refuses as bad usage: a range
// that is not made of whole blocks, and a progress descriptor that cannot
// be written.
void check_block_range_and_progress(const byte_range& r, const std::optional<int>& progress_fd);

}  // namespace host
