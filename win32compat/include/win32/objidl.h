// The COM object interfaces this layer offers: ISequentialStream and the
// Global Interface Table, as Windows' objidl.h documents them.
#pragma once

#include <unknwn.h>
#include <wtypes.h>

// Methods after IUnknown's: Read (3), Write (4).
struct ISequentialStream : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Read(void* pv, ULONG cb, ULONG* pcbRead) = 0;
    virtual HRESULT STDMETHODCALLTYPE Write(const void* pv, ULONG cb, ULONG* pcbWritten) = 0;
};

// Methods after IUnknown's: RegisterInterfaceInGlobal (3),
// RevokeInterfaceFromGlobal (4), GetInterfaceFromGlobal (5).
struct IGlobalInterfaceTable : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* pUnk, REFIID riid, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD dwCookie, REFIID riid, void** ppv) = 0;
};

typedef IGlobalInterfaceTable* LPGLOBALINTERFACETABLE;

// {0C733A30-2A1C-11CE-ADE5-00AA0044773D}
EXTERN_C WIN32COMPAT_API const IID IID_ISequentialStream;
// {00000146-0000-0000-C000-000000000046}
EXTERN_C WIN32COMPAT_API const IID IID_IGlobalInterfaceTable;
// {00000323-0000-0000-C000-000000000046}
EXTERN_C WIN32COMPAT_API const CLSID CLSID_StdGlobalInterfaceTable;
