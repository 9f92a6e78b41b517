// kalo verify: drive N (or a range of it) compared with an image file.
#include "base/failure.h"
#include "base/i18n.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "imaging/verify.h"
#include "views/verify_view.h"

namespace host {

void verify_command(environment& env, std::uint32_t n, const verify_options& o) {
    const drive_entry& d = readable_drive(env.session, n);
    const drive_range chosen = resolve_drive_range(o.range, d, true, env.remote);
    const byte_range& r = chosen.range;
    check_block_range_and_progress(r, o.progress_fd);
    verify_request request{o.file, o.no_progress, o.progress_fd};
    drive_reader reader(d, r.block_size, env.remote);
    const verify_result result = verify_image(reader, r, request);
    print_verify_result(n, o.file, r, chosen.partition ? &*chosen.partition : nullptr, result, env.json);
    if (!result.equal()) env.exit_code = exit_differ;
}

}  // namespace host
