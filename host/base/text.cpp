#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <locale>

#include "platform/unicode.h"

namespace host {

std::string percent_text(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) return "0.00%";
    if (part && part * 10000.0 < static_cast<double>(whole) * 0.5) return "<0.01%";
    if (part < whole && static_cast<double>(whole - part) * 10000.0 < static_cast<double>(whole) * 0.5)
        return ">99.99%";
    char text[16];
    std::snprintf(text, sizeof text, "%.2f%%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return text;
}

std::string human_size(std::uint64_t bytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes);
    int unit = 0;
    while (value >= 1024.0 && unit < 6) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10.0 ? "%.2f %s" : (value < 100.0 ? "%.1f %s" : "%.0f %s"), value,
                  units[unit]);
    // The decimal point the user's locale writes: snprintf follows the C
    // library's locale, which only a named C++ locale sets (not the one
    // made from the user's number format on Windows).
    std::string shown = text;
    const char point = std::use_facet<std::numpunct<char>>(std::locale()).decimal_point();
    if (point != '.')
        if (auto at = shown.find('.'); at != std::string::npos) shown[at] = point;
    return shown;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
    std::size_t i = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (; i < text.size(); ++i) {
        int d;
        char c = text[i];
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        else
            break;
        if (value > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    std::string unit(text.substr(i));
    std::uint64_t factor = 1;
    if (!unit.empty()) {
        static const struct {
            const char* name;
            std::uint64_t factor;
        } units[] = {
            {"B", 1},
            {"K", 1ull << 10}, {"KiB", 1ull << 10}, {"kB", 1000ull}, {"KB", 1000ull},
            {"M", 1ull << 20}, {"MiB", 1ull << 20}, {"MB", 1000000ull},
            {"G", 1ull << 30}, {"GiB", 1ull << 30}, {"GB", 1000000000ull},
            {"T", 1ull << 40}, {"TiB", 1ull << 40}, {"TB", 1000000000000ull},
        };
        bool found = false;
        for (const auto& u : units) {
            if (unit == u.name) {
                factor = u.factor;
                found = true;
                break;
            }
        }
        if (!found || base == 16) return std::nullopt;
    }
    if (value > max / factor) return std::nullopt;
    return value * factor;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string hex64(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(value));
    return text;
}

std::string hex_bytes(const std::uint8_t* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::string hex_dump_lines(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
    std::string out;
    out.reserve((size / 16 + 1) * 80);
    char line[96];
    for (std::size_t row = 0; row < size; row += 16) {
        int n = std::snprintf(line, sizeof line, "%08llx ", static_cast<unsigned long long>(offset + row));
        out.append(line, static_cast<std::size_t>(n));
        for (std::size_t i = 0; i < 16; ++i) {
            if (i == 8) out += ' ';
            if (row + i < size) {
                n = std::snprintf(line, sizeof line, " %02x", data[row + i]);
                out.append(line, static_cast<std::size_t>(n));
            } else {
                out += "   ";
            }
        }
        out += "  |";
        for (std::size_t i = 0; i < 16 && row + i < size; ++i) {
            unsigned char c = data[row + i];
            out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        out += "|\n";
    }
    return out;
}

namespace {

std::size_t characters(const std::string& text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

}  // namespace

std::vector<std::string> table_lines(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        if (widths.size() < row.size()) widths.resize(row.size(), 0);
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], characters(row[i]));
    }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - characters(row[i]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string format_table(const std::vector<std::vector<std::string>>& rows, const std::string& indent) {
    std::string out;
    for (const auto& line : table_lines(rows, indent)) out += line + "\n";
    return out;
}

std::string printable(std::string_view text) {
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    char escape[8];
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // U+0080..U+009F: C1 controls such as CSI (U+009B).
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(valid[i + 1]));
            out += escape;
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace host
