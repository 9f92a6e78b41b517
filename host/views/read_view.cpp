#include "views/read_view.h"

#include "base/output.h"
#include "base/text.h"

namespace host {

void bytes_printer::add(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    switch (form_) {
    case bytes_form::json: collected_ += hex_bytes(data, size); break;
    case bytes_form::raw: out_bytes(data, size); break;
    default: out(hex_dump_lines(offset, data, size)); break;
    }
}

json bytes_json(std::uint32_t n, const byte_range& r, std::string hex) {
    json doc;
    doc["drive"] = n;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    doc["hex"] = std::move(hex);
    return doc;
}

void bytes_printer::finish(std::uint32_t n, const byte_range& r) {
    if (form_ != bytes_form::json) return;
    print_json(bytes_json(n, r, std::move(collected_)));
}

}  // namespace host
