// kalo image's work: a drive's range copied to a file. Without a mapfile
// the copy goes to a temporary file beside the target, renamed to the
// target only when everything was written and synced; with skip_errors the
// rescue phases run over a map kept in memory. With a mapfile the copy is
// a rescue written into the file in place, its state in the mapfile that a
// later run resumes from. The drive is read on the calling thread (the
// plug-in is called from one thread only) while other threads write and
// hash what was read before (copy_pipeline).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drives/drive_reader.h"
#include "drives/plugin_host.h"
#include "imaging/digest.h"
#include "imaging/rescue_map.h"
#include "platform/folder_handle.h"

namespace host {

// A file named in a folder held open: made, opened and renamed there by
// its name, whatever happens meanwhile to the path the folder was found by.
struct placed_file {
    std::shared_ptr<const platform::folder_handle> folder;
    std::string name;  // one name, no folder in it
};

struct image_request {
    std::string file;                // the target, as the user named it
    bool force = false;              // replace an existing target
    bool skip_errors = false;        // fill unreadable blocks with zeros
    bool no_progress = false;        // no bar on the terminal
    std::optional<int> progress_fd;  // where the progress lines go
    std::optional<std::string> map;  // the mapfile of a rescue
    std::vector<hash_kind> hashes;
    unsigned retries = 0;            // passes over the bad sectors
    std::string partition;           // the partition the range is ("3 (p5)"), for the mapfile; or empty
    bool sparse = false;             // leave holes for blocks of zeros
    // Where file and map are, when the caller holds their folders (kalo
    // ui's jobs): then never opened by their paths, which only name them in
    // messages, and neither is written through a symbolic link.
    std::optional<placed_file> file_at;
    std::optional<placed_file> map_at;
};

// The FILE that names standard output: the copy goes there as a stream.
inline constexpr const char* standard_output_name = "-";
inline bool to_standard_output(const image_request& o) { return o.file == standard_output_name; }

// Each hash with its value, in the order asked for.
using digest_list = std::vector<std::pair<hash_kind, std::string>>;

struct copy_result {
    digest_list digests;
    std::vector<bad_range> unreadable;  // with skip_errors: left zero
    double seconds = 0;

    std::uint64_t unreadable_bytes() const {
        std::uint64_t total = 0;
        for (const auto& b : unreadable) total += b.length;
        return total;
    }
};

// Copies range r through reader to request.file (no map), or to standard
// output for "-". With sparse the blocks of zeros are holes in the file,
// which still ends at the range's length. Throws host::failure when the
// copy cannot be made, is interrupted, or a block cannot be read without
// skip_errors; nothing is then left at the target. Standard output that
// its reader closed ends the copy with the exit code of SIGPIPE.
copy_result copy_image(drive_reader& reader, const byte_range& r, const image_request& request);

struct rescue_result {
    rescue_map map;         // as saved at the end
    digest_list digests;    // only when the map is finished
    double seconds = 0;
    bool complete() const { return map.finished(); }
};

// Rescues range r of drive d through reader into request.file in place,
// keeping the mapfile request.map. Throws host::failure when it cannot
// start, or is stopped (signal, reader gone, drive lost) after the map was
// saved; an incomplete rescue is a result.
rescue_result rescue_image(drive_reader& reader, const drive_entry& d, const byte_range& r,
                           const image_request& request);

}  // namespace host
