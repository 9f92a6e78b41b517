// IRemoteDisk: the disk service that a host publishes in the COM Global
// Interface Table for drives reached remotely. The plug-in calls it; a host
// implements it. It builds against the platform's own COM headers.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

// {3502ADF5-8189-4F40-B8DF-C069ABD5D114}
inline const IID IID_IRemoteDisk = {0x3502ADF5, 0x8189, 0x4F40, {0xB8, 0xDF, 0xC0, 0x69, 0xAB, 0xD5, 0xD1, 0x14}};

// Methods after IUnknown's, in table order. Every method answers an HRESULT;
// its outputs are meaningful only when it succeeds. The disk index is the
// number under which the host knows the disk.
struct IRemoteDisk : public IUnknown {
    // 3: the disk's name (the caller frees it with SysFreeString; null
    // stands for the empty name), its size in bytes and its sector size.
    virtual HRESULT STDMETHODCALLTYPE Describe(DWORD diskIndex, BSTR* name, ULONGLONG* sizeInBytes,
                                               DWORD* sectorSize) = 0;
    // 4: a stream yielding the disk's bytes from byteOffset on, byteCount
    // of them. The caller releases the stream.
    virtual HRESULT STDMETHODCALLTYPE ReadAt(DWORD diskIndex, ULONGLONG byteOffset, DWORD byteCount,
                                             ISequentialStream** stream) = 0;
    // 5: a stream yielding at most capacity bytes of the partition table in
    // the layout of DRIVE_LAYOUT_INFORMATION.
    virtual HRESULT STDMETHODCALLTYPE GetLayout(DWORD diskIndex, DWORD capacity, ISequentialStream** stream) = 0;
    // 6: the same in the layout of DRIVE_LAYOUT_INFORMATION_EX.
    virtual HRESULT STDMETHODCALLTYPE GetLayoutEx(DWORD diskIndex, DWORD capacity, ISequentialStream** stream) = 0;
};
