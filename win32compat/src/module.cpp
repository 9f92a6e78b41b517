// GetModuleHandleA and GetProcAddress for the modules the plug-in asks for.
// setupapi.dll is the one library whose exports are modelled; a null name
// gives the main module, which exports nothing here.
#include <windows.h>

#include <cstdint>
#include <cstring>

#include "setupapi_exports.h"

namespace {

// Module handles are addresses of these, so they are distinct, non-null and
// never equal to a file handle.
constinit char setupapi_module = 0;
constinit char main_module = 0;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(const char* a, const char* b) {
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b)) return false;
    return *a == *b;
}

// Module names compare without regard to case, and a name without an
// extension means the ".dll" of that name.
bool names_setupapi(const char* name) {
    return equals_ignoring_case(name, "setupapi.dll") || equals_ignoring_case(name, "setupapi");
}

}  // namespace

extern "C" {

HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
    if (!name) return &main_module;
    if (names_setupapi(name)) return &setupapi_module;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    if (module != &setupapi_module && module != &main_module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A value below 0x10000 is an ordinal, and no ordinals are modelled.
    FARPROC address = nullptr;
    if (module == &setupapi_module && reinterpret_cast<std::uintptr_t>(name) > 0xFFFF)
        address = win32compat::setupapi_export(name);
    if (!address) SetLastError(ERROR_PROC_NOT_FOUND);
    return address;
}

}  // extern "C"
