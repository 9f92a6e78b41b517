// The commands of kalo: list, layout, read, image and map (serve has a
// header of its own). Each takes its options and the drives, asks the core
// and hands what it found to a view.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "commands/options.h"
#include "drives/drive_source.h"
#include "drives/plugin_host.h"

namespace host {

class remote_publication;

// What every command runs with.
struct environment {
    plugin_session& session;
    remote_publication* remote = nullptr;  // set in remote mode
    bool json = false;
    bool disks_given = false;  // --disk named image files
    int exit_code = 0;         // what kalo ends with when the command returns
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
    bool sparse = false;             // --sparse: holes for blocks of zeros
};

struct verify_options {
    range_options range;
    std::string file;  // "-": standard input
    bool no_progress = false;
    std::optional<int> progress_fd;
};

// kalo verify's exit code when the drive and the image differ (equal: 0;
// a drive or file that cannot be read: 1, as every failure).
inline constexpr int exit_differ = 3;

struct map_options {
    std::string file;
    std::optional<std::string> svg;  // --svg OUT
    bool force = false;              // --force: replace OUT
};

// partitions: each drive's partitions with their file systems as well;
// wide: the table shows model, transport, flags and mount points too.
void list_command(environment& env, bool partitions, bool wide = false);
void layout_command(environment& env, std::uint32_t n);
void read_command(environment& env, std::uint32_t n, const range_options& range, bool raw);
void image_command(environment& env, std::uint32_t n, const image_options& options);
void map_command(environment& env, const map_options& options);
void verify_command(environment& env, std::uint32_t n, const verify_options& options);
// What drive N is: the identity the plug-in's probes read.
void info_command(environment& env, std::uint32_t n);

}  // namespace host
