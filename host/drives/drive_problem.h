// Why a drive the plug-in lists cannot be read, as the system said it when
// the drive was opened: the image file or device, and the reason in words
// and as a code for the JSON documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace host {

struct drive_problem {
    std::string code;          // "permission_denied", "in_use", "not_found", ...
    std::uint32_t error = 0;   // the Win32 code the open failed with; 0 for a reason of another kind
    std::string file;          // the image file or device, or empty
    std::string text;          // one line: "FILE: REASON" (translated)
};

// The problem of an open that failed with this Win32 code (ERROR_ACCESS_DENIED
// ...) on that file or device; file may be empty.
drive_problem open_problem(std::uint32_t error, const std::string& file);

// Why local drive `index` cannot be read: the error of the last open of its
// drive-map entry, or nothing when it opened (or the platform keeps no
// such record).
std::optional<drive_problem> local_drive_problem(std::uint32_t index);

}  // namespace host
