#include "disk_service.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace kalo_test {

byte_stream::byte_stream(std::vector<BYTE> bytes, long& live) : bytes_(std::move(bytes)), live_(live) { ++live_; }

HRESULT STDMETHODCALLTYPE byte_stream::QueryInterface(REFIID riid, void** object) {
    if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
        *object = static_cast<ISequentialStream*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE byte_stream::AddRef() { return ++references_; }

ULONG STDMETHODCALLTYPE byte_stream::Release() {
    const ULONG left = --references_;
    if (left == 0) {
        --live_;
        delete this;
    }
    return left;
}

HRESULT STDMETHODCALLTYPE byte_stream::Read(void* out, ULONG count, ULONG* read) {
    const std::size_t n = std::min<std::size_t>(count, bytes_.size() - position_);
    if (n) std::memcpy(out, bytes_.data() + position_, n);
    position_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE disk_service::QueryInterface(REFIID riid, void** object) {
    if (riid == IID_IUnknown || riid == IID_IRemoteDisk) {
        *object = static_cast<IRemoteDisk*>(this);
        AddRef();
        return S_OK;
    }
    if (marshaler_.query(riid, object)) return S_OK;
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE disk_service::Describe(DWORD index, BSTR* name, ULONGLONG* size, DWORD* sector_size) {
    const auto found = disks.find(index);
    if (found == disks.end()) return E_FAIL;
    *name = SysAllocStringLen(found->second.name.data(), static_cast<UINT>(found->second.name.size()));
    *size = found->second.contents.size();
    *sector_size = found->second.sector_size;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE disk_service::ReadAt(DWORD index, ULONGLONG offset, DWORD count,
                                               ISequentialStream** stream) {
    const auto found = disks.find(index);
    if (found == disks.end()) return E_FAIL;
    const std::vector<BYTE>& contents = found->second.contents;
    if (offset > contents.size() || count > contents.size() - offset) return E_FAIL;
    const auto begin = contents.begin() + static_cast<std::ptrdiff_t>(offset);
    *stream = new byte_stream(std::vector<BYTE>(begin, begin + count), live_streams);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE disk_service::GetLayout(DWORD index, DWORD capacity, ISequentialStream** stream) {
    return layout_stream(index, capacity, false, stream);
}

HRESULT STDMETHODCALLTYPE disk_service::GetLayoutEx(DWORD index, DWORD capacity, ISequentialStream** stream) {
    return layout_stream(index, capacity, true, stream);
}

HRESULT disk_service::layout_stream(DWORD index, DWORD capacity, bool ex, ISequentialStream** stream) {
    const auto found = disks.find(index);
    if (found == disks.end()) return E_FAIL;
    std::vector<BYTE> bytes = ex ? found->second.layout_ex : found->second.layout;
    if (bytes.size() > capacity) bytes.resize(capacity);
    *stream = new byte_stream(std::move(bytes), live_streams);
    return S_OK;
}

com_thread::com_thread(DWORD model) {
    if (FAILED(CoInitializeEx(nullptr, model))) throw std::runtime_error("CoInitializeEx failed");
}

com_thread::~com_thread() { CoUninitialize(); }

global_registration::global_registration(IUnknown* object, REFIID iid) {
    void* table = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, &table)))
        throw std::runtime_error("no Global Interface Table");
    table_ = static_cast<IGlobalInterfaceTable*>(table);
    if (FAILED(table_->RegisterInterfaceInGlobal(object, iid, &cookie_))) {
        table_->Release();
        throw std::runtime_error("registration in the Global Interface Table failed");
    }
}

global_registration::~global_registration() {
    table_->RevokeInterfaceFromGlobal(cookie_);
    table_->Release();
}

}  // namespace kalo_test
