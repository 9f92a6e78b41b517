// UTF-16 helpers the layer needs for its own paths and names.
#pragma once

#include <string>

#include <windows.h>

namespace win32compat {

// Converts a NUL-terminated or sized UTF-16 text to UTF-8; unpaired
// surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(const WCHAR* text);
std::string utf16_to_utf8_lossy(const std::u16string& text);
// UTF-8 to UTF-16; each maximal subpart of an ill-formed sequence becomes
// U+FFFD. Both go through the layer's WideCharToMultiByte and
// MultiByteToWideChar.
std::u16string utf8_to_utf16(const std::string& text);

}  // namespace win32compat
