// The commands of kalo: list, layout, read and image.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "output.h"
#include "plugin_host.h"

namespace host {

class remote_publication;

struct environment {
    plugin_session& session;
    remote_publication* remote = nullptr;  // set in remote mode
    bool json = false;
    bool disks_given = false;  // --disk named image files
    int exit_code = 0;         // what kalo ends with when the command returns
};

// Where a read or an image starts and how much it covers, as given on the
// command line (texts, so that units can be parsed with the drive known).
struct range_options {
    std::optional<std::string> offset;      // bytes
    std::optional<std::string> block;       // blocks of block_size
    std::optional<std::string> length;      // bytes
    std::optional<std::string> count;       // blocks
    std::optional<std::string> block_size;  // bytes; the drive's sector size when not given
};

struct image_options {
    range_options range;
    std::string file;
    bool force = false;
    bool skip_errors = false;
    bool no_progress = false;
    std::optional<int> progress_fd;
    std::optional<std::string> map;  // --map MAPFILE: a rescue, FILE written in place
    std::string hashes = "sha256";   // --hash: a comma-separated list, or "none"
    unsigned retries = 0;            // --retries: passes over the bad sectors
};

struct map_options {
    std::string file;
    std::optional<std::string> svg;  // --svg OUT
};

// The number of the signal that asked a running image to stop, or 0. Waits
// for a server look at it, so that they end soon after the signal.
extern volatile std::sig_atomic_t interrupted;

void list_command(environment& env);
void layout_command(environment& env, std::uint32_t n);
void read_command(environment& env, std::uint32_t n, const range_options& range, bool raw);
void image_command(environment& env, std::uint32_t n, const image_options& options);
void map_command(environment& env, const map_options& options);

struct layout_view;
// The text form of layout: the heading and the partitions of drive n.
void print_layout_text(const drive_entry& d, std::uint32_t n, const layout_view& view);

// Shared by the commands: drive n, readable, or a failure.
const drive_entry& readable_drive(environment& env, std::uint32_t n);

struct byte_range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint64_t block_size = 0;
};
// whole: without a length the range runs to the end of the drive; otherwise
// it is one block.
byte_range resolve_range(const range_options& options, const drive_entry& drive, bool whole);

// An unreadable part of a drive, in bytes.
struct bad_range {
    std::uint64_t offset;
    std::uint64_t length;
};

// Reads a drive through read_blocks in units of its block size, and finds
// out exactly which blocks fail when a read fails.
class drive_reader {
public:
    drive_reader(environment& env, const drive_entry& drive, std::uint64_t block_size);

    // offset and length are multiples of the block size.
    bool read(std::uint64_t offset, std::uint8_t* out, std::size_t length);

    // Reads what can be read of the range block by block, fills unreadable
    // blocks with zeros and returns them merged. With stop_at_first it
    // returns at the first unreadable block. Throws host::failure when the
    // drive's remote server is gone.
    std::vector<bad_range> salvage(std::uint64_t offset, std::uint8_t* out, std::size_t length, bool stop_at_first);

    // What the remote service said about the latest failure, or empty.
    std::string failure_detail() const;
    // Whether the remote server of this drive went away.
    bool lost() const;

    std::uint32_t index() const { return drive_.index; }

private:
    environment& env_;
    const drive_entry& drive_;
    std::uint64_t block_size_;
};

}  // namespace host
