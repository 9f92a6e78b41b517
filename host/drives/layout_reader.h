// Asking a drive for its partition table.
#pragma once

#include <cstdint>

#include "drives/drive_layout.h"
#include "drives/plugin_host.h"

namespace host {

class remote_publication;

// The layout of drive d (drive n on the command line): the extended form
// first, the plain one as the fallback, with the partitions that run past
// the drive's end marked. Throws host::failure that says why there is none;
// in remote mode the service's own account of the failure comes first.
layout_view readable_layout(const drive_entry& d, std::uint32_t n, remote_publication* remote);

}  // namespace host
