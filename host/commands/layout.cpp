// kalo layout: the partition table of drive N.
#include "commands/commands.h"
#include "drives/layout_reader.h"
#include "views/layout_view.h"

namespace host {

void layout_command(environment& env, std::uint32_t n) {
    const drive_entry& d = readable_drive(env.session, n);
    layout_view view = readable_layout(d, n, env.remote);
    if (env.json)
        print_json(layout_json(d, n, view));
    else
        print_layout_text(d, n, view);
}

}  // namespace host
