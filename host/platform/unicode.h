// Text between UTF-8, the host's encoding, and UTF-16, the system's on
// Windows, through the platform's converter (kernel32's, or the layer's on
// other systems), so that the host, the plug-in and the layer agree on
// every ill-formed text.
#pragma once

#include <string>
#include <string_view>

namespace host {

// UTF-8 to UTF-16; each maximal subpart of an ill-formed sequence becomes
// U+FFFD, as MultiByteToWideChar does without MB_ERR_INVALID_CHARS.
std::u16string utf8_to_utf16(std::string_view text);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view text);
// The text as well-formed UTF-8: ill-formed sequences replaced as
// utf8_to_utf16 replaces them. Every text of a JSON document passes here.
std::string valid_utf8(std::string_view text);

}  // namespace host
