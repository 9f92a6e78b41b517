#include "views/read_view.h"

#include <algorithm>

#include "base/output.h"
#include "base/text.h"
#include "views/partition_view.h"

namespace host {

void bytes_printer::add(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    switch (form_) {
    case bytes_form::json: collected_ += hex_bytes(data, size); break;
    case bytes_form::raw: out_bytes(data, size); break;
    default: add_hex(offset, data, size); break;
    }
}

void bytes_printer::add_hex(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    std::string text;
    while (size) {
        if (row_size_ == 0) row_offset_ = offset;
        const std::size_t take = std::min(row_.size() - row_size_, size);
        std::copy(data, data + take, row_.begin() + static_cast<std::ptrdiff_t>(row_size_));
        row_size_ += take;
        offset += take;
        data += take;
        size -= take;
        if (row_size_ == row_.size()) text += full_row();
    }
    out(text);
}

// A whole line: its hex, or "*" for the first of a run of lines equal to
// the one before, nothing for the rest of the run.
std::string bytes_printer::full_row() {
    row_size_ = 0;
    if (have_previous_ && row_ == previous_) {
        if (squeezing_) return {};
        squeezing_ = true;
        return "*\n";
    }
    squeezing_ = false;
    previous_ = row_;
    have_previous_ = true;
    return hex_dump_lines(row_offset_, row_.data(), row_.size());
}

json bytes_json(std::uint32_t n, const byte_range& r, std::string hex, const partition_choice* part) {
    json doc;
    doc["drive"] = n;
    doc["offset"] = r.offset;
    doc["length"] = r.length;
    doc["block_size"] = r.block_size;
    if (part) doc["partition"] = partition_json(*part);
    doc["hex"] = std::move(hex);
    return doc;
}

void bytes_printer::finish(std::uint32_t n, const byte_range& r, const partition_choice* part) {
    if (form_ == bytes_form::hex_dump && row_size_) out(hex_dump_lines(row_offset_, row_.data(), row_size_));
    if (form_ != bytes_form::json) return;
    print_json(bytes_json(n, r, std::move(collected_), part));
}

}  // namespace host
