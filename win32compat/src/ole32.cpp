// COM start-up per thread, CoCreateInstance, the standard Global Interface
// Table and the free-threaded marshaler, as ole32 documents them, in-process
// only: an interface pointer is handed out as it was registered (or as its
// QueryInterface answers), with no proxy between apartments.
//
// The table is as strict as Windows' all the same. Windows marshals what it
// registers: an object that gives IMarshal marshals itself (the
// free-threaded marshaler hands the object itself to every apartment), and
// any other needs the proxy of the interface it is registered under, which
// Windows ships for its own interfaces only. So an object registered under
// a custom interface without IMarshal is refused with E_NOINTERFACE, as a
// host's service that forgets to aggregate the marshaler is on Windows.
#include <objbase.h>

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>

#include <win32compat/com.h>

#include "com_state.h"

extern "C" {
const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_ISequentialStream = {0x0C733A30, 0x2A1C, 0x11CE, {0xAD, 0xE5, 0x00, 0xAA, 0x00, 0x44, 0x77, 0x3D}};
const IID IID_IGlobalInterfaceTable = {0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_StdGlobalInterfaceTable = {0x00000323, 0x0000, 0x0000,
                                             {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const IID IID_IMarshal = {0x00000003, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const CLSID CLSID_InProcFreeMarshaler = {0x0000033A, 0x0000, 0x0000,
                                         {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
}

namespace win32compat {

namespace {

// COM on one thread: how many successful CoInitialize(Ex) calls wait for
// their CoUninitialize, and the concurrency model of the first one.
struct thread_com {
    unsigned count = 0;
    DWORD model = COINIT_MULTITHREADED;
};

thread_local thread_com this_thread_com;

// Threads whose own COM is the multithreaded apartment. While there is one,
// every thread that did not initialise COM belongs to the MTA implicitly and
// may use COM, as on Windows.
std::atomic<unsigned> mta_threads{0};

bool com_on_this_thread() { return this_thread_com.count > 0 || mta_threads.load() > 0; }

std::atomic<std::uint64_t> create_instance_calls{0};

// Whether Windows could marshal the object for the table: it marshals
// itself (IMarshal), or riid is an interface whose proxy comes with Windows.
// Of those, the layer knows the two that the plug-in and its hosts use.
bool can_marshal(IUnknown* object, REFIID riid) {
    void* marshal = nullptr;
    if (SUCCEEDED(object->QueryInterface(IID_IMarshal, &marshal)) && marshal) {
        static_cast<IUnknown*>(marshal)->Release();
        return true;
    }
    return riid == IID_IUnknown || riid == IID_ISequentialStream;
}

// The free-threaded marshaler: an inner object whose own IUnknown counts
// its references and whose IMarshal sends IUnknown's calls to the outer
// object. In process it marshals the pointer itself, which is what the
// layer's table hands out anyway; streams and the other destinations would
// need the standard marshaler, which the layer does not have.
class free_threaded_marshaler final : public IUnknown {
public:
    explicit free_threaded_marshaler(IUnknown* outer) : marshal_(outer ? outer : this) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (riid == IID_IMarshal) {
            *ppv = static_cast<IMarshal*>(&marshal_);
            marshal_.AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }

    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG now = refs_.fetch_sub(1) - 1;
        if (now == 0) delete this;
        return now;
    }

private:
    struct marshal final : public IMarshal {
        explicit marshal(IUnknown* outer) : outer(outer) {}

        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return outer->QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return outer->AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return outer->Release(); }

        HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD context, void*, DWORD,
                                                    CLSID* cid) override {
            if (!cid) return E_INVALIDARG;
            if (context != MSHCTX_INPROC) return E_NOTIMPL;
            *cid = CLSID_InProcFreeMarshaler;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override {
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override {
            return E_NOTIMPL;
        }
        HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream*, REFIID, void**) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream*) override { return E_NOTIMPL; }
        HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }

        IUnknown* outer;  // not counted: the outer object owns the marshaler
    };

    std::atomic<ULONG> refs_{1};
    marshal marshal_;
};
std::atomic<std::uint64_t> table_calls{0};

// The one table of the process. It is never freed: its reference count only
// tells how many references are outstanding.
class global_interface_table final : public IGlobalInterfaceTable {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IGlobalInterfaceTable) {
            *ppv = static_cast<IGlobalInterfaceTable*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.fetch_add(1) + 1; }

    // An excess Release stops at 0 instead of wrapping, so the count stays a
    // usable measure of outstanding references.
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG now = refs_.load();
        while (now > 0 && !refs_.compare_exchange_weak(now, now - 1)) {
        }
        return now > 0 ? now - 1 : 0;
    }

    // Keeps the interface that the object answers for riid, with the
    // reference that QueryInterface added, until the cookie is revoked.
    HRESULT STDMETHODCALLTYPE RegisterInterfaceInGlobal(IUnknown* unknown, REFIID riid, DWORD* cookie) override {
        ++table_calls;
        if (!cookie) return E_INVALIDARG;
        *cookie = 0;
        if (!unknown) return E_INVALIDARG;
        if (!com_on_this_thread()) return CO_E_NOTINITIALIZED;
        void* raw = nullptr;
        HRESULT hr = unknown->QueryInterface(riid, &raw);
        if (FAILED(hr)) return hr;
        if (!raw) return E_NOINTERFACE;
        if (!can_marshal(unknown, riid)) {
            static_cast<IUnknown*>(raw)->Release();
            return E_NOINTERFACE;
        }
        std::lock_guard guard(lock_);
        DWORD value = next_cookie();
        entries_.emplace(value, entry{static_cast<IUnknown*>(raw), riid});
        *cookie = value;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE RevokeInterfaceFromGlobal(DWORD cookie) override {
        ++table_calls;
        if (!com_on_this_thread()) return CO_E_NOTINITIALIZED;
        IUnknown* held = nullptr;
        {
            std::lock_guard guard(lock_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            held = it->second.pointer;
            entries_.erase(it);
        }
        // Outside the lock: the last Release may run code that uses the table.
        held->Release();
        return S_OK;
    }

    // Hands out an AddRef'ed pointer: the registered one for its own IID,
    // otherwise what its QueryInterface answers.
    HRESULT STDMETHODCALLTYPE GetInterfaceFromGlobal(DWORD cookie, REFIID riid, void** ppv) override {
        ++table_calls;
        if (!ppv) return E_INVALIDARG;
        *ppv = nullptr;
        if (!com_on_this_thread()) return CO_E_NOTINITIALIZED;
        entry found;
        {
            std::lock_guard guard(lock_);
            auto it = entries_.find(cookie);
            if (it == entries_.end()) return E_INVALIDARG;
            found = it->second;
            // Taken under the lock, so a concurrent revoke cannot drop the
            // last reference before this one exists.
            found.pointer->AddRef();
        }
        if (found.riid == riid) {
            *ppv = found.pointer;
            return S_OK;
        }
        HRESULT hr = found.pointer->QueryInterface(riid, ppv);
        if (FAILED(hr)) *ppv = nullptr;
        found.pointer->Release();
        return hr;
    }

    ULONG references() const { return refs_.load(); }

private:
    struct entry {
        IUnknown* pointer = nullptr;
        IID riid{};
    };

    // Cookies are never 0 and never 0xFFFFFFFF, and a live one is not
    // handed out twice.
    DWORD next_cookie() {
        for (;;) {
            DWORD value = next_++;
            if (value != 0 && value != 0xFFFFFFFFu && !entries_.count(value)) return value;
        }
    }

    std::atomic<ULONG> refs_{0};
    std::mutex lock_;
    std::unordered_map<DWORD, entry> entries_;
    DWORD next_ = 0x100;
};

global_interface_table& the_table() {
    static global_interface_table* table = new global_interface_table;  // outlives every static destructor
    return *table;
}

}  // namespace

com_counters com_counters_now() {
    return com_counters{create_instance_calls.load(), table_calls.load(), the_table().references(),
                        live_bstr_count.load()};
}

}  // namespace win32compat

using namespace win32compat;

extern "C" {

HRESULT STDAPICALLTYPE CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
    if (pvReserved) return E_INVALIDARG;
    DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
    thread_com& state = this_thread_com;
    if (state.count == 0) {
        state.model = model;
        state.count = 1;
        if (model == COINIT_MULTITHREADED) ++mta_threads;
        return S_OK;
    }
    if (state.model != model) return RPC_E_CHANGED_MODE;
    ++state.count;
    return S_FALSE;
}

HRESULT STDAPICALLTYPE CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

void STDAPICALLTYPE CoUninitialize(void) {
    thread_com& state = this_thread_com;
    if (state.count == 0) return;
    if (--state.count == 0 && state.model == COINIT_MULTITHREADED) --mta_threads;
}

HRESULT STDAPICALLTYPE CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                                        LPVOID* ppv) {
    ++create_instance_calls;
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!com_on_this_thread()) return CO_E_NOTINITIALIZED;
    if (!(rclsid == CLSID_StdGlobalInterfaceTable) || !(dwClsContext & CLSCTX_INPROC_SERVER)) {
        return REGDB_E_CLASSNOTREG;
    }
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    return the_table().QueryInterface(riid, ppv);
}

HRESULT STDAPICALLTYPE CoCreateFreeThreadedMarshaler(LPUNKNOWN punkOuter, LPUNKNOWN* ppunkMarshal) {
    if (!ppunkMarshal) return E_INVALIDARG;
    try {
        *ppunkMarshal = new free_threaded_marshaler(punkOuter);
    } catch (const std::bad_alloc&) {
        *ppunkMarshal = nullptr;
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

}  // extern "C"
