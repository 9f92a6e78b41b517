// The drive factory: one drive per disk index, remote or local as the host's
// context asks.
#pragma once

#include <cstdint>

#include "kalo/interfaces.h"

namespace comp {

// A new drive for the disk index, owned by the caller and never null: a
// remote drive when bit 0 of the context's is_remote() answer is set, else a
// local drive, closed (size 0, sector size 512) when its name marks it as a
// disk of the mounting tool. Exceptions of the drive's construction pass
// through.
kalo::rwb* create_drive(std::uint32_t index, plugin_context* context);

// Whether a local drive's name marks a disk of the mounting tool: it begins
// with "KAB Mounted", letter case included.
bool is_mounting_tool_name(const char* name);

}  // namespace comp
