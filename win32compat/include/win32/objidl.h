// The COM object interfaces this layer offers: ISequentialStream, IMarshal
// and the Global Interface Table, as Windows' objidl.h documents them.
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

// Marshalling destinations (MSHCTX) and kinds (MSHLFLAGS).
enum tagMSHCTX { MSHCTX_LOCAL = 0, MSHCTX_NOSHAREDMEM = 1, MSHCTX_DIFFERENTMACHINE = 2, MSHCTX_INPROC = 3 };
enum tagMSHLFLAGS { MSHLFLAGS_NORMAL = 0, MSHLFLAGS_TABLESTRONG = 1, MSHLFLAGS_TABLEWEAK = 2, MSHLFLAGS_NOPING = 4 };

// The stream that marshalled interfaces are written to. This layer
// declares it only by name: nothing here marshals into a stream.
struct IStream;

// An object that marshals itself. Methods after IUnknown's:
// GetUnmarshalClass (3), GetMarshalSizeMax (4), MarshalInterface (5),
// UnmarshalInterface (6), ReleaseMarshalData (7), DisconnectObject (8).
struct IMarshal : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID riid, void* pv, DWORD dwDestContext,
                                                        void* pvDestContext, DWORD mshlflags, CLSID* pCid) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID riid, void* pv, DWORD dwDestContext,
                                                        void* pvDestContext, DWORD mshlflags, DWORD* pSize) = 0;
    virtual HRESULT STDMETHODCALLTYPE MarshalInterface(IStream* pStm, REFIID riid, void* pv, DWORD dwDestContext,
                                                       void* pvDestContext, DWORD mshlflags) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* pStm, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream* pStm) = 0;
    virtual HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD dwReserved) = 0;
};

typedef IMarshal* LPMARSHAL;

// {0C733A30-2A1C-11CE-ADE5-00AA0044773D}
EXTERN_C WIN32COMPAT_API const IID IID_ISequentialStream;
// {00000146-0000-0000-C000-000000000046}
EXTERN_C WIN32COMPAT_API const IID IID_IGlobalInterfaceTable;
// {00000323-0000-0000-C000-000000000046}
EXTERN_C WIN32COMPAT_API const CLSID CLSID_StdGlobalInterfaceTable;
// {00000003-0000-0000-C000-000000000046}
EXTERN_C WIN32COMPAT_API const IID IID_IMarshal;
// The class that unmarshals what the free-threaded marshaler marshals in
// process: {0000033A-0000-0000-C000-000000000046}
EXTERN_C WIN32COMPAT_API const CLSID CLSID_InProcFreeMarshaler;
