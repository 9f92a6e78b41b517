// The bytes kalo read shows: hex lines like hexdump -C, the bytes
// themselves (--raw), or one JSON document with their hex. As in hexdump
// -C, a run of lines equal to the line before them is one line "*"; the
// lines run on across the pieces the bytes come in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/output.h"
#include "drives/drive_reader.h"
#include "drives/partition_names.h"

namespace host {

enum class bytes_form { hex_dump, raw, json };

// The document of kalo read --json: drive n's range r (of partition part,
// when one was chosen) and its bytes in hex.
json bytes_json(std::uint32_t n, const byte_range& r, std::string hex, const partition_choice* part = nullptr);

class bytes_printer {
public:
    explicit bytes_printer(bytes_form form) : form_(form) {}

    // The next bytes of the range, from disk offset `offset` on.
    void add(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    // Ends the output: the last, partial hex line, or the JSON document of
    // drive n's range r, which lies in the partition part (or null).
    void finish(std::uint32_t n, const byte_range& r, const partition_choice* part);

private:
    void add_hex(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    std::string full_row();

    bytes_form form_;
    // The hex line being gathered, and the last whole one.
    std::array<std::uint8_t, 16> row_{};
    std::size_t row_size_ = 0;
    std::uint64_t row_offset_ = 0;
    std::array<std::uint8_t, 16> previous_{};
    bool have_previous_ = false;
    bool squeezing_ = false;
    std::string collected_;  // hex for the JSON document
};

}  // namespace host
