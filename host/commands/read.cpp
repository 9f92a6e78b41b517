// kalo read: bytes of drive N, whole blocks read through the plug-in and
// the part asked for shown.
#include <algorithm>

#include "base/failure.h"
#include "base/i18n.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "drives/aligned_buffer.h"
#include "platform/platform.h"
#include "views/read_view.h"

namespace host {

namespace {

// Bytes per read_blocks call: as large as dd's usual 8 MiB, so that a local
// drive gets requests as large, and a remote one keeps many requests in
// flight on each of its connections. (2 MiB pieces for a local drive were
// tried: a few percent faster than 8 MiB by hand on a virtio disk, 20%
// slower than dd's 8 MiB in a full bench run.)
constexpr std::size_t read_piece = 8 * 1024 * 1024;
constexpr std::uint64_t json_read_limit = 16 * 1024 * 1024;

// Refuses a range whose last whole block would run past the end of the
// drive (a block size that does not divide its size).
void check_blocks_inside(const drive_entry& d, const byte_range& r, std::uint64_t end) {
    if (end > d.size)
        throw failure(trf("the range ends inside the last, partial block of %1% bytes; use a --block-size that divides "
                          "the drive's size (%2% bytes)",
                          r.block_size, d.size),
                      exit_usage);
}

[[noreturn]] void read_failed(drive_reader& reader, std::uint32_t n, const byte_range& r, std::uint64_t at,
                              std::uint8_t* buffer, std::size_t size) {
    auto bad = reader.salvage(at, buffer, size, true);
    std::uint64_t where = bad.empty() ? at : bad.front().offset;
    std::string detail = reader.failure_detail();
    throw failure(trf("reading drive %1% failed at byte %2% (block %3% of %4% bytes)%5%", n, where,
                      where / r.block_size, r.block_size, detail.empty() ? "" : ": " + detail));
}

}  // namespace

void read_command(environment& env, std::uint32_t n, const range_options& range, bool raw) {
    const drive_entry& d = readable_drive(env.session, n);
    const drive_range chosen = resolve_drive_range(range, d, false, env.remote);
    const byte_range& r = chosen.range;
    if (raw && platform::is_terminal(stdout))
        throw failure(tr("--raw writes bytes, not text: send them to a file or a pipe"), exit_usage);
    if (env.json && r.length > json_read_limit)
        throw failure(trf("--json shows at most %1% bytes; use --raw for more", json_read_limit), exit_usage);
    if (raw) platform::set_binary(stdout);

    drive_reader reader(d, r.block_size, env.remote);
    std::uint64_t first = r.offset / r.block_size * r.block_size;
    std::uint64_t end = (r.offset + r.length + r.block_size - 1) / r.block_size * r.block_size;
    check_blocks_inside(d, r, end);
    std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(read_piece / r.block_size, 1) * r.block_size);
    const aligned_buffer buffer = make_aligned_buffer(piece);
    bytes_printer printer(env.json ? bytes_form::json : raw ? bytes_form::raw : bytes_form::hex_dump);
    for (std::uint64_t at = first; at < end; at += piece) {
        std::size_t n_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - at));
        if (!reader.read(at, buffer.get(), n_bytes)) read_failed(reader, n, r, at, buffer.get(), n_bytes);
        // The part of this piece inside the range asked for.
        std::uint64_t from = std::max(at, r.offset);
        std::uint64_t to = std::min(at + n_bytes, r.offset + r.length);
        if (from < to) printer.add(from, buffer.get() + (from - at), static_cast<std::size_t>(to - from));
    }
    printer.finish(n, r, chosen.partition ? &*chosen.partition : nullptr);
}

}  // namespace host
