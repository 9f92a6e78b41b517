// kalo verify's work: a drive's range compared with an image file, byte for
// byte, as cmp compares two files. The drive is read on the calling thread
// (the plug-in is called from one thread only) while another reads the
// same piece of the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drives/drive_reader.h"

namespace host {

struct verify_request {
    std::string file;                // the image, as the user named it; "-": standard input
    bool no_progress = false;        // no bar on the terminal
    std::optional<int> progress_fd;  // where the progress lines go
};

// What the comparison found. Positions count from the start of the file
// (the range's first byte is the file's byte 0).
struct verify_result {
    std::uint64_t compared = 0;   // bytes that both the range and the file have
    std::uint64_t differing = 0;  // of those, the bytes that differ (as cmp -l lists them)
    // The first byte that differs, or where the shorter of the two ends when
    // no byte of the common part differs but their lengths do.
    std::optional<std::uint64_t> first_difference;
    std::uint64_t file_size = 0;  // the file's length (for standard input: what it gave)
    std::uint64_t missing = 0;    // bytes of the range past the file's end
    std::uint64_t extra = 0;      // bytes of the file past the range's end
    double seconds = 0;

    bool equal() const { return differing == 0 && missing == 0 && extra == 0; }
};

// Compares range r, read through reader, with request.file. Throws
// host::failure when the file cannot be read, the drive cannot be read
// (the first unreadable sector named), or the comparison is interrupted.
verify_result verify_image(drive_reader& reader, const byte_range& r, const verify_request& request);

// Counts the positions where a and b differ in their first size bytes; the
// first of them into first when it is not set yet (counted from 0).
std::uint64_t count_differences(const std::uint8_t* a, const std::uint8_t* b, std::size_t size,
                                std::optional<std::uint64_t>& first, std::uint64_t base);

}  // namespace host
