// The state of a rescue: which bytes of a drive were copied, which failed
// and how far each failed part was examined, kept in the mapfile format of
// GNU ddrescue so that its tools (ddrescuelog, ddrescueview) read it.
//
// As GNU ddrescue's manual describes the format: '#' at the start of a line
// or after whitespace starts a comment; the first other line is the status
// line "current_pos current_status current_pass"; every further line is a
// block "pos size status". Numbers are integers as C++ writes them (0x hex,
// leading 0 octal, else decimal); current_pass is decimal. The blocks are
// contiguous and do not overlap. Block statuses:
//   '?' non-tried   '*' failed, non-trimmed   '/' failed, non-scraped
//   '-' bad sector(s)   '+' finished
// Status line characters: '?' copying, '*' trimming, '/' scraping,
// '-' retrying, 'F' filling, 'G' generating, '+' finished.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

enum class block_status : char {
    non_tried = '?',
    non_trimmed = '*',
    non_scraped = '/',
    bad = '-',
    finished = '+',
};

struct map_block {
    std::uint64_t pos = 0;
    std::uint64_t size = 0;
    block_status status = block_status::non_tried;
    std::uint64_t end() const { return pos + size; }
    bool operator==(const map_block&) const = default;
};

// The bytes [start, end) of a drive, each with a status; adjacent blocks of
// one status are always merged.
class rescue_map {
public:
    rescue_map(std::uint64_t start, std::uint64_t size, block_status status = block_status::non_tried);

    std::uint64_t start() const { return start_; }
    std::uint64_t end() const { return end_; }
    std::uint64_t size() const { return end_ - start_; }

    // Gives [pos, pos + size) the status; the part outside the map is
    // ignored.
    void set(std::uint64_t pos, std::uint64_t size, block_status status);
    // The status of the byte at pos (start <= pos < end).
    block_status at(std::uint64_t pos) const;

    // The first block of that status that ends after `from`, cut to begin
    // at `from` at the earliest.
    std::optional<map_block> next(block_status status, std::uint64_t from) const;
    // The last block of that status that begins before `before`, cut to end
    // at `before` at the latest.
    std::optional<map_block> previous(block_status status, std::uint64_t before) const;

    std::vector<map_block> blocks() const;
    std::size_t block_count() const { return bounds_.size(); }
    // Bytes of that status, and the number of blocks of it.
    std::uint64_t bytes(block_status status) const;
    std::size_t areas(block_status status) const;
    bool finished() const { return bytes(block_status::finished) == size(); }

    // The status line: where the rescue is, in which phase and pass.
    std::uint64_t current_pos = 0;
    char current_status = '?';
    unsigned current_pass = 1;

private:
    std::uint64_t start_, end_;
    // Each block by its first byte; a block ends where the next begins.
    std::map<std::uint64_t, block_status> bounds_;
};

// Reads a mapfile. On a text that is no mapfile (no status line, a bad
// number or status, blocks that overlap, leave gaps or are empty) returns
// nothing and says why, with the line number, in error.
std::optional<rescue_map> parse_mapfile(std::string_view text, std::string& error);

// The mapfile text: the comment lines given (each without its '#'), the
// status line and the blocks, in hex.
std::string format_mapfile(const rescue_map& map, const std::vector<std::string>& comments);

// The meaning of a status line character, in English (for the mapfile's
// comments; tr() translates it): "copying non-tried blocks" ...
std::string_view phase_name(char current_status);

}  // namespace host
