// The arguments of the latest CreateFileA/CreateFileW calls (the last 256),
// for tests that check how a device is opened. Recorded by the testing
// variant of the layer only.
#pragma once

#include <string>
#include <vector>

#include <windows.h>

namespace win32compat {

struct open_call {
    std::string path;  // UTF-8
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
    DWORD flags = 0;
};
WIN32COMPAT_API std::vector<open_call> open_calls();
WIN32COMPAT_API void clear_open_calls();

}  // namespace win32compat
