// No file-system prober in this build (Windows: libblkid is not built).
#include "platform/file_system_probe.h"

namespace host::platform {

bool file_system_probe_available() { return false; }

std::optional<file_system_info> probe_file_system(std::uint64_t, std::uint32_t, const volume_reader&,
                                                  std::string& error) {
    error = "no file-system prober in this build";
    return std::nullopt;
}

}  // namespace host::platform
