/*
 * Implements the list, layout and read commands and the range and block reading helpers they rest
 * on. Each command takes its drives from the environment's session and prints either JSON or text.
 * A read turns the option texts into a checked byte_range, then pulls whole blocks through a
 * drive_reader, which must be built with the block size the range was resolved with. A layout is
 * fetched in the extended or the plain form, decoded into a layout_view and only then printed.
 * Errors leave as thrown failures, with exit_usage where the command line itself is at fault.
 */
#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "aligned_buffer.h"
#include "drive_source.h"
#include "failure.h"
#include "i18n.h"
#include "layout_bar.h"
#include "layout_view.h"
#include "platform/platform.h"
#include "remote_service.h"
#include "text.h"

namespace host {

namespace {

constexpr std::size_t piece_limit = 4 * 1024 * 1024;  // the largest block size
// Bytes per read_blocks call of read: as large as dd's usual 8 MiB, so that
// a local drive gets requests as large, and a remote one keeps many
// requests in flight on each of its connections. (2 MiB pieces for a local
// drive were tried: a few percent faster than 8 MiB by hand on a virtio
// disk, 20% slower than dd's 8 MiB in a full bench run.)
constexpr std::size_t read_piece = 8 * 1024 * 1024;
// The step salvage takes after a large read has failed: small enough to narrow the damage down,
// large enough to spare intact areas a call per block.
constexpr std::size_t salvage_piece = 64 * 1024;
// The hex of a --json read is gathered in one string before anything is printed, so its range is
// capped.
constexpr std::uint64_t json_read_limit = 16 * 1024 * 1024;

// The option's name serves only the message, so the user sees which of several sizes was refused.
std::uint64_t size_argument(const std::string& text, const char* option) {
    auto value = parse_size(text);
    if (!value) throw failure(trf("%1%: '%2%' is not a number of bytes", option, text), exit_usage);
    return *value;
}

}  // namespace

const drive_entry& readable_drive(environment& env, std::uint32_t n) { return readable_drive(env.session, n); }

// Settles the block size first, because --block and --count are multiplied by it. On a drive of
// 1048576 bytes with 512-byte sectors, --block 2047 alone gives offset 1048064 and, when whole is
// false, length 512. On return offset + length is at most the drive's size; neither has to be a
// multiple of the block size.
byte_range resolve_range(const range_options& o, const drive_entry& drive, bool whole) {
    byte_range r;
    // A drive that reports no sector size gets 512, which keeps the divisions below from dividing
    // by zero.
    r.block_size = drive.sector_size ? drive.sector_size : 512;
    if (o.block_size) {
        r.block_size = size_argument(*o.block_size, "--block-size");
        if (r.block_size == 0 || r.block_size > piece_limit)
            throw failure(trf("--block-size must be from 1 to %1% bytes", piece_limit), exit_usage);
    }
    if (o.offset) r.offset = size_argument(*o.offset, "--offset");
    if (o.block) {
        std::uint64_t b = size_argument(*o.block, "--block");
        // Comparing with the quotient before multiplying keeps b * block_size from overflowing. A
        // b equal to the quotient passes: on a drive of whole blocks it means the very end, where
        // only an empty range fits.
        if (b > drive.size / r.block_size) throw failure(trf("block %1% lies beyond the end of drive %2%", b, drive.index));
        r.offset = b * r.block_size;
    }
    // Has to come before the subtractions below, which are unsigned and would wrap to a huge
    // number if the offset were past the end.
    if (r.offset > drive.size)
        throw failure(trf("offset %1% lies beyond the end of drive %2% (%3% bytes)", r.offset, drive.index, drive.size));
    // A length in bytes takes precedence over a count of blocks when both are present.
    if (o.length) {
        r.length = size_argument(*o.length, "--length");
    } else if (o.count) {
        std::uint64_t c = size_argument(*o.count, "--count");
        if (c > drive.size / r.block_size) throw failure(trf("--count %1% is more than drive %2% holds", c, drive.index));
        r.length = c * r.block_size;
    } else {
        // The one-block default is cut short when less than a block is left before the end of the
        // drive.
        r.length = whole ? drive.size - r.offset : std::min<std::uint64_t>(r.block_size, drive.size - r.offset);
    }
    // Written as a subtraction because r.offset + r.length could overflow for a huge --length and
    // then look small enough.
    if (r.length > drive.size - r.offset)
        throw failure(trf("the range of %1% bytes at offset %2% runs past the end of drive %3% (%4% bytes)", r.length,
                          r.offset, drive.index, drive.size));
    return r;
}

// The block size is set on the drive object as well as kept here, since read hands read_blocks a
// block number and a block count in that unit. It must not be zero. The reader stores references,
// so env and drive have to outlive it.
drive_reader::drive_reader(environment& env, const drive_entry& drive, std::uint64_t block_size)
    : env_(env), drive_(drive), block_size_(block_size) {
    drive_.drive->set_block_size(block_size_);
}

// Turns bytes into blocks: with 512-byte blocks, offset 8192 and length 4096 become block 16 and a
// count of 8. The divisions drop remainders, hence the need for multiples of the block size.
bool drive_reader::read(std::uint64_t offset, std::uint8_t* out, std::size_t length) {
    if (length == 0) return true;
    return drive_.drive->read_blocks(offset / block_size_, out, length / block_size_);
}

// A local drive has no server to lose, so without a remote publication this is false.
bool drive_reader::lost() const { return env_.remote && env_.remote->service().disk_lost(drive_.index); }

std::string drive_reader::failure_detail() const {
    return env_.remote ? env_.remote->service().last_error() : std::string();
}

// Works in two steps: pieces of about 64 KiB first, then single blocks inside each piece that
// fails. A bad sector thus costs block-sized calls only in its own neighbourhood.
std::vector<bad_range> drive_reader::salvage(std::uint64_t offset, std::uint8_t* out, std::size_t length,
                                             bool stop_at_first) {
    std::vector<bad_range> bad;
    // Blocks arrive in ascending order, so comparing with the last range is enough to merge
    // neighbours. Failing 512-byte blocks at 4096 and 4608 become one range at 4096 of 1024 bytes.
    auto add_bad = [&](std::uint64_t at, std::uint64_t n) {
        if (!bad.empty() && bad.back().offset + bad.back().length == at)
            bad.back().length += n;
        else
            bad.push_back({at, n});
    };
    // Rounded down to whole blocks, but at least one: 4096-byte blocks give 65536, 3000-byte
    // blocks give 63000, and a 1 MiB block is its own piece.
    std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(salvage_piece / block_size_, 1) * block_size_);
    for (std::size_t done = 0; done < length; done += piece) {
        std::size_t n = std::min(piece, length - done);
        if (read(offset + done, out + done, n)) continue;
        for (std::size_t b = 0; b < n; b += block_size_) {
            // Asked before each block, so that a server that went away ends the salvage instead of
            // having the rest of the range recorded as bad and zeroed.
            if (lost()) throw failure(trf("reading drive %1% failed at byte %2%: %3%", drive_.index, offset + done + b,
                                          failure_detail()));
            if (read(offset + done + b, out + done + b, block_size_)) continue;
            // A failed read may have left anything in the buffer; zeros make the content of a bad
            // block predictable.
            std::memset(out + done + b, 0, block_size_);
            add_bad(offset + done + b, block_size_);
            // What lies after this block in out has not been salvaged, so a caller that stops
            // early must not use it.
            if (stop_at_first) return bad;
        }
    }
    return bad;
}

void list_command(environment& env) {
    const auto& drives = env.session.all_drives();
    // A size of 0 is how an unreadable drive is recognised, here and in both outputs below.
    std::size_t readable = std::count_if(drives.begin(), drives.end(), [](const drive_entry& d) { return d.size; });
    // The hint is about access to this machine's own disks, so it is not given in remote mode.
    bool none_readable = readable == 0 && !env.remote;
    // Running as root is advised only to others, and --disk only to those
    // who did not give it.
    const bool root = platform::running_as_root();
    // N_ only marks these texts for translation; tr translates the chosen one where it is printed.
    const char* hint =
        root ? (env.disks_given ? N_("No disk of this machine can be read, not even as root.")
                                : N_("No disk of this machine can be read, not even as root: serve a disk image with "
                                     "--disk IMAGE."))
             : (env.disks_given
                    ? N_("No disk of this machine can be read by this process: run kalo as root or as a member of the "
                         "group that owns the disks (often \"disk\").")
                    : N_("No disk of this machine can be read by this process: run kalo as root or as a member of the "
                         "group that owns the disks (often \"disk\"), or serve a disk image with --disk IMAGE."));
    if (env.json) {
        json doc;
        doc["mode"] = env.remote ? "remote" : "local";
        doc["item"] = {{"name", env.session.item_name()}, {"icon", env.session.icon_name()}};
        json list = json::array();
        for (const auto& d : drives) {
            json entry;
            entry["index"] = d.index;
            // null tells a drive that has no name from one whose name is empty.
            entry["name"] = d.has_name ? json(d.name) : json(nullptr);
            entry["size"] = d.size;
            entry["sector_size"] = d.sector_size;
            entry["readable"] = d.size != 0;
            list.push_back(std::move(entry));
        }
        doc["drives"] = std::move(list);
        doc["readable_count"] = readable;
        // The key is present only when there is something to advise, so readers of the JSON must
        // treat it as optional.
        if (none_readable) doc["hint"] = tr(hint);
        print_json(doc);
        return;
    }
    out(printable(env.session.item_name()) + "\n");
    std::vector<std::vector<std::string>> rows;
    if (!drives.empty()) rows.push_back({tr("Drive"), tr("Size"), "", tr("Sector"), tr("Name")});
    for (const auto& d : drives) {
        std::string name = d.has_name ? printable(d.name) : tr("(no name)");
        if (d.size)
            rows.push_back({std::to_string(d.index), std::to_string(d.size), human_size(d.size),
                            std::to_string(d.sector_size), name});
        else
            rows.push_back({std::to_string(d.index), tr("unreadable"), "", "-", name});
    }
    out(format_table(rows, "  "));
    // Reached only in remote mode: locally, an empty list also counts as none_readable and gets
    // the hint instead.
    if (drives.empty() && !none_readable) out("  " + tr("(no drives)") + "\n");
    if (none_readable) out(tr(hint) + "\n");
}

namespace {

// The partition table as the drive gives it: the extended form first, the
// plain one as the fallback, each with a large buffer and then a larger one.
std::optional<layout_view> fetch_layout(const drive_entry& d, std::string& error) {
    for (bool extended : {true, false}) {
        // The larger buffer is tried only when the call itself fails with the smaller one.
        for (std::uint32_t capacity : {64u * 1024u, 4u * 1024u * 1024u}) {
            std::vector<std::uint8_t> buffer(capacity);
            std::uint64_t count = 0;
            bool ok = extended ? d.drive->drive_layout_ex(buffer.data(), capacity, &count)
                               : d.drive->drive_layout(buffer.data(), capacity, &count);
            if (!ok) continue;
            // The reported count may exceed the buffer; the cap keeps the decoder inside the bytes
            // that exist.
            count = std::min<std::uint64_t>(count, capacity);
            auto view = extended ? decode_layout_ex(buffer.data(), count, error)
                                 : decode_layout(buffer.data(), count, error);
            if (view) return view;
            // The drive answered but the answer did not decode, so this form is given up without
            // trying the larger buffer and the loop goes on to the plain one, if that is still to
            // come.
            break;
        }
    }
    // A decoder's own explanation is more precise and is kept; this text covers the case where
    // none was given.
    if (error.empty()) error = tr("the drive gives no partition table");
    return std::nullopt;
}

// The layout of drive n, or a failure that says why there is none; in remote
// mode the service's own account of the failure comes first.
layout_view readable_layout(environment& env, const drive_entry& d, std::uint32_t n) {
    std::string error;
    auto view = fetch_layout(d, error);
    if (!view) {
        std::string detail = env.remote ? env.remote->service().last_error() : std::string();
        throw failure(trf("drive %1% has no readable partition table: %2%", n, detail.empty() ? error : detail));
    }
    // Done before the view is handed on, because the JSON and the MBR table both show past_end.
    mark_past_end(*view, d.size);
    return std::move(*view);
}

// These are values of the JSON output and so are not translated. Any style other than MBR and GPT
// counts as raw.
const char* style_name(layout_style s) {
    switch (s) {
    case layout_style::mbr: return "mbr";
    case layout_style::gpt: return "gpt";
    default: return "raw";
    }
}

// "0x07": an MBR partition type as the tables show it.
std::string mbr_type_code(std::uint8_t type) {
    // Four characters and the terminating null fit easily; the digits are upper case and padded to
    // two, so type 15 gives 0x0F.
    char code[8];
    std::snprintf(code, sizeof code, "0x%02X", type);
    return code;
}

// The keys after past_end depend on the style: "type" is a GUID for GPT and a code such as "0x07"
// otherwise. Anything that is not GPT takes the MBR branch.
json partition_json(const partition_view& p, layout_style style) {
    json e;
    e["slot"] = p.slot;
    e["number"] = p.number;
    e["start"] = p.start;
    e["length"] = p.length;
    e["past_end"] = p.past_end;
    if (style == layout_style::gpt) {
        e["type"] = guid_text(p.type_guid);
        e["type_name"] = gpt_type_name(p.type_guid);
        e["id"] = guid_text(p.id);
        e["name"] = p.name;
        e["attributes"] = hex64(p.attributes);
        e["attribute_names"] = gpt_attribute_names(p.attributes, p.type_guid);
    } else {
        e["type"] = mbr_type_code(p.mbr_type);
        e["type_name"] = mbr_type_name(p.mbr_type);
        e["boot"] = p.boot;
        e["recognized"] = p.recognized;
        e["container"] = p.container();
        e["hidden_sectors"] = p.hidden_sectors;
    }
    return e;
}

// The identifying keys follow the style: a signature for MBR, the disk GUID and usable area for
// GPT, neither for raw. "source" records which of the two layout calls supplied the table.
json layout_json(const drive_entry& d, std::uint32_t n, const layout_view& view) {
    json doc;
    doc["drive"] = n;
    doc["name"] = d.has_name ? json(d.name) : json(nullptr);
    doc["size"] = d.size;
    doc["sector_size"] = d.sector_size;
    doc["source"] = view.extended_form ? "drive_layout_ex" : "drive_layout";
    doc["style"] = style_name(view.style);
    if (view.style == layout_style::mbr) doc["signature"] = hex32(view.signature);
    if (view.style == layout_style::gpt) {
        doc["disk_id"] = guid_text(view.disk_id);
        doc["usable_offset"] = view.usable_start;
        doc["usable_length"] = view.usable_length;
        doc["max_partition_count"] = view.max_partitions;
    }
    doc["entry_count"] = view.entry_count;
    json parts = json::array();
    for (const auto& p : view.partitions) parts.push_back(partition_json(p, view.style));
    doc["partitions"] = std::move(parts);
    return doc;
}

// The lines above the partitions: the drive, where the table came from and
// its style with the disk's identifiers.
void print_layout_heading(const drive_entry& d, std::uint32_t n, const layout_view& view) {
    out(trf("Drive %1%: %2%, %3% bytes (%4%), sector size %5%", n, d.has_name ? printable(d.name) : tr("(no name)"), d.size,
            human_size(d.size), d.sector_size) +
        "\n");
    if (!view.extended_form) out(tr("(from the plain layout: the extended layout was not available)") + "\n");
    switch (view.style) {
    case layout_style::mbr:
        out(trf("Partition style: MBR, disk signature %1%", hex32(view.signature)) + "\n");
        break;
    case layout_style::gpt:
        out(trf("Partition style: GPT, disk GUID %1%", guid_text(view.disk_id)) + "\n");
        out(trf("Usable: %1% bytes from offset %2%, room for %3% partitions", view.usable_length, view.usable_start,
                view.max_partitions) +
            "\n");
        break;
    default:
        out(tr("Partition style: none (raw disk)") + "\n");
        break;
    }
}

// Number, start, length and size: the columns every style shows first.
std::vector<std::string> partition_row(const partition_view& p) {
    // A partition numbered 0 shows a dash in place of a number.
    return {p.number ? std::to_string(p.number) : "-", std::to_string(p.start), std::to_string(p.length),
            human_size(p.length)};
}

// The last column gathers the type code, its name when one is known, and the notes on containers
// and on partitions past the end, so those need no columns of their own.
void print_mbr_partitions(const layout_view& view) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", tr("Start"), tr("Length"), tr("Size"), tr("Boot"), tr("Type")});
    for (const auto& p : view.partitions) {
        std::vector<std::string> row = partition_row(p);
        std::string name = mbr_type_name(p.mbr_type);
        std::string type = mbr_type_code(p.mbr_type) + (name.empty() ? "" : " " + name);
        if (p.container()) type += " " + tr("(container)");
        if (p.past_end) type += " " + tr("(runs past the end of the disk)");
        row.push_back(p.boot ? "*" : "");
        row.push_back(type);
        rows.push_back(std::move(row));
    }
    out(format_table(rows, "  "));
}

// The second line of a GPT partition: its GUID, its type's GUID when the
// row shows the type's name, and its attributes.
std::string gpt_partition_detail(const partition_view& p, const std::string& type_name) {
    std::string detail = trf("GUID %1%", guid_text(p.id));
    // Without a name the row already shows the type's GUID, and repeating it here would add
    // nothing.
    if (!type_name.empty()) detail += ", " + trf("type %1%", guid_text(p.type_guid));
    if (p.attributes) {
        std::string names;
        for (const auto& a : gpt_attribute_names(p.attributes, p.type_guid)) names += (names.empty() ? "" : ", ") + a;
        detail += ", " + trf("attributes %1% (%2%)", hex64(p.attributes), names);
    }
    return detail;
}

// Formats the rows together so that their columns line up, and only afterwards puts each detail
// line beneath its row. rows and details must therefore grow in step, one entry each per
// partition.
void print_gpt_partitions(const layout_view& view) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"#", tr("Start"), tr("Length"), tr("Size"), tr("Type"), tr("Name")});
    std::vector<std::string> details;
    for (const auto& p : view.partitions) {
        std::vector<std::string> row = partition_row(p);
        std::string name = gpt_type_name(p.type_guid);
        row.push_back(name.empty() ? guid_text(p.type_guid) : name);
        row.push_back("\"" + printable(p.name) + "\"");
        details.push_back(gpt_partition_detail(p, name));
        rows.push_back(std::move(row));
    }
    // Each partition's row followed by its identifiers.
    const std::vector<std::string> lines = table_lines(rows, "  ");
    for (std::size_t line = 0; line < lines.size(); ++line) {
        out(lines[line] + "\n");
        if (line > 0 && line - 1 < details.size()) out("      " + details[line - 1] + "\n");
    }
}

// The disk as one bar above the table: as wide as the terminal and in
// colour there (unless NO_COLOR is set or the terminal is dumb), 72
// columns of plain characters elsewhere.
void print_layout_bar(const drive_entry& d, const layout_view& view) {
    const bool terminal = platform::is_terminal(output_stream());
    const int columns = terminal ? platform::terminal_columns(output_stream()) : 0;
    // A terminal of 80 columns gives a width of 78 and one of 200 gives 118. With 10 columns or
    // fewer, or no terminal at all, it is 70.
    const unsigned width = columns > 10 ? static_cast<unsigned>(std::min(columns, 120) - 2) : 70;
    const char* term = std::getenv("TERM");
    // NO_COLOR counts as soon as it is set, whatever its value. TERM may be unset, so the pointer
    // is tested before a string is made from it.
    const bool colour = terminal && !std::getenv("NO_COLOR") && !(term && std::string(term) == "dumb");
    out(layout_bar(view, d.size, width, colour ? bar_style::colour : bar_style::plain) + "\n");
}

}  // namespace

void print_layout_text(const drive_entry& d, std::uint32_t n, const layout_view& view) {
    print_layout_heading(d, n, view);
    // A raw disk has no table to describe, so the heading is the whole output, without the "No
    // partitions." of an empty table.
    if (view.style == layout_style::raw) return;
    if (view.partitions.empty()) {
        out(tr("No partitions.") + "\n");
        return;
    }
    print_layout_bar(d, view);
    if (view.style == layout_style::mbr)
        print_mbr_partitions(view);
    else
        print_gpt_partitions(view);
}

void layout_command(environment& env, std::uint32_t n) {
    const drive_entry& d = readable_drive(env, n);
    layout_view view = readable_layout(env, d, n);
    if (env.json)
        print_json(layout_json(d, n, view));
    else
        print_layout_text(d, n, view);
}

// Widens the range to whole blocks, reads it piece by piece and cuts each piece back to the bytes
// asked for. The checks come before the first read, so a refused command line writes no data.
void read_command(environment& env, std::uint32_t n, const range_options& range, bool raw) {
    const drive_entry& d = readable_drive(env, n);
    byte_range r = resolve_range(range, d, false);
    if (raw && platform::is_terminal(stdout))
        throw failure(tr("--raw writes bytes, not text: send them to a file or a pipe"), exit_usage);
    if (env.json && r.length > json_read_limit)
        throw failure(trf("--json shows at most %1% bytes; use --raw for more", json_read_limit), exit_usage);
    // Where the platform distinguishes text from binary streams, this keeps line-end translation
    // from altering the bytes.
    if (raw) platform::set_binary(stdout);

    drive_reader reader(env, d, r.block_size);
    // Rounds the start down and the end up to block boundaries: offset 1000 and length 100 with
    // 512-byte blocks give 512 and 1536.
    std::uint64_t first = r.offset / r.block_size * r.block_size;
    std::uint64_t end = (r.offset + r.length + r.block_size - 1) / r.block_size * r.block_size;
    // Rounding up passes the end when the drive is not a whole number of blocks. With 1000000
    // bytes and 4096-byte blocks, a range that reaches past byte 999424 is refused.
    if (end > d.size)
        throw failure(trf("the range ends inside the last, partial block of %1% bytes; use a --block-size that divides "
                          "the drive's size (%2% bytes)",
                          r.block_size, d.size),
                      exit_usage);
    // A multiple of the block size, so each read starts on a block boundary: 3000-byte blocks give
    // 8388000 bytes. The minimum of one block matters only for a drive whose own sector size
    // exceeds read_piece.
    std::size_t piece = static_cast<std::size_t>(std::max<std::uint64_t>(read_piece / r.block_size, 1) * r.block_size);
    const aligned_buffer buffer = make_aligned_buffer(piece);
    std::string collected;  // hex for --json
    for (std::uint64_t at = first; at < end; at += piece) {
        std::size_t n_bytes = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - at));
        if (!reader.read(at, buffer.get(), n_bytes)) {
            // Used here only to locate the failing block. The command fails in either case, so the
            // zeros salvage fills in are not printed.
            auto bad = reader.salvage(at, buffer.get(), n_bytes, true);
            // The list is empty when the second attempt read everything; the start of the piece is
            // then the best position known.
            std::uint64_t where = bad.empty() ? at : bad.front().offset;
            std::string detail = reader.failure_detail();
            throw failure(trf("reading drive %1% failed at byte %2% (block %3% of %4% bytes)%5%", n, where,
                              where / r.block_size, r.block_size, detail.empty() ? "" : ": " + detail));
        }
        // The part of this piece inside the range asked for.
        std::uint64_t from = std::max(at, r.offset);
        std::uint64_t to = std::min(at + n_bytes, r.offset + r.length);
        // An empty range inside a block still reads that block, but has nothing to show from it.
        if (from >= to) continue;
        // For the range 1000 to 1100 in a piece that starts at 512, this skips 488 bytes and
        // leaves 100.
        const std::uint8_t* data = buffer.get() + (from - at);
        std::size_t size = static_cast<std::size_t>(to - from);
        if (env.json)
            collected += hex_bytes(data, size);
        else if (raw) {
            // Raw bytes and hex dumps go out piece by piece, so a failure later in the range comes
            // after earlier pieces were written.
            out_bytes(data, size);
        } else
            out(hex_dump_lines(from, data, size));
    }
    if (env.json) {
        // Built only once the whole range has been read, so a failed read prints no partial
        // document.
        json doc;
        doc["drive"] = n;
        doc["offset"] = r.offset;
        doc["length"] = r.length;
        doc["block_size"] = r.block_size;
        doc["hex"] = collected;
        print_json(doc);
    }
}

}  // namespace host
