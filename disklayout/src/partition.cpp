// The members of the layout's value types: GUID text, and an entry's kind
// and name.
#include <algorithm>

#include "disklayout/layout.h"
#include "mbr.h"

namespace disklayout {

bool guid::is_zero() const {
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

std::string guid::to_string() const {
    static const char digits[] = "0123456789ABCDEF";
    // Data1..Data3 are little-endian and print most significant byte first.
    static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    std::string s;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        const std::uint8_t b = bytes[static_cast<std::size_t>(order[i])];
        s += digits[b >> 4];
        s += digits[b & 0xF];
    }
    return s;
}

bool partition::is_container() const { return detail::is_container_type(mbr_type); }

bool partition::is_unused() const { return mbr_type == 0; }

std::string partition::name_utf8() const {
    std::string s;
    auto put = [&s](std::uint32_t cp) {
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xF0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    for (std::size_t i = 0; i < name.size() && name[i] != 0; ++i) {
        const std::uint32_t u = name[i];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            put(0x10000 + ((u - 0xD800) << 10) + (static_cast<std::uint32_t>(name[i + 1]) - 0xDC00));
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            put(0xFFFD);  // unpaired surrogate
        } else {
            put(u);
        }
    }
    return s;
}

}  // namespace disklayout
