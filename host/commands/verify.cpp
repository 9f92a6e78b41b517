// kalo verify: drive N (or a range of it) compared with an image file.
#include "base/failure.h"
#include "base/i18n.h"
#include "commands/commands.h"
#include "imaging/verify.h"
#include "platform/platform.h"
#include "views/verify_view.h"

namespace host {

void verify_command(environment& env, std::uint32_t n, const verify_options& o) {
    const drive_entry& d = readable_drive(env.session, n);
    const drive_range chosen = resolve_drive_range(o.range, d, true, env.remote);
    const byte_range& r = chosen.range;
    if (r.offset % r.block_size || r.length % r.block_size)
        throw failure(trf("an image holds whole blocks: --offset and --length must be multiples of %1% bytes",
                          r.block_size),
                      exit_usage);
    if (o.progress_fd && (*o.progress_fd < 0 || !platform::descriptor_writable(*o.progress_fd)))
        throw failure(trf("--progress=%1%: not a file descriptor open for writing", *o.progress_fd), exit_usage);
    verify_request request{o.file, o.no_progress, o.progress_fd};
    drive_reader reader(d, r.block_size, env.remote);
    const verify_result result = verify_image(reader, r, request);
    print_verify_result(n, o.file, r, chosen.partition ? &*chosen.partition : nullptr, result, env.json);
    if (!result.equal()) env.exit_code = exit_differ;
}

}  // namespace host
