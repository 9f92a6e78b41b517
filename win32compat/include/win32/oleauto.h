// BSTR allocation, as Windows' oleauto.h documents it.
#pragma once

#include <windows.h>
#include <wtypes.h>

extern "C" {

// A copy of a NUL-terminated text; null for a null text or when memory runs
// out.
WIN32COMPAT_API BSTR WINAPI SysAllocString(const OLECHAR* psz);
// A BSTR of ui units, copied from strIn when it is not null (embedded NULs
// included), filled with zero units otherwise.
WIN32COMPAT_API BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Length in units and in bytes, from the prefix; 0 for a null BSTR.
WIN32COMPAT_API UINT WINAPI SysStringLen(BSTR pbstr);
WIN32COMPAT_API UINT WINAPI SysStringByteLen(BSTR bstr);
// Frees a BSTR of this allocator; a null BSTR is ignored.
WIN32COMPAT_API void WINAPI SysFreeString(BSTR bstrString);

}  // extern "C"
