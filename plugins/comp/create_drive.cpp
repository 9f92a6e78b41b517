// The drive factory.
#include "create_drive.h"

#include <cstring>

#include "rwb_impl.h"
#include "rwb_impl_remote.h"

namespace comp {

namespace {

// Only bit 0 of the byte the host returns counts. The answer is read as a
// byte, so that a host which leaves other bits set in it is not taken for
// remote mode.
bool remote_mode(plugin_context* context) {
    volatile bool answer = context->is_remote();
    return (*reinterpret_cast<volatile const unsigned char*>(&answer) & 1u) != 0;
}

}  // namespace

bool is_mounting_tool_name(const char* name) { return name && std::strncmp(name, "KAB Mounted", 11) == 0; }

kalo::rwb* create_drive(std::uint32_t index, plugin_context* context) {
    // The mode is asked anew for every index; remote drives are never
    // tested against the mounting tool's name.
    if (remote_mode(context)) return new rwb_impl_remote(index, context);
    auto* drive = new rwb_impl(index, context);
    if (is_mounting_tool_name(drive->name())) drive->close();
    return drive;
}

}  // namespace comp
