#include "unicode_util.h"

namespace win32compat {

namespace {

std::string convert(const WCHAR* p, std::size_t n) {
    if (n == 0) return {};
    int need = WideCharToMultiByte(CP_UTF8, 0, p, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(need > 0 ? need : 0), '\0');
    if (need > 0) WideCharToMultiByte(CP_UTF8, 0, p, static_cast<int>(n), out.data(), need, nullptr, nullptr);
    return out;
}

}  // namespace

std::string utf16_to_utf8_lossy(const WCHAR* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    return convert(text, n);
}

std::string utf16_to_utf8_lossy(const std::u16string& text) { return convert(text.data(), text.size()); }

std::u16string utf8_to_utf16(const std::string& text) {
    if (text.empty()) return {};
    int need = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::u16string out(static_cast<std::size_t>(need > 0 ? need : 0), u'\0');
    if (need > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), need);
    return out;
}

}  // namespace win32compat
