// The conversions through MultiByteToWideChar and WideCharToMultiByte.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <climits>

#include "platform/unicode.h"

namespace host {

namespace {

// The converters count in int; the host's texts (names, paths, messages)
// are far shorter.
int clamped(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX / 4)); }

}  // namespace

std::u16string utf8_to_utf16(std::string_view text) {
    if (text.empty()) return {};
    const int n = clamped(text.size());
    const int need = MultiByteToWideChar(CP_UTF8, 0, text.data(), n, nullptr, 0);
    if (need <= 0) return {};
    std::u16string out(static_cast<std::size_t>(need), u'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), n, reinterpret_cast<LPWSTR>(out.data()), need);
    return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
    if (text.empty()) return {};
    const int n = clamped(text.size());
    const auto units = reinterpret_cast<LPCWSTR>(text.data());
    const int need = WideCharToMultiByte(CP_UTF8, 0, units, n, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return {};
    std::string out(static_cast<std::size_t>(need), '\0');
    WideCharToMultiByte(CP_UTF8, 0, units, n, out.data(), need, nullptr, nullptr);
    return out;
}

std::string valid_utf8(std::string_view text) { return utf16_to_utf8(utf8_to_utf16(text)); }

}  // namespace host
