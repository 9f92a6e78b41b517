// The friendly-name cache: the operating system's friendly names of the
// disks, found with one SetupAPI walk over the disk interfaces and kept by
// disk number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>
#include <setupapi.h>

namespace comp {

class disk_name_cache {
public:
    // Closed, no list, no names: constant, so no code runs to set it up.
    constexpr disk_name_cache() noexcept = default;
    // Exit clean-up: destroys the device list when it is open.
    ~disk_name_cache();
    disk_name_cache(const disk_name_cache&) = delete;
    disk_name_cache& operator=(const disk_name_cache&) = delete;

    // The friendly name (UTF-8) of disk number `number`, the N of
    // \\.\PhysicalDriveN. On false, `name` is left untouched. A number
    // without a stored name walks every disk interface and stores the names
    // of all disks it reaches.
    bool lookup_friendly_name(std::uint32_t number, std::string& name);

    // Forgets all names and closes the device list, so the next lookup
    // builds a new one. A failed open of the list stays failed.
    void reset();

private:
    static constexpr std::int32_t state_open = 0;
    static constexpr std::int32_t state_closed = 1;
    static constexpr std::int32_t state_failed = 2;

    bool open_list();

    std::int32_t state_ = state_closed;
    HDEVINFO list_ = nullptr;
    std::vector<std::string> names_;
};

// The process-wide cache, used by drive naming and emptied by the Hard Disks
// item's refresh.
extern disk_name_cache disk_names;

// Resolves SetupDiEnumDeviceInterfaces and SetupDiGetDeviceInterfaceDetailW
// from the already loaded setupapi.dll. Runs when the library is loaded;
// tests call it again after hiding an export. A missing function leaves its
// pointer null, and then no lookup succeeds.
void resolve_setupapi_functions();

// What utf16_to_utf8 returns for text with an unpaired surrogate.
inline constexpr std::size_t utf8_error = static_cast<std::size_t>(-1);

// Converts NUL-terminated UTF-16 text to UTF-8 and returns the number of
// bytes written, the terminating NUL not counted, or utf8_error (after which
// the output is to be discarded). It writes at most `limit` bytes: when the
// next character no longer fits, it stops there and writes no NUL. A NUL is
// written only when the terminating 0 unit is reached before the limit.
std::size_t utf16_to_utf8(char* destination, const WCHAR* source, std::size_t limit);

}  // namespace comp
