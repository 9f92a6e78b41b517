// IUnknown, the root of every COM interface, as Windows' unknwn.h documents
// it, and the method-declaration macros of COM headers.
#pragma once

#include <windows.h>
#include <guiddef.h>
#include <winerror.h>

// x64 has one calling convention, so the COM conventions are empty here.
#ifndef STDMETHODCALLTYPE
#define STDMETHODCALLTYPE
#endif
#ifndef STDAPICALLTYPE
#define STDAPICALLTYPE
#endif
#ifndef EXTERN_C
#define EXTERN_C extern "C"
#endif
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define PURE = 0

// Methods in table order: QueryInterface (0), AddRef (1), Release (2).
struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef(void) = 0;
    virtual ULONG STDMETHODCALLTYPE Release(void) = 0;
};

typedef IUnknown* LPUNKNOWN;

// {00000000-0000-0000-C000-000000000046}
EXTERN_C WIN32COMPAT_API const IID IID_IUnknown;
