// The exports of setupapi.dll that GetProcAddress can hand out.
#pragma once

#include <windows.h>

namespace win32compat {

// The export of that name (names are case-sensitive, as in a DLL's export
// table), or null when there is none or a test hides it.
FARPROC setupapi_export(const char* name);

}  // namespace win32compat
