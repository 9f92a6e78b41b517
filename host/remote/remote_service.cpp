#include "remote/remote_service.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "disklayout/layout.h"
#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "platform/unicode.h"

namespace host {

namespace {

std::atomic<long> live_objects{0};

// A read failure of a stream, as storage objects report it.
constexpr HRESULT read_fault = static_cast<HRESULT>(0x8003001E);  // STG_E_READFAULT
constexpr HRESULT access_denied = static_cast<HRESULT>(0x80030005);  // STG_E_ACCESSDENIED

// The stream interfaces of both stream kinds: reference counting and
// QueryInterface for IUnknown and ISequentialStream; no writing.
class stream_base : public ISequentialStream {
public:
    stream_base() { ++live_objects; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ISequentialStream)) {
            *object = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --references_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
        if (written) *written = 0;
        return access_denied;
    }

protected:
    virtual ~stream_base() { --live_objects; }

private:
    std::atomic<ULONG> references_{1};
};

// Bytes held in memory (a partition table).
class memory_stream final : public stream_base {
public:
    explicit memory_stream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

    HRESULT STDMETHODCALLTYPE Read(void* out, ULONG count, ULONG* done) override {
        if (!out && count) return E_POINTER;
        std::size_t n = std::min<std::size_t>(count, bytes_.size() - position_);
        if (n) std::memcpy(out, bytes_.data() + position_, n);
        position_ += n;
        if (done) *done = static_cast<ULONG>(n);
        return n == count ? S_OK : S_FALSE;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// A range of a disk, read from the backend straight into the reader's
// buffer when Read is called.
class disk_stream final : public stream_base {
public:
    disk_stream(std::shared_ptr<disk_backend> disk, remote_disk_service* service, std::uint64_t offset,
                std::uint64_t count)
        : disk_(std::move(disk)), service_(service), offset_(offset), left_(count) {
        service_->AddRef();
    }

    HRESULT STDMETHODCALLTYPE Read(void* out, ULONG count, ULONG* done) override {
        if (done) *done = 0;
        if (!out && count) return E_POINTER;
        std::uint64_t n = std::min<std::uint64_t>(count, left_);
        if (n) {
            std::string error;
            if (!disk_->read(offset_, out, static_cast<std::size_t>(n), error)) {
                service_->note_error(error);
                return read_fault;
            }
        }
        offset_ += n;
        left_ -= n;
        if (done) *done = static_cast<ULONG>(n);
        return n == count ? S_OK : S_FALSE;
    }

private:
    ~disk_stream() override { service_->Release(); }

    std::shared_ptr<disk_backend> disk_;
    remote_disk_service* service_;
    std::uint64_t offset_;
    std::uint64_t left_;
};

}  // namespace

long live_com_objects() { return live_objects.load(); }

remote_disk_service::remote_disk_service(std::vector<std::shared_ptr<disk_backend>> disks)
    : disks_(std::move(disks)) {
    ++live_objects;
}

remote_disk_service::~remote_disk_service() { --live_objects; }

HRESULT STDMETHODCALLTYPE remote_disk_service::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IRemoteDisk)) {
        *object = static_cast<IRemoteDisk*>(this);
        AddRef();
        return S_OK;
    }
    if (marshaler_.query(riid, object)) return S_OK;
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE remote_disk_service::AddRef() {
    std::lock_guard guard(lock_);
    return ++references_;
}

ULONG STDMETHODCALLTYPE remote_disk_service::Release() {
    ULONG left;
    {
        std::lock_guard guard(lock_);
        left = --references_;
    }
    if (left == 0) delete this;
    return left;
}

HRESULT STDMETHODCALLTYPE remote_disk_service::Describe(DWORD disk, BSTR* name, ULONGLONG* size, DWORD* sector_size) {
    if (!name || !size || !sector_size) return E_POINTER;
    if (disk >= disks_.size()) return E_INVALIDARG;
    const auto& d = disks_[disk];
    std::u16string text = utf8_to_utf16(d->name());
    BSTR bstr = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()), static_cast<UINT>(text.size()));
    if (!bstr) return E_OUTOFMEMORY;
    *name = bstr;
    *size = d->size();
    *sector_size = d->sector_size();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE remote_disk_service::ReadAt(DWORD disk, ULONGLONG offset, DWORD count,
                                                     ISequentialStream** stream) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (disk >= disks_.size()) return E_INVALIDARG;
    const auto& d = disks_[disk];
    // A range past the end yields the bytes up to the end, as a stream does.
    std::uint64_t available = offset < d->size() ? d->size() - offset : 0;
    *stream = new disk_stream(d, this, offset, std::min<std::uint64_t>(count, available));
    return S_OK;
}

HRESULT remote_disk_service::layout(DWORD disk, DWORD capacity, bool extended, ISequentialStream** stream) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    if (disk >= disks_.size()) return E_INVALIDARG;
    std::shared_ptr<disk_backend> d = disks_[disk];
    std::string read_error;
    disklayout::disk source{d->size(), d->sector_size(),
                            [&](std::uint64_t lba, std::uint32_t count, std::uint8_t* out) {
                                std::uint64_t ss = d->sector_size();
                                return d->read(lba * ss, out, static_cast<std::size_t>(count * ss), read_error);
                            }};
    std::vector<std::uint8_t> bytes(64 * 1024);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = extended ? disklayout::write_drive_layout_ex(source, bytes.data(), static_cast<std::uint32_t>(bytes.size()))
                          : disklayout::write_drive_layout(source, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        switch (r.code) {
        case disklayout::status::ok:
            if (r.bytes > capacity) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
            bytes.resize(r.bytes);
            *stream = new memory_stream(std::move(bytes));
            return S_OK;
        case disklayout::status::insufficient_buffer:
            if (r.bytes > capacity) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
            bytes.resize(r.bytes);
            continue;
        case disklayout::status::unsupported_style:
            return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
        case disklayout::status::read_error:
            if (!read_error.empty()) note_error(read_error);
            return HRESULT_FROM_WIN32(ERROR_READ_FAULT);
        }
    }
    return E_FAIL;
}

HRESULT STDMETHODCALLTYPE remote_disk_service::GetLayout(DWORD disk, DWORD capacity, ISequentialStream** stream) {
    return layout(disk, capacity, false, stream);
}

HRESULT STDMETHODCALLTYPE remote_disk_service::GetLayoutEx(DWORD disk, DWORD capacity, ISequentialStream** stream) {
    return layout(disk, capacity, true, stream);
}

std::string remote_disk_service::last_error() const {
    std::lock_guard guard(error_lock_);
    return last_error_;
}

void remote_disk_service::note_error(const std::string& message) {
    std::lock_guard guard(error_lock_);
    last_error_ = message;
}

bool remote_disk_service::disk_lost(std::uint32_t disk) const { return disk < disks_.size() && disks_[disk]->lost(); }

void remote_disk_service::expect(std::uint32_t disk, std::uint64_t offset, std::size_t length) {
    if (disk >= disks_.size()) return;
    const auto& d = disks_[disk];
    if (offset < d->size() && length <= d->size() - offset) d->expect(offset, length);
}

remote_publication::remote_publication(std::vector<std::shared_ptr<disk_backend>> disks) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) throw failure(trf("cannot start COM (error %1%)", hex32(static_cast<std::uint32_t>(hr))));
    com_initialized_ = true;
    hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                          reinterpret_cast<void**>(&table_));
    if (FAILED(hr) || !table_) {
        table_ = nullptr;
        CoUninitialize();
        throw failure(trf("cannot create the Global Interface Table (error %1%)", hex32(static_cast<std::uint32_t>(hr))));
    }
    service_ = new remote_disk_service(std::move(disks));
    hr = table_->RegisterInterfaceInGlobal(static_cast<IRemoteDisk*>(service_), IID_IRemoteDisk, &cookie_);
    if (FAILED(hr)) {
        service_->Release();
        table_->Release();
        CoUninitialize();
        throw failure(trf("cannot register the remote disk service (error %1%)", hex32(static_cast<std::uint32_t>(hr))));
    }
}

remote_publication::~remote_publication() {
    table_->RevokeInterfaceFromGlobal(cookie_);
    table_->Release();
    service_->Release();
    if (com_initialized_) CoUninitialize();
}

}  // namespace host
