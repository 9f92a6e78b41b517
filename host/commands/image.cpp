// kalo image: drive N (or a range of it) copied to FILE, or rescued into it
// with a mapfile.
#include <algorithm>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "commands/commands.h"
#include "drives/disk_images.h"
#include "drives/drive_identity.h"
#include "imaging/temporary_file.h"
#include "imaging/image_job.h"
#include "platform/platform.h"
#include "views/image_view.h"
#include "views/partition_view.h"

namespace host {

namespace {

// --hash: "sha256,sha1,md5" in any order, or "none".
std::vector<hash_kind> parse_hashes(const std::string& text) {
    std::vector<hash_kind> kinds;
    if (text == "none") return kinds;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string name = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        bool known = false;
        for (hash_kind k : {hash_kind::sha256, hash_kind::sha1, hash_kind::md5})
            if (name == hash_key(k)) {
                known = true;
                if (std::find(kinds.begin(), kinds.end(), k) == kinds.end()) kinds.push_back(k);
            }
        if (!known) throw failure(trf("--hash: unknown hash '%1%' (sha256, sha1, md5 or none)", name), exit_usage);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return kinds;
}

image_request request_of(const image_options& o, const std::optional<partition_choice>& part) {
    image_request request;
    if (part) request.partition = partition_label(*part);
    request.file = o.file;
    request.force = o.force;
    request.skip_errors = o.skip_errors;
    request.no_progress = o.no_progress;
    request.progress_fd = o.progress_fd;
    request.map = o.map;
    request.hashes = parse_hashes(o.hashes);
    request.retries = o.retries;
    request.sparse = o.sparse;
    return request;
}

void rescue(environment& env, std::uint32_t n, const drive_entry& d, const byte_range& r,
            const image_request& request, const partition_choice* part) {
    drive_reader reader(d, r.block_size, env.remote);
    const rescue_result result = rescue_image(reader, d, r, request);
    print_rescue_result(n, request.file, *request.map, r, part, result, env.json);
    if (result.complete()) return;
    print_error(trf("the copy is not complete: %1% bytes of drive %2% are not rescued; the same command goes on "
                    "(--retries N reads the bad sectors again)",
                    r.length - result.map.bytes(block_status::finished), n));
    env.exit_code = exit_failure;
}

// Refuses FILE or MAPFILE that is the image file the local drive is read
// from: the copy would be written over the bytes it reads.
void check_not_the_drive(const environment& env, std::uint32_t n, const image_options& o) {
    const std::string source = env.remote ? std::string() : local_drive_file(n);
    if (source.empty()) return;
    const bool to_stdout = o.file == standard_output_name;
    for (const std::string* name : {to_stdout ? nullptr : &o.file, o.map ? &*o.map : nullptr})
        if (name && same_file(utf8_path(*name), utf8_path(source)))
            throw failure(trf("%1% is the file drive %2% is read from; the copy goes elsewhere", *name, n), exit_usage);
}

}  // namespace

void image_command(environment& env, std::uint32_t n, const image_options& o) {
    const drive_entry& d = readable_drive(env.session, n);
    check_not_the_drive(env, n, o);
    const drive_range chosen = resolve_drive_range(o.range, d, true, env.remote);
    const byte_range& r = chosen.range;
    const partition_choice* part = chosen.partition ? &*chosen.partition : nullptr;
    check_block_range_and_progress(r, o.progress_fd);
    if (!env.remote) warn_if_mounted_read_write(n);
    const image_request request = request_of(o, chosen.partition);
    if (request.map) return rescue(env, n, d, r, request, part);
    if (to_standard_output(request)) {
        if (platform::is_terminal(stdout))
            throw failure(tr("the image goes to standard output, which is a terminal: send it to a file or a pipe"),
                          exit_usage);
        if (request.progress_fd && *request.progress_fd == 1)
            throw failure(tr("--progress=1 is standard output, which holds the image: give another descriptor"),
                          exit_usage);
        // Standard output holds the copy: what kalo says goes to stderr.
        set_output(stderr);
    }
    drive_reader reader(d, r.block_size, env.remote);
    const copy_result copy = copy_image(reader, r, request);
    print_copy_result(n, request.file, r, part, copy, env.json);
    // A copy of nothing but zeros is no success, even when asked to go on
    // past errors: the drive gave none of its bytes.
    if (r.length && copy.unreadable_bytes() == r.length) {
        print_error(trf("nothing of drive %1% could be read: %2% holds only zeros", n, request.file));
        env.exit_code = exit_failure;
    }
}

}  // namespace host
