// Small text helpers of the host: sizes for people, numbers from the command
// line, hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// "8.0 MiB", "512 B", "1.5 TiB" (binary units).
std::string human_size(std::uint64_t bytes);

// "12.50%": part of whole with two decimals; a share that is not nothing
// or not all never shows as 0.00% or 100.00% ("<0.01%", ">99.99%").
std::string percent_text(std::uint64_t part, std::uint64_t whole);

// A byte count or number: decimal or 0x hex, optionally followed by a unit
// K, M, G, T (powers of 1024, also written KiB, MiB ...), or kB, MB, GB, TB
// (powers of 1000). Nothing when the text is not such a number or overflows.
std::optional<std::uint64_t> parse_size(std::string_view text);

// "0x" and 8 upper-case hex digits.
std::string hex32(std::uint32_t value);
// "0x" and 16 upper-case hex digits.
std::string hex64(std::uint64_t value);
// Lower-case hex of the bytes, two digits each, no separators.
std::string hex_bytes(const std::uint8_t* data, std::size_t size);

// Lines like hexdump -C: offset, 16 bytes, their printable characters.
// offset is the disk offset of data[0].
std::string hex_dump_lines(std::uint64_t offset, const std::uint8_t* data, std::size_t size);

// Rows of cells as text lines: every column as wide as its widest cell
// (counted in characters), two blanks between columns, the last column
// unpadded, each line starting with indent.
std::string format_table(const std::vector<std::vector<std::string>>& rows, const std::string& indent);
// The same lines without their line ends, one per row.
std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows, const std::string& indent);

// A path named by UTF-8 text, and back: on Windows std::filesystem::path
// would take a narrow string in the ANSI code page, which cannot name every
// file. A path passes through these wherever the system opens it.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A text from a disk, a server or the user, made safe for a terminal and for
// one line of a table: valid_utf8 (platform/unicode.h), then every control character (C0, DEL,
// C1) written as an escape: "\n", "\r", "\t", "\x1b", "\u009b". Nothing
// else changes.
std::string printable(std::string_view text);

}  // namespace host
