// utf16_to_utf8 on arbitrary UTF-16 text and limits. The first two input
// bytes give the limit (0 to 1023), the rest are the UTF-16 units (little-
// endian), to which the terminating 0 is added.
//
// The destination is a heap block of exactly `limit` bytes, so any write
// past the limit is a sanitizer report; the source ends at its terminating
// unit, so reading past it is one too. Each result is checked against the
// source decoded independently: an error only where the source holds an
// unpaired surrogate that was reached; otherwise valid UTF-8 spelling the
// source's first characters, stopped only by the limit, by a character that
// no longer fits, or by the end (and then followed by one NUL).
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "win32/setupapi_wrap.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "utf16_fuzz: %s\n", what);
    std::abort();
}

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) fail(#cond);   \
    } while (0)

constexpr std::uint32_t end_of_text = 0xFFFFFFFF;
constexpr std::uint32_t unpaired = 0xFFFFFFFE;
constexpr unsigned char untouched = 0xFF;  // never a byte of UTF-8

// The source as characters, ending with end_of_text or unpaired.
std::vector<std::uint32_t> characters(const std::vector<WCHAR>& units) {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0;; ++i) {
        const std::uint32_t u = units[i];
        if (u == 0) {
            out.push_back(end_of_text);
            return out;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
            out.push_back(unpaired);
            return out;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            const std::uint32_t low = units[i + 1];
            if (low < 0xDC00 || low > 0xDFFF) {
                out.push_back(unpaired);
                return out;
            }
            out.push_back(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            ++i;
            continue;
        }
        out.push_back(u);
    }
}

std::size_t utf8_length(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Decodes well-formed UTF-8 (shortest forms, no surrogates, at most
// 10FFFFh); false for anything else.
bool decode_utf8(const unsigned char* p, std::size_t n, std::vector<std::uint32_t>& out) {
    for (std::size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        std::size_t length;
        std::uint32_t c;
        if (b < 0x80) {
            length = 1;
            c = b;
        } else if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            c = b & 0x07;
        } else {
            return false;
        }
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        if (utf8_length(c) != length || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        out.push_back(c);
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = (data[0] | (data[1] << 8)) % 1024;
    std::vector<WCHAR> units;
    for (std::size_t i = 2; i + 1 < size; i += 2) units.push_back(static_cast<WCHAR>(data[i] | (data[i + 1] << 8)));
    units.push_back(0);
    const std::vector<std::uint32_t> source = characters(units);

    // Exactly limit bytes; a block of 0 bytes when the limit is 0.
    std::unique_ptr<unsigned char[]> destination(new unsigned char[limit]);
    for (std::size_t i = 0; i < limit; ++i) destination[i] = untouched;

    const std::size_t r = comp::utf16_to_utf8(reinterpret_cast<char*>(destination.get()), units.data(), limit);

    // How far the source's characters fit, one after the other.
    std::size_t fitted = 0, bytes = 0;
    while (source[fitted] != end_of_text && source[fitted] != unpaired && bytes < limit &&
           utf8_length(source[fitted]) <= limit - bytes) {
        bytes += utf8_length(source[fitted]);
        ++fitted;
    }
    const std::uint32_t stop = source[fitted];

    if (r == comp::utf8_error) {
        // Only an unpaired surrogate that was read, before the limit.
        CHECK(stop == unpaired && bytes < limit);
        return 0;
    }
    CHECK(r <= limit);
    CHECK(r == bytes);
    CHECK(!(stop == unpaired && bytes < limit));

    std::vector<std::uint32_t> decoded;
    CHECK(decode_utf8(destination.get(), r, decoded));
    CHECK(decoded.size() == fitted);
    for (std::size_t i = 0; i < fitted; ++i) CHECK(decoded[i] == source[i]);

    // One NUL after the text when the end was reached below the limit;
    // nothing else written.
    const bool terminated = stop == end_of_text && r < limit;
    for (std::size_t i = r; i < limit; ++i) {
        if (i == r && terminated)
            CHECK(destination[i] == 0);
        else
            CHECK(destination[i] == untouched);
    }
    return 0;
}
