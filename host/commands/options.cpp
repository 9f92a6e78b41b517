#include "commands/options.h"

#include <algorithm>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "drives/layout_reader.h"
#include "platform/platform.h"

namespace host {

namespace {

constexpr std::size_t piece_limit = 4 * 1024 * 1024;  // the largest block size

}  // namespace

std::uint64_t size_argument(const std::string& text, const char* option) {
    auto value = parse_size(text);
    if (!value) throw failure(trf("%1%: '%2%' is not a number of bytes", option, text), exit_usage);
    return *value;
}

byte_range resolve_range(const range_options& o, const drive_entry& drive, bool whole) {
    byte_range r;
    r.block_size = drive.sector_size ? drive.sector_size : 512;
    if (o.block_size) {
        r.block_size = size_argument(*o.block_size, "--block-size");
        if (r.block_size == 0 || r.block_size > piece_limit)
            throw failure(trf("--block-size must be from 1 to %1% bytes", piece_limit), exit_usage);
    }
    if (o.offset) r.offset = size_argument(*o.offset, "--offset");
    if (o.block) {
        std::uint64_t b = size_argument(*o.block, "--block");
        // A block that starts at the drive's end or past it is no block of
        // the drive: refused, never read as an empty range.
        if (b >= drive.size / r.block_size + (drive.size % r.block_size != 0))
            throw failure(trf("block %1% lies beyond the end of drive %2%", b, drive.index));
        r.offset = b * r.block_size;
    }
    if (r.offset > drive.size)
        throw failure(trf("offset %1% lies beyond the end of drive %2% (%3% bytes)", r.offset, drive.index, drive.size));
    if (o.length) {
        r.length = size_argument(*o.length, "--length");
    } else if (o.count) {
        std::uint64_t c = size_argument(*o.count, "--count");
        if (c > drive.size / r.block_size) throw failure(trf("--count %1% is more than drive %2% holds", c, drive.index));
        r.length = c * r.block_size;
    } else {
        r.length = whole ? drive.size - r.offset : std::min<std::uint64_t>(r.block_size, drive.size - r.offset);
    }
    if (r.length > drive.size - r.offset)
        throw failure(trf("the range of %1% bytes at offset %2% runs past the end of drive %3% (%4% bytes)", r.length,
                          r.offset, drive.index, drive.size));
    return r;
}

partition_choice resolve_partition(const std::string& text, const drive_entry& d, remote_publication* remote) {
    const layout_view view = readable_layout(d, d.index, remote);
    return choose_partition(view, linux_partition_names(d, view, remote), d.index, text);
}

drive_range resolve_drive_range(const range_options& o, const drive_entry& d, bool whole, remote_publication* remote) {
    if (!o.partition) return {resolve_range(o, d, whole), std::nullopt};
    const partition_choice p = resolve_partition(*o.partition, d, remote);
    // The partition as a drive of its own: the range options count within it.
    drive_entry inside = d;
    inside.size = p.length;
    byte_range r = resolve_range(o, inside, true);
    r.offset += p.start;
    return {r, p};
}

void check_block_range_and_progress(const byte_range& r, const std::optional<int>& progress_fd) {
    if (r.offset % r.block_size || r.length % r.block_size)
        throw failure(trf("an image holds whole blocks: --offset and --length must be multiples of %1% bytes",
                          r.block_size),
                      exit_usage);
    if (progress_fd && (*progress_fd < 0 || !platform::descriptor_writable(*progress_fd)))
        throw failure(trf("--progress=%1%: not a file descriptor open for writing", *progress_fd), exit_usage);
}

}  // namespace host
