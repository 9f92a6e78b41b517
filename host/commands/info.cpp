// kalo info: what drive N is, as smartctl -i shows it.
#include "base/failure.h"
#include "base/i18n.h"
#include "commands/commands.h"
#include "platform/block_facts.h"
#include "views/info_view.h"

namespace host {

void info_command(environment& env, std::uint32_t n) {
    const drive_entry* d = env.session.drive(n);
    if (!d) {
        // readable_drive says which drives there are.
        readable_drive(env.session, n);
        return;
    }
    drive_info info;
    info.remote = env.remote != nullptr;
    if (!info.remote) {
        info.facts = local_drive_facts(n, platform::read_mount_table());
        info.identity = probe_drive_identity(n, info.error);
    }
    if (env.json)
        print_json(drive_info_json(*d, info));
    else
        print_drive_info_text(*d, info);
}

}  // namespace host
