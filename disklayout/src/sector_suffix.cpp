#include "disklayout/sector_suffix.h"

#include <algorithm>

namespace disklayout {

std::optional<sector_suffix> find_sector_suffix(std::string_view text, std::size_t max_digits) {
    const std::size_t at = text.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view digits = text.substr(at + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    sector_suffix suffix;
    suffix.at = at;
    suffix.digits = digits;
    if (digits.size() <= std::min(max_digits, max_sector_suffix_digits)) {
        std::uint32_t number = 0;
        for (char c : digits) number = number * 10 + static_cast<std::uint32_t>(c - '0');
        suffix.number = number;
    }
    return suffix;
}

}  // namespace disklayout
