#include "remote_disk_double.h"

#include <algorithm>
#include <cstring>

namespace kalo_test {

memory_stream::memory_stream(std::vector<std::uint8_t> bytes, HRESULT read_result, long report_adjust,
                             std::vector<std::string>* events)
    : bytes_(std::move(bytes)), read_result_(read_result), report_adjust_(report_adjust), events_(events) {}

HRESULT memory_stream::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
        *ppv = static_cast<ISequentialStream*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG memory_stream::AddRef() {
    if (events_) events_->push_back("stream AddRef");
    return static_cast<ULONG>(++refs);
}

ULONG memory_stream::Release() {
    if (events_) events_->push_back("stream Release");
    return static_cast<ULONG>(--refs);
}

HRESULT memory_stream::Read(void* pv, ULONG cb, ULONG* pcbRead) {
    if (events_) events_->push_back("stream Read");
    ++reads;
    last_read_size = cb;
    std::size_t n = std::min<std::size_t>(cb, bytes_.size() - position_);
    if (n) std::memcpy(pv, bytes_.data() + position_, n);
    position_ += n;
    if (pcbRead) *pcbRead = static_cast<ULONG>(std::max<long long>(0, static_cast<long long>(n) + report_adjust_));
    return read_result_;
}

HRESULT memory_stream::Write(const void*, ULONG, ULONG* pcbWritten) {
    if (pcbWritten) *pcbWritten = 0;
    return E_NOTIMPL;
}

remote_disk_double::remote_disk_double(DWORD disk_index) : index(disk_index) {
    decoy_name = SysAllocString(u"decoy");
}

remote_disk_double::~remote_disk_double() { SysFreeString(decoy_name); }

HRESULT remote_disk_double::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IRemoteDisk) {
        *ppv = static_cast<IRemoteDisk*>(this);
        AddRef();
        return S_OK;
    }
    if (marshaler_.query(riid, ppv)) return S_OK;
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG remote_disk_double::AddRef() {
    events.push_back("AddRef");
    return static_cast<ULONG>(++refs);
}

ULONG remote_disk_double::Release() {
    events.push_back("Release");
    return static_cast<ULONG>(--refs);
}

HRESULT remote_disk_double::Describe(DWORD diskIndex, BSTR* out_name, ULONGLONG* sizeInBytes, DWORD* sectorSize) {
    calls.push_back({method::describe, diskIndex, 0, 0});
    events.push_back("Describe");
    if (FAILED(describe_result)) {
        *out_name = decoy_name;
        *sizeInBytes = 1 << 20;
        *sectorSize = 4096;
        return describe_result;
    }
    if (diskIndex != index) return E_INVALIDARG;
    *out_name = null_name ? nullptr : SysAllocStringLen(name.data(), static_cast<UINT>(name.size()));
    *sizeInBytes = described_size >= 0 ? static_cast<ULONGLONG>(described_size) : disk.size();
    *sectorSize = sector_size;
    return describe_result;
}

HRESULT remote_disk_double::hand_out(std::vector<std::uint8_t> bytes, HRESULT result, ISequentialStream** stream) {
    if (FAILED(result)) {
        *stream = &decoy_stream;
        return result;
    }
    streams.push_back(std::make_unique<memory_stream>(std::move(bytes), read_result, report_adjust, &events));
    *stream = streams.back().get();
    return result;
}

HRESULT remote_disk_double::ReadAt(DWORD diskIndex, ULONGLONG byteOffset, DWORD byteCount,
                                   ISequentialStream** stream) {
    calls.push_back({method::read_at, diskIndex, byteOffset, byteCount});
    events.push_back("ReadAt");
    if (diskIndex != index || byteOffset > disk.size()) return E_INVALIDARG;
    auto first = disk.begin() + static_cast<std::ptrdiff_t>(byteOffset);
    auto last = first + static_cast<std::ptrdiff_t>(std::min<ULONGLONG>(byteCount, disk.size() - byteOffset));
    return hand_out(std::vector<std::uint8_t>(first, last), read_at_result, stream);
}

HRESULT remote_disk_double::GetLayout(DWORD diskIndex, DWORD capacity, ISequentialStream** stream) {
    calls.push_back({method::get_layout, diskIndex, 0, capacity});
    events.push_back("GetLayout");
    if (diskIndex != index) return E_INVALIDARG;
    std::vector<std::uint8_t> bytes(layout.begin(), layout.begin() + std::min<std::size_t>(capacity, layout.size()));
    return hand_out(std::move(bytes), layout_result, stream);
}

HRESULT remote_disk_double::GetLayoutEx(DWORD diskIndex, DWORD capacity, ISequentialStream** stream) {
    calls.push_back({method::get_layout_ex, diskIndex, 0, capacity});
    events.push_back("GetLayoutEx");
    if (diskIndex != index) return E_INVALIDARG;
    std::vector<std::uint8_t> bytes(layout_ex.begin(),
                                    layout_ex.begin() + std::min<std::size_t>(capacity, layout_ex.size()));
    return hand_out(std::move(bytes), layout_ex_result, stream);
}

bool remote_disk_double::streams_balanced() const {
    if (decoy_stream.refs != 1 || decoy_stream.reads != 0) return false;
    for (const auto& s : streams) {
        if (s->refs != 0) return false;
    }
    return true;
}

}  // namespace kalo_test
