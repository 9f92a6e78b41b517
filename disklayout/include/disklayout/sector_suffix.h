// The "@SECTORSIZE" that may end a disk's path or URI (gpt4k.img@4096): the
// text after the last '@', when that text is one or more decimal digits.
// Finding and splitting it is shared; what a caller accepts (powers of two
// only, or any number left for the device to refuse) is the caller's policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace disklayout {

struct sector_suffix {
    std::size_t at = 0;                   // the '@': the path or URI is text.substr(0, at)
    std::string_view digits;              // the digits after it, as written (leading zeros kept)
    std::optional<std::uint32_t> number;  // their value; empty when there are more than max_digits
};

// The most digits find_sector_suffix reads as a number: every such number
// fits std::uint32_t.
inline constexpr std::size_t max_sector_suffix_digits = 9;

// The suffix of text, or nothing when text does not end in '@' and at least
// one digit. max_digits (at most max_sector_suffix_digits) is the longest
// digit string read as a number; a longer one is reported out of range.
std::optional<sector_suffix> find_sector_suffix(std::string_view text, std::size_t max_digits);

}  // namespace disklayout
