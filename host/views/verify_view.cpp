#include "views/verify_view.h"

#include <boost/format.hpp>

#include "base/i18n.h"
#include "base/output.h"
#include "base/text.h"
#include "views/partition_view.h"

namespace host {

namespace {

void put_line(const std::string& text) { out(text + "\n"); }

json verify_json(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
                 const verify_result& v) {
    json doc;
    doc["drive"] = n;
    doc["file"] = file;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    if (part) doc["partition"] = partition_json(*part);
    doc["equal"] = v.equal();
    doc["file_size"] = v.file_size;
    doc["compared"] = v.compared;
    doc["differing_bytes"] = v.differing;
    doc["first_difference"] = v.first_difference ? json(*v.first_difference) : json(nullptr);
    doc["first_difference_on_drive"] = v.first_difference ? json(r.offset + *v.first_difference) : json(nullptr);
    doc["missing_bytes"] = v.missing;
    doc["extra_bytes"] = v.extra;
    doc["seconds"] = v.seconds;
    return doc;
}

void print_verify_text(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
                       const verify_result& v) {
    const std::string seconds = (boost::format("%.2f") % v.seconds).str();
    if (v.equal())
        put_line(trf("Drive %1% and %2% are equal: %3% bytes (%4%) compared in %5% s", n, printable(file), v.compared,
                     human_size(v.compared), seconds));
    else if (v.differing)
        put_line(trf("Drive %1% and %2% differ: %3% of %4% bytes compared differ", n, printable(file), v.differing,
                     v.compared));
    else
        put_line(trf("Drive %1% and %2% differ in length: the %3% bytes both have are equal", n, printable(file),
                     v.compared));
    if (part)
        put_line(trf("Partition %1% of drive %2%: %3% bytes from byte %4%", partition_label(*part), n, part->length,
                     part->start));
    if (v.first_difference && v.differing)
        put_line(trf("First difference: byte %1% of %2% (byte %3% of drive %4%)", *v.first_difference,
                     printable(file), r.offset + *v.first_difference, n));
    if (v.missing)
        put_line(trf("%1% is %2% bytes shorter than the range: it ends at byte %3%", printable(file), v.missing,
                     v.file_size));
    if (v.extra)
        put_line(trf("%1% is %2% bytes longer than the range: the bytes from %3% on were not compared",
                     printable(file), v.extra, r.length));
}

}  // namespace

void print_verify_result(std::uint32_t n, const std::string& file, const byte_range& r, const partition_choice* part,
                         const verify_result& result, bool json) {
    if (json)
        print_json(verify_json(n, file, r, part, result));
    else
        print_verify_text(n, file, r, part, result);
}

}  // namespace host
