/*
 * Turns the key=value parameters given to nbdkit into serve_settings, in three steps that must
 * keep their order. take_setting stores one parameter at a time, settings_complete then checks
 * what only the whole set can show, and check_part compares the part with the drive once a reader
 * has reported its size. The first two return false with a message in `error`; the last throws,
 * and kalo_get_ready reports the exception's text.
 */
#include "serve/plugin_settings.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "base/failure.h"

namespace host {

namespace {

// The whole text must be decimal digits: "4096" is taken, while "4K" stops at the K, and an empty,
// signed or overflowing text fails too. `value` is set only on success, so a refused parameter
// leaves the setting as it was.
bool parse_bytes(const char* text, std::optional<std::uint64_t>& value) {
    const char* end = text + std::strlen(text);
    std::uint64_t bytes = 0;
    auto [ptr, ec] = std::from_chars(text, end, bytes);
    if (ec != std::errc() || ptr != end || !*text) return false;
    value = bytes;
    return true;
}

// Both bounds are included. `value` may already hold an out-of-range number when this returns
// false, so callers pass a local and copy it only on success.
bool parse_number(const char* text, int low, int high, int& value) {
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && ptr == end && *text && value >= low && value <= high;
}

// A number from low to high for KEY=VALUE, or why not.
bool take_number(const std::string& key, const char* value, int low, int high, const char* what, int& number,
                 std::string& error) {
    if (parse_number(value, low, high, number)) return true;
    error = key + "=" + value + ": " + what;
    return false;
}

}  // namespace

bool take_setting(serve_settings& settings, const std::string& key, const char* value, std::string& error) {
    source_options& source = settings.source;
    int number = 0;
    if (key == "drive") {
        if (!take_number(key, value, 0, 255, "a drive number from 0 to 255, as kalo list shows it", number, error))
            return false;
        settings.drive = static_cast<std::uint32_t>(number);
        settings.drive_given = true;
    } else if (key == "plugin") {
        source.plugin = value;
    } else if (key == "disk") {
        // Disks and remotes add up in the order given; for the other keys a repeated one replaces
        // the earlier value.
        source.disks.push_back(value);
    } else if (key == "remote") {
        source.remotes.push_back(value);
    } else if (key == "log") {
        source.log = value;
    } else if (key == "verbose") {
        // Any value but "1" turns it off without an error.
        source.verbose = std::string_view(value) == "1";
    } else if (key == "io-timeout") {
        if (!take_number(key, value, 1, 86400, "seconds from 1 to 86400", number, error)) return false;
        source.io_timeout = number;
    } else if (key == "connections") {
        if (!take_number(key, value, 1, 16, "a number from 1 to 16", number, error)) return false;
        source.connections = number;
    } else if (key == "readers") {
        if (!take_number(key, value, 1, 64, "a number from 1 to 64", number, error)) return false;
        settings.readers = number;
    } else if (key == "export") {
        settings.export_name = value;
    } else if (key == "offset" || key == "length") {
        if (!parse_bytes(value, key == "offset" ? settings.offset : settings.length)) {
            error = key + "=" + value + ": a number of bytes";
            return false;
        }
    } else {
        error = "unknown parameter '" + key + "'";
        return false;
    }
    return true;
}

bool settings_complete(const serve_settings& settings, std::string& error) {
    if (!settings.drive_given) {
        error = "drive=N is needed: the number of the drive to serve, as kalo list shows it";
        return false;
    }
    // check_part relies on this pairing: it tests only the offset before it dereferences both.
    if (settings.offset.has_value() != settings.length.has_value()) {
        error = "offset=BYTES and length=BYTES go together: they name the part of the drive to serve";
        return false;
    }
    return true;
}

void check_part(const serve_settings& settings, const drive_facts& d) {
    if (!settings.offset) return;
    const std::uint64_t sector = d.sector_size ? d.sector_size : 512;
    const std::uint64_t offset = *settings.offset, length = *settings.length;
    // Subtracting after the first test avoids the wrap that offset + length could have. With a
    // size of 4096 and an offset of 3072, a length of 1024 passes and 1536 is refused.
    if (offset > d.size || length > d.size - offset)
        throw failure("offset=" + std::to_string(offset) + " length=" + std::to_string(length) +
                      ": the part runs past the end of the drive (" + std::to_string(d.size) + " bytes)");
    if (offset % sector || length % sector)
        throw failure("offset= and length= must be multiples of the drive's sector size (" + std::to_string(sector) +
                      " bytes)");
}

}  // namespace host
