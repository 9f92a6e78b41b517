#include "views/read_view.h"

#include "base/output.h"
#include "base/text.h"
#include "views/partition_view.h"

namespace host {

void bytes_printer::add(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    switch (form_) {
    case bytes_form::json: collected_ += hex_bytes(data, size); break;
    case bytes_form::raw: out_bytes(data, size); break;
    default: out(hex_dump_lines(offset, data, size)); break;
    }
}

void bytes_printer::finish(std::uint32_t n, const byte_range& r, const partition_choice* part) {
    if (form_ != bytes_form::json) return;
    json doc;
    doc["drive"] = n;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    if (part) doc["partition"] = partition_json(*part);
    doc["hex"] = collected_;
    print_json(doc);
}

}  // namespace host
