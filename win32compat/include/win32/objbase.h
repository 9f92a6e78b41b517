// COM start-up and object creation, as Windows' objbase.h documents them.
//
// In-process only: CoCreateInstance knows the standard Global Interface
// Table and no other class, and interface pointers are handed out as they
// are, without marshalling between apartments. The table still holds only
// what Windows could marshal: an object that gives IMarshal (such as one
// that aggregates the free-threaded marshaler), or one registered under an
// interface whose proxy Windows itself ships (IUnknown, ISequentialStream).
#pragma once

#include <windows.h>
#include <guiddef.h>
#include <objidl.h>
#include <unknwn.h>
#include <winerror.h>
#include <wtypes.h>

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

extern "C" {

// Counted per thread: S_OK for the first call on a thread, S_FALSE for each
// further call with the same concurrency model (each needs its
// CoUninitialize), RPC_E_CHANGED_MODE for a different model (not counted).
WIN32COMPAT_API HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WIN32COMPAT_API HRESULT STDAPICALLTYPE CoInitialize(LPVOID pvReserved);
WIN32COMPAT_API void STDAPICALLTYPE CoUninitialize(void);

// Only CLSID_StdGlobalInterfaceTable with CLSCTX_INPROC_SERVER, asked for
// IID_IUnknown or IID_IGlobalInterfaceTable; CO_E_NOTINITIALIZED on a
// thread without COM.
WIN32COMPAT_API HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                                        REFIID riid, LPVOID* ppv);

// The free-threaded marshaler, aggregated by punkOuter (or its own
// controlling object when punkOuter is null): *ppunkMarshal is its inner
// IUnknown, which answers IID_IMarshal with an interface whose IUnknown
// methods go to punkOuter. E_INVALIDARG without ppunkMarshal.
WIN32COMPAT_API HRESULT STDAPICALLTYPE CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal);

}  // extern "C"
