// A disk service as a host would write one: IRemoteDisk over disks held in
// memory, streams that free themselves at their last Release, and every
// reference counted so that a test sees what the plug-in leaves behind.
// (remote_disk_double.h has the one whose every answer can be scripted.)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kalo/remote_disk.h"
#include "marshaler.h"

namespace kalo_test {

// A stream over a copy of some bytes; ++live at creation, --live when it
// frees itself.
class byte_stream final : public ISequentialStream {
public:
    byte_stream(std::vector<BYTE> bytes, long& live);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Read(void* out, ULONG count, ULONG* read) override;
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG*) override { return E_NOTIMPL; }

private:
    ~byte_stream() = default;

    std::vector<BYTE> bytes_;
    std::size_t position_ = 0;
    ULONG references_ = 1;
    long& live_;
};

class disk_service final : public IRemoteDisk {
public:
    struct disk {
        std::u16string name;
        std::vector<BYTE> contents;
        DWORD sector_size = 512;
        std::vector<BYTE> layout = {}, layout_ex = {};  // the byte images the layout requests answer
    };
    // Describe, ReadAt and the layouts fail (E_FAIL) for an index not here,
    // and ReadAt for a range that does not lie inside the disk.
    std::map<DWORD, disk> disks;

    disk_service() : marshaler_(this) {}
    disk_service(const disk_service&) = delete;
    disk_service& operator=(const disk_service&) = delete;

    ULONG references = 1;  // the creator's
    long live_streams = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE Describe(DWORD index, BSTR* name, ULONGLONG* size, DWORD* sector_size) override;
    HRESULT STDMETHODCALLTYPE ReadAt(DWORD index, ULONGLONG offset, DWORD count, ISequentialStream** stream) override;
    // The layout's bytes, cut to the capacity.
    HRESULT STDMETHODCALLTYPE GetLayout(DWORD index, DWORD capacity, ISequentialStream** stream) override;
    HRESULT STDMETHODCALLTYPE GetLayoutEx(DWORD index, DWORD capacity, ISequentialStream** stream) override;

private:
    aggregated_marshaler marshaler_;

private:
    HRESULT layout_stream(DWORD index, DWORD capacity, bool ex, ISequentialStream** stream);
};

// COM on the calling thread for the life of the object; throws
// std::runtime_error when CoInitializeEx fails.
class com_thread {
public:
    explicit com_thread(DWORD model = COINIT_MULTITHREADED);
    ~com_thread();
    com_thread(const com_thread&) = delete;
    com_thread& operator=(const com_thread&) = delete;
};

// An interface registered in the Global Interface Table for the life of the
// object; throws std::runtime_error when the table or the registration
// fails.
class global_registration {
public:
    global_registration(IUnknown* object, REFIID iid);
    ~global_registration();
    global_registration(const global_registration&) = delete;
    global_registration& operator=(const global_registration&) = delete;

    DWORD cookie() const { return cookie_; }

private:
    IGlobalInterfaceTable* table_ = nullptr;
    DWORD cookie_ = 0;
};

}  // namespace kalo_test
