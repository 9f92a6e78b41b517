// kalo layout: the partition table of drive N.
#include "commands/commands.h"
#include "drives/file_systems.h"
#include "views/layout_view.h"

namespace host {

void layout_command(environment& env, std::uint32_t n) {
    const drive_entry& d = readable_drive(env.session, n);
    const drive_partitions parts = read_partitions(d, n, env.remote, true);
    if (env.json)
        print_json(layout_json(d, n, parts));
    else
        print_layout_text(d, n, parts);
}

}  // namespace host
