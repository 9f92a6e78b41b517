// The mapfile of a rescue on disk: read back to resume, and written anew
// (a temporary file renamed over it, so that a crash leaves the old map or
// the new one, never half of one).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "drives/drive_reader.h"
#include "drives/plugin_host.h"
#include "imaging/image_job.h"
#include "imaging/rescue_map.h"

namespace host {

// The text of a mapfile to be read: empty when the file is empty; throws
// host::failure when it cannot be read or is far too large for one. With
// at, read there (path names it in messages), never through a link.
std::string read_mapfile_text(const std::string& path, const placed_file* at = nullptr);

// The mapfile of an earlier run of the copy of range r of drive d, or
// nothing when there is none (or it is empty, as GNU ddrescue's manual has
// it); throws host::failure when it is no mapfile or belongs to another copy.
std::optional<rescue_map> load_mapfile(const std::string& path, const drive_entry& d, const byte_range& r,
                                       const placed_file* at = nullptr);

// Writes the map of the copy of range r of drive d to `file` into the
// mapfile at path, with comments that say what it is a map of.
class mapfile_writer {
public:
    // partition: the partition range r is ("3 (p5)"), or empty. at: where
    // the mapfile is written when its folder is held (path then only names it).
    mapfile_writer(std::string path, const drive_entry& d, const byte_range& r, std::string file,
                   const std::string& partition, std::optional<placed_file> at = std::nullopt);

    void write(const rescue_map& map) const;

private:
    std::string path_;
    std::optional<placed_file> at_;
    std::string about_;  // the comment line that names the copy
    std::time_t started_;
};

}  // namespace host
