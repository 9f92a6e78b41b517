// The bytes kalo read shows: hex lines like hexdump -C, the bytes
// themselves (--raw), or one JSON document with their hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/output.h"
#include "drives/drive_reader.h"

namespace host {

enum class bytes_form { hex_dump, raw, json };

// The document of kalo read --json: drive n's range r and its bytes in hex.
json bytes_json(std::uint32_t n, const byte_range& r, std::string hex);

class bytes_printer {
public:
    explicit bytes_printer(bytes_form form) : form_(form) {}

    // The next bytes of the range, from disk offset `offset` on.
    void add(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
    // Ends the output: the JSON document of drive n's range r.
    void finish(std::uint32_t n, const byte_range& r);

private:
    bytes_form form_;
    std::string collected_;  // hex for the JSON document
};

}  // namespace host
