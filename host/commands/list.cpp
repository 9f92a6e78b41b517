// kalo list: the item and its drives, and what to do when none can be read.
#include <algorithm>

#include "base/failure.h"
#include "base/i18n.h"
#include "commands/commands.h"
#include "platform/platform.h"
#include "views/list_view.h"

namespace host {

namespace {

// Running as root is advised only to others, and --disk only to those who
// did not give it.
const char* unreadable_hint(bool disks_given) {
    if (platform::running_as_root())
        return disks_given ? N_("No disk of this machine can be read, not even as root.")
                           : N_("No disk of this machine can be read, not even as root: serve a disk image with "
                                "--disk IMAGE.");
    return disks_given
               ? N_("No disk of this machine can be read by this process: run kalo as root or as a member of the "
                    "group that owns the disks (often \"disk\").")
               : N_("No disk of this machine can be read by this process: run kalo as root or as a member of the "
                    "group that owns the disks (often \"disk\"), or serve a disk image with --disk IMAGE.");
}

// Each readable drive's partitions with their file systems.
std::vector<listed_partitions> list_partitions(environment& env) {
    std::vector<listed_partitions> listed;
    for (const auto& d : env.session.all_drives()) {
        listed_partitions entry;
        if (d.size) {
            try {
                entry.parts = read_partitions(d, d.index, env.remote, true);
            } catch (const failure& f) {
                entry.error = f.what();
            }
        }
        listed.push_back(std::move(entry));
    }
    return listed;
}

}  // namespace

void list_command(environment& env, bool partitions, bool wide) {
    const auto& drives = env.session.all_drives();
    const bool none_readable =
        !env.remote && std::none_of(drives.begin(), drives.end(), [](const drive_entry& d) { return d.size != 0; });
    std::vector<listed_partitions> listed;
    if (partitions) listed = list_partitions(env);
    // The plain table shows the devices only: the system is asked for the
    // rest when it is shown.
    const std::vector<drive_facts> facts = all_drive_facts(env.session, env.remote != nullptr, env.json || wide);
    print_drive_list(env.session, env.remote != nullptr, none_readable ? unreadable_hint(env.disks_given) : nullptr,
                     env.json, partitions ? &listed : nullptr, &facts, wide);
}

}  // namespace host
