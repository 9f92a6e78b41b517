// The parameters of kalo serve's nbdkit plugin (drive=N, disk=IMAGE, ...),
// as nbdkit hands them over one by one, and their checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drives/drive_source.h"
#include "serve/reader_pool.h"

namespace host {

struct serve_settings {
    source_options source;
    bool drive_given = false;
    std::uint32_t drive = 0;
    std::string export_name;
    std::optional<std::uint64_t> offset, length;  // the part exported; the whole drive without them
    // The reader processes: as many as there are requests the drive serves
    // at once (sixteen: nbdkit file serves one connection with as many
    // threads, and a cold drive's random reads gain with every one in
    // flight up to there).
    int readers = 16;
};

// Takes one KEY=VALUE of the plugin's; false, and why, for one it does not
// know or a value out of its range.
bool take_setting(serve_settings& settings, const std::string& key, const char* value, std::string& error);

// Whether the parameters taken make a whole; false and why.
bool settings_complete(const serve_settings& settings, std::string& error);

// The part to serve lies inside the drive, on whole sectors; throws failure
// with the reason.
void check_part(const serve_settings& settings, const drive_facts& drive);

}  // namespace host
