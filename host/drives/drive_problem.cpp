#include "drives/drive_problem.h"

#include "base/i18n.h"
#include "drives/disk_images.h"

namespace host {

namespace {

// The Win32 codes the platform layer turns the open's errno into (and that
// Windows itself answers with), by what they mean to the user.
struct known_error {
    std::uint32_t error;
    const char* code;
    const char* text;
};

constexpr known_error known_errors[] = {
    {5, "permission_denied", N_("permission denied")},                        // ERROR_ACCESS_DENIED
    {32, "in_use", N_("in use by another program")},  // ERROR_SHARING_VIOLATION
    {2, "not_found", N_("not found")},                                        // ERROR_FILE_NOT_FOUND
    {3, "not_found", N_("not found")},                                        // ERROR_PATH_NOT_FOUND
    {21, "no_medium", N_("no medium in the drive")},                          // ERROR_NOT_READY
    {87, "bad_sector_size", N_("the sector size does not fit the device")},  // ERROR_INVALID_PARAMETER
    {4, "too_many_open_files", N_("too many open files")},                    // ERROR_TOO_MANY_OPEN_FILES
    {8, "out_of_memory", N_("out of memory")},                                // ERROR_NOT_ENOUGH_MEMORY
    {1117, "io_error", N_("input/output error")},                             // ERROR_IO_DEVICE
};

}  // namespace

drive_problem open_problem(std::uint32_t error, const std::string& file) {
    drive_problem p;
    p.error = error;
    p.file = file;
    std::string reason;
    for (const auto& k : known_errors)
        if (k.error == error) {
            p.code = k.code;
            reason = tr(k.text);
        }
    if (p.code.empty()) {
        p.code = "system_error";
        reason = trf("the system refused to open it (error %1%)", error);
    }
    p.text = file.empty() ? reason : file + ": " + reason;
    return p;
}

std::optional<drive_problem> local_drive_problem(std::uint32_t index) {
    const std::uint32_t error = local_drive_open_error(index);
    if (error == 0) return std::nullopt;
    return open_problem(error, local_drive_file(index));
}

}  // namespace host
