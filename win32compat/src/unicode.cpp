// WideCharToMultiByte and MultiByteToWideChar for the UTF-8 code page, as
// kernel32 documents them: the layer's one converter between UTF-8 and
// UTF-16.
#include <windows.h>

#include <climits>
#include <cstddef>

namespace {

int fail(DWORD code) {
    SetLastError(code);
    return 0;
}

bool is_high_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool is_low_surrogate(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

std::size_t encode(char32_t c, unsigned char* out) {
    if (c < 0x80) {
        out[0] = static_cast<unsigned char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 | (c >> 6));
        out[1] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 | (c >> 12));
        out[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 | (c >> 18));
    out[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 | (c & 0x3F));
    return 4;
}

// The sequence at text[0..size): its code point and length, or false with
// the length of its maximal subpart (the longest start of a well-formed
// sequence, at least one byte), which becomes one U+FFFD. Well-formed
// sequences are those of the Unicode standard's table 3-7: no overlong
// forms, no surrogates, nothing above U+10FFFF.
bool decode(const unsigned char* text, std::size_t size, char32_t& c, std::size_t& length) {
    const unsigned char lead = text[0];
    length = 1;
    if (lead < 0x80) {
        c = lead;
        return true;
    }
    std::size_t need;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        c = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        c = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return false;
    }
    for (; length < need; ++length) {
        if (length >= size) return false;
        const unsigned char b = text[length];
        if (length == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return false;
        c = (c << 6) | (b & 0x3F);
    }
    return true;
}

}  // namespace

extern "C" {

// Converts cchWideChar units (-1: up to and including the terminating NUL)
// to UTF-8. With cbMultiByte 0 it only counts the bytes needed. A surrogate
// without its partner becomes U+FFFD, or fails the call with
// ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS. Only CP_UTF8 is
// offered, which allows no default character.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (CodePage != CP_UTF8) return fail(ERROR_INVALID_PARAMETER);
    if (!lpWideCharStr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (cbMultiByte > 0 && (!lpMultiByteStr || static_cast<const void*>(lpMultiByteStr) == lpWideCharStr)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags & ~WC_ERR_INVALID_CHARS) return fail(ERROR_INVALID_FLAGS);
    if (lpDefaultChar || lpUsedDefaultChar) return fail(ERROR_INVALID_PARAMETER);

    std::size_t units = 0;
    if (cchWideChar == -1) {
        while (lpWideCharStr[units]) ++units;
        ++units;
    } else {
        units = static_cast<std::size_t>(cchWideChar);
    }

    const bool strict = (dwFlags & WC_ERR_INVALID_CHARS) != 0;
    auto* out = reinterpret_cast<unsigned char*>(lpMultiByteStr);
    std::size_t written = 0;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = lpWideCharStr[i];
        if (is_high_surrogate(c) && i + 1 < units && is_low_surrogate(lpWideCharStr[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (lpWideCharStr[i + 1] - 0xDC00);
            ++i;
        } else if (is_high_surrogate(c) || is_low_surrogate(c)) {
            if (strict) return fail(ERROR_NO_UNICODE_TRANSLATION);
            c = 0xFFFD;
        }
        unsigned char bytes[4];
        std::size_t n = encode(c, bytes);
        if (written + n > static_cast<std::size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
        if (cbMultiByte > 0) {
            if (written + n > static_cast<std::size_t>(cbMultiByte)) return fail(ERROR_INSUFFICIENT_BUFFER);
            for (std::size_t k = 0; k < n; ++k) out[written + k] = bytes[k];
        }
        written += n;
    }
    return static_cast<int>(written);
}

// Converts cbMultiByte bytes (-1: up to and including the terminating NUL)
// of UTF-8 to UTF-16. With cchWideChar 0 it only counts the units needed.
// Each maximal subpart of an ill-formed sequence becomes one U+FFFD, or
// fails the call with ERROR_NO_UNICODE_TRANSLATION under
// MB_ERR_INVALID_CHARS.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    if (CodePage != CP_UTF8) return fail(ERROR_INVALID_PARAMETER);
    if (!lpMultiByteStr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (cchWideChar > 0 && (!lpWideCharStr || static_cast<const void*>(lpWideCharStr) == lpMultiByteStr)) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (dwFlags & ~MB_ERR_INVALID_CHARS) return fail(ERROR_INVALID_FLAGS);

    const auto* in = reinterpret_cast<const unsigned char*>(lpMultiByteStr);
    std::size_t size = 0;
    if (cbMultiByte == -1) {
        while (in[size]) ++size;
        ++size;
    } else {
        size = static_cast<std::size_t>(cbMultiByte);
    }

    const bool strict = (dwFlags & MB_ERR_INVALID_CHARS) != 0;
    std::size_t written = 0;
    for (std::size_t i = 0; i < size;) {
        char32_t c;
        std::size_t length;
        if (!decode(in + i, size - i, c, length)) {
            if (strict) return fail(ERROR_NO_UNICODE_TRANSLATION);
            c = 0xFFFD;
        }
        i += length;
        WCHAR units[2];
        std::size_t n = 1;
        if (c >= 0x10000) {
            units[0] = static_cast<WCHAR>(0xD800 + ((c - 0x10000) >> 10));
            units[1] = static_cast<WCHAR>(0xDC00 + ((c - 0x10000) & 0x3FF));
            n = 2;
        } else {
            units[0] = static_cast<WCHAR>(c);
        }
        if (written + n > static_cast<std::size_t>(INT_MAX)) return fail(ERROR_INVALID_PARAMETER);
        if (cchWideChar > 0) {
            if (written + n > static_cast<std::size_t>(cchWideChar)) return fail(ERROR_INSUFFICIENT_BUFFER);
            for (std::size_t k = 0; k < n; ++k) lpWideCharStr[written + k] = units[k];
        }
        written += n;
    }
    return static_cast<int>(written);
}

}  // extern "C"
