#include "rwb_impl_remote.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "kalo/remote_disk.h"

namespace comp {

namespace {

// Owns one COM reference and releases it when it goes out of scope, so that
// references taken in one operation are released in reverse order on every
// path, exceptions included.
template <typename T>
class com_ref {
public:
    com_ref() = default;
    com_ref(const com_ref&) = delete;
    com_ref& operator=(const com_ref&) = delete;
    ~com_ref() {
        if (pointer_) pointer_->Release();
    }

    void adopt(T* pointer) { pointer_ = pointer; }
    T* operator->() const { return pointer_; }

private:
    T* pointer_ = nullptr;
};

// Frees a BSTR that the service handed over.
class bstr_owner {
public:
    explicit bstr_owner(BSTR text) : text_(text) {}
    bstr_owner(const bstr_owner&) = delete;
    bstr_owner& operator=(const bstr_owner&) = delete;
    ~bstr_owner() { SysFreeString(text_); }

    BSTR get() const { return text_; }

private:
    BSTR text_;
};

// The table and the service taken from it for one operation; released
// service first, then the table.
struct service_link {
    com_ref<IGlobalInterfaceTable> table;
    com_ref<IRemoteDisk> service;
};

// Outputs of a failed call are not read, so a pointer left behind by a
// failing callee is never released.
bool reach_service(DWORD cookie, service_link& link) {
    void* table = nullptr;
    if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IGlobalInterfaceTable, &table)) ||
        !table) {
        return false;
    }
    link.table.adopt(static_cast<IGlobalInterfaceTable*>(table));
    void* service = nullptr;
    if (FAILED(link.table->GetInterfaceFromGlobal(cookie, IID_IRemoteDisk, &service)) || !service) return false;
    link.service.adopt(static_cast<IRemoteDisk*>(service));
    return true;
}

}  // namespace

rwb_impl_remote::rwb_impl_remote(std::uint32_t index, plugin_context* context) : cached_rwb(context) {
    if (!context) return;
    context->remote_cookie(&cookie_);

    service_link link;
    if (!reach_service(cookie_, link)) return;

    BSTR text = nullptr;
    ULONGLONG size = 0;
    DWORD sector_size = 0;
    if (FAILED(link.service->Describe(index, &text, &size, &sector_size))) return;
    bstr_owner name(text);

    index_ = index;
    size_ = size;
    sector_size_ = sector_size;

    // The whole text, SysStringLen units of it; embedded NULs are kept.
    UINT units = SysStringLen(name.get());
    int bytes = 0;
    if (units > 0) {
        bytes = WideCharToMultiByte(CP_UTF8, 0, name.get(), static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    }
    name_.resize(static_cast<std::size_t>(bytes) + 1);
    if (bytes > 0) {
        int written = WideCharToMultiByte(CP_UTF8, 0, name.get(), static_cast<int>(units),
                                          reinterpret_cast<LPSTR>(name_.data()), bytes, nullptr, nullptr);
        if (written != bytes) name_.assign(1, 0);
    }
    name_.back() = 0;
}

void rwb_impl_remote::destroy() { delete this; }

const char* rwb_impl_remote::name() {
    return name_.empty() ? nullptr : reinterpret_cast<const char*>(name_.data());
}

std::uint64_t rwb_impl_remote::size() { return size_; }

std::uint32_t rwb_impl_remote::sector_size() { return sector_size_; }

bool rwb_impl_remote::service_usable() const { return size_ != 0 && cookie_ != no_cookie; }

bool rwb_impl_remote::read_bytes(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (!service_usable()) return false;
    service_link link;
    if (!reach_service(cookie_, link)) return false;

    const DWORD asked = static_cast<DWORD>(length);
    ISequentialStream* raw = nullptr;
    if (FAILED(link.service->ReadAt(index_, offset, asked, &raw)) || !raw) return false;
    com_ref<ISequentialStream> stream;
    stream.adopt(raw);

    ULONG got = 0;
    if (FAILED(stream->Read(buffer, asked, &got))) return false;
    return static_cast<std::uint64_t>(got) >= length;
}

bool rwb_impl_remote::layout(bool ex, void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    *count = 0;
    if (!service_usable()) return false;
    service_link link;
    if (!reach_service(cookie_, link)) return false;

    ISequentialStream* raw = nullptr;
    HRESULT hr = ex ? link.service->GetLayoutEx(index_, capacity, &raw) : link.service->GetLayout(index_, capacity, &raw);
    if (FAILED(hr) || !raw) return false;
    com_ref<ISequentialStream> stream;
    stream.adopt(raw);

    ULONG got = 0;
    if (FAILED(stream->Read(buffer, capacity, &got))) return false;
    *count = got;
    return true;
}

bool rwb_impl_remote::drive_layout(void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    return layout(false, buffer, capacity, count);
}

bool rwb_impl_remote::drive_layout_ex(void* buffer, std::uint32_t capacity, std::uint64_t* count) {
    return layout(true, buffer, capacity, count);
}

}  // namespace comp
