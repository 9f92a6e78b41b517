#include "views/image_view.h"

#include <boost/format.hpp>

#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "views/partition_view.h"

namespace host {

namespace {

void add_digests(json& doc, const digest_list& digests) {
    for (const auto& [kind, value] : digests) doc[hash_key(kind)] = value;
}

void put_line(const std::string& text) { out(text + "\n"); }

// The partition the range is: a member of the document, a line of the text.
void add_partition(json& doc, const partition_choice* part) {
    if (part) doc["partition"] = partition_json(*part);
}

void print_partition(std::uint32_t n, const partition_choice* part) {
    if (part)
        put_line(trf("Partition %1% of drive %2%: %3% bytes from byte %4%", partition_label(*part), n, part->length,
                     part->start));
}

void print_digests(const digest_list& digests) {
    for (const auto& [kind, value] : digests) put_line(std::string(hash_title(kind)) + ": " + value);
}

std::string seconds_text(double seconds) { return (boost::format("%.2f") % seconds).str(); }

json copy_json(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
               const copy_result& copy) {
    json doc;
    doc["drive"] = n;
    doc["file"] = file;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    add_partition(doc, part);
    add_digests(doc, copy.digests);
    doc["seconds"] = copy.seconds;
    json bad = json::array();
    for (const auto& b : copy.unreadable) bad.push_back({{"offset", b.offset}, {"length", b.length}});
    doc["unreadable"] = std::move(bad);
    doc["unreadable_bytes"] = copy.unreadable_bytes();
    return doc;
}

void print_copy_text(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
                     const copy_result& copy) {
    const double seconds = copy.seconds;
    std::string rate = seconds > 0 ? human_size(static_cast<std::uint64_t>(static_cast<double>(r.length) / seconds)) : "-";
    if (copy.unreadable.empty()) {
        put_line(trf("Copied %1% bytes (%2%) of drive %3% to %4% in %5% s (%6%/s)", r.length, human_size(r.length), n,
                     printable(file), seconds_text(seconds), rate));
        print_partition(n, part);
        print_digests(copy.digests);
        return;
    }
    // What was read and what is zeros, from the first line on.
    const std::uint64_t zeros = copy.unreadable_bytes();
    put_line(trf("Copied %1% bytes (%2%) of drive %3% to %4% in %5% s (%6%/s): %7% bytes read, %8% bytes unreadable "
                 "and filled with zeros",
                 r.length, human_size(r.length), n, printable(file), seconds_text(seconds), rate, r.length - zeros,
                 zeros));
    print_partition(n, part);
    print_digests(copy.digests);
    put_line(trf("Unreadable, filled with zeros: %1% bytes in %2% ranges", copy.unreadable_bytes(),
                 copy.unreadable.size()));
    for (const auto& b : copy.unreadable)
        put_line("  " + trf("bytes %1% to %2% (%3% bytes)", b.offset, b.offset + b.length - 1, b.length));
}

json rescue_json(std::uint32_t n, const std::string& file, const std::string& map_path, const byte_range& r,
                 const partition_choice* part, const rescue_result& rescue) {
    const rescue_map& map = rescue.map;
    json doc;
    doc["drive"] = n;
    doc["file"] = file;
    doc["map"] = map_path;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    add_partition(doc, part);
    doc["complete"] = rescue.complete();
    doc["rescued"] = map.bytes(block_status::finished);
    doc["bad"] = map.bytes(block_status::bad);
    doc["bad_areas"] = map.areas(block_status::bad);
    doc["non_tried"] = map.bytes(block_status::non_tried);
    doc["non_trimmed"] = map.bytes(block_status::non_trimmed);
    doc["non_scraped"] = map.bytes(block_status::non_scraped);
    add_digests(doc, rescue.digests);
    doc["seconds"] = rescue.seconds;
    return doc;
}

void print_rescue_text(std::uint32_t n, const std::string& file, const std::string& map_path, const byte_range& r,
                       const partition_choice* part, const rescue_result& rescue) {
    const rescue_map& map = rescue.map;
    const std::uint64_t rescued = map.bytes(block_status::finished);
    put_line(trf("Rescued %1% of %2% bytes (%3%) of drive %4% to %5% in %6% s; the map is in %7%", rescued, r.length,
                 human_size(rescued), n, printable(file), seconds_text(rescue.seconds), printable(map_path)));
    print_partition(n, part);
    put_line(trf("Bad: %1% bytes in %2% areas; non-tried %3%, non-trimmed %4%, non-scraped %5% bytes",
                 map.bytes(block_status::bad), map.areas(block_status::bad), map.bytes(block_status::non_tried),
                 map.bytes(block_status::non_trimmed), map.bytes(block_status::non_scraped)));
    print_digests(rescue.digests);
}

}  // namespace

void print_copy_result(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
                       const copy_result& copy, bool json) {
    if (json)
        print_json(copy_json(n, file, r, part, copy));
    else
        print_copy_text(n, file, r, part, copy);
}

void print_rescue_result(std::uint32_t n, const std::string& file, const std::string& map_path, const byte_range& r,
                         const partition_choice* part, const rescue_result& rescue, bool json) {
    if (json)
        print_json(rescue_json(n, file, map_path, r, part, rescue));
    else
        print_rescue_text(n, file, map_path, r, part, rescue);
}

}  // namespace host
