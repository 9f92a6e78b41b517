// COM start-up, CoCreateInstance and the Global Interface Table of the layer.
#include <objbase.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <win32compat/com.h>

namespace {

std::string text_of(const GUID& g) {
    char out[40];
    std::snprintf(out, sizeof out, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                  g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
    return out;
}

// Runs f on a new thread, which starts without COM.
template <typename F>
void on_fresh_thread(F f) {
    std::thread worker(f);
    worker.join();
}

// A COM object with two interfaces whose reference count the test reads.
// The creator holds the first reference; it is never deleted by Release, so
// an excess Release shows up as a negative count instead of a crash.
class counted_object final : public ISequentialStream {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_ISequentialStream) {
            *ppv = static_cast<ISequentialStream*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    HRESULT STDMETHODCALLTYPE Read(void*, ULONG, ULONG* read) override {
        if (read) *read = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Write(const void*, ULONG, ULONG* written) override {
        if (written) *written = 0;
        return S_OK;
    }

    std::atomic<long> refs{1};
};

// An interface of our own, as a host's service has one: no proxy of it is
// registered anywhere.
const IID IID_custom = {0x3502ADF5, 0x8189, 0x4F40, {0xB8, 0xDF, 0xC0, 0x69, 0xAB, 0xD5, 0xD1, 0x14}};

// An object of that interface, which aggregates the free-threaded
// marshaler when asked to, as a host's service must on Windows. IUnknown's
// calls are counted as counted_object's are.
class custom_object final : public IUnknown {
public:
    explicit custom_object(bool with_marshaler) {
        if (with_marshaler) {
            EXPECT_EQ(CoCreateFreeThreadedMarshaler(this, &marshaler), S_OK);
        }
    }
    ~custom_object() {
        if (marshaler) marshaler->Release();
    }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_custom) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        if (marshaler && riid == IID_IMarshal) return marshaler->QueryInterface(riid, ppv);
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }

    std::atomic<long> refs{1};
    IUnknown* marshaler = nullptr;
};

// COM on the test's thread and the table, released at the end.
class table_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        void* raw = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &raw),
                  S_OK);
        table = static_cast<IGlobalInterfaceTable*>(raw);
    }
    void TearDown() override {
        if (table) table->Release();
        CoUninitialize();
    }

    IGlobalInterfaceTable* table = nullptr;
};

TEST(com_identifiers, have_their_windows_values) {
    struct {
        const GUID& id;
        const char* text;
    } cases[] = {
        {IID_IUnknown, "{00000000-0000-0000-C000-000000000046}"},
        {IID_ISequentialStream, "{0C733A30-2A1C-11CE-ADE5-00AA0044773D}"},
        {IID_IGlobalInterfaceTable, "{00000146-0000-0000-C000-000000000046}"},
        {CLSID_StdGlobalInterfaceTable, "{00000323-0000-0000-C000-000000000046}"},
        {IID_IMarshal, "{00000003-0000-0000-C000-000000000046}"},
        {CLSID_InProcFreeMarshaler, "{0000033A-0000-0000-C000-000000000046}"},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(c.id), c.text);
}

TEST(hresult, is_a_signed_32_bit_value_with_the_windows_codes) {
    static_assert(sizeof(HRESULT) == 4);
    static_assert(HRESULT(-1) < 0);
    struct {
        HRESULT value;
        std::uint32_t bits;
        bool succeeded;
    } cases[] = {
        {S_OK, 0x00000000, true},
        {S_FALSE, 0x00000001, true},
        {E_NOTIMPL, 0x80004001, false},
        {E_NOINTERFACE, 0x80004002, false},
        {E_POINTER, 0x80004003, false},
        {E_FAIL, 0x80004005, false},
        {E_OUTOFMEMORY, 0x8007000E, false},
        {E_INVALIDARG, 0x80070057, false},
        {RPC_E_CHANGED_MODE, 0x80010106, false},
        {CLASS_E_NOAGGREGATION, 0x80040110, false},
        {REGDB_E_CLASSNOTREG, 0x80040154, false},
        {CO_E_NOTINITIALIZED, 0x800401F0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(c.value), c.bits);
        EXPECT_EQ(SUCCEEDED(c.value), c.succeeded) << std::hex << c.bits;
        EXPECT_EQ(FAILED(c.value), !c.succeeded) << std::hex << c.bits;
        EXPECT_EQ(IS_ERROR(c.value), !c.succeeded) << std::hex << c.bits;
    }
    // The Win32 codes wrapped in FACILITY_WIN32 are the same values.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER), E_INVALIDARG);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), E_OUTOFMEMORY);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
    EXPECT_EQ(HRESULT_FACILITY(E_INVALIDARG), FACILITY_WIN32);
    EXPECT_EQ(HRESULT_CODE(E_INVALIDARG), 0x57);
    EXPECT_EQ(MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x154), REGDB_E_CLASSNOTREG);
}

TEST(co_initialize, is_counted_per_thread_and_keeps_its_model) {
    on_fresh_thread([] {
        void* raw = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &raw),
                  CO_E_NOTINITIALIZED);
        EXPECT_EQ(raw, nullptr);

        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);  // not counted
        EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(1), COINIT_APARTMENTTHREADED), E_INVALIDARG);

        // Another thread has no COM of its own.
        on_fresh_thread([] {
            void* other = nullptr;
            EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                       IID_IGlobalInterfaceTable, &other),
                      CO_E_NOTINITIALIZED);
        });

        CoUninitialize();
        EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &raw),
                  S_OK);
        static_cast<IUnknown*>(raw)->Release();
        CoUninitialize();
        EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &raw),
                  CO_E_NOTINITIALIZED);
        CoUninitialize();  // one too many is harmless

        // After the last CoUninitialize the thread starts over, also in the
        // other model.
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
}

TEST_F(table_test, co_create_instance_knows_only_the_standard_table) {
    const CLSID other = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct {
        const char* what;
        const CLSID& clsid;
        IUnknown* outer;
        DWORD context;
        const IID& iid;
        HRESULT expected;
    } cases[] = {
        {"other class", other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"out of process", CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"aggregation", CLSID_StdGlobalInterfaceTable, table, CLSCTX_INPROC_SERVER, IID_IUnknown,
         CLASS_E_NOAGGREGATION},
        {"unknown interface", CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_ISequentialStream,
         E_NOINTERFACE},
    };
    const auto before = win32compat::com_counters_now().table_references;
    for (const auto& c : cases) {
        void* raw = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(CoCreateInstance(c.clsid, c.outer, c.context, c.iid, &raw), c.expected) << c.what;
        EXPECT_EQ(raw, nullptr) << c.what;
    }
    EXPECT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
              E_POINTER);
    EXPECT_EQ(win32compat::com_counters_now().table_references, before);

    // One object per process, under both of its interfaces, each reference
    // counted.
    void* unknown = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_ALL, IID_IUnknown, &unknown), S_OK);
    EXPECT_EQ(win32compat::com_counters_now().table_references, before + 1);
    void* again = nullptr;
    ASSERT_EQ(static_cast<IUnknown*>(unknown)->QueryInterface(IID_IGlobalInterfaceTable, &again), S_OK);
    EXPECT_EQ(again, static_cast<void*>(table));
    static_cast<IUnknown*>(again)->Release();
    static_cast<IUnknown*>(unknown)->Release();
    EXPECT_EQ(win32compat::com_counters_now().table_references, before);
}

TEST_F(table_test, register_get_and_revoke_hold_and_hand_out_references) {
    counted_object object;
    DWORD cookie = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_ISequentialStream, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_NE(cookie, 0xFFFFFFFFu);
    EXPECT_EQ(object.refs, 2);

    void* got = nullptr;
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, &got), S_OK);
    EXPECT_EQ(got, static_cast<void*>(static_cast<ISequentialStream*>(&object)));
    EXPECT_EQ(object.refs, 3);
    static_cast<IUnknown*>(got)->Release();

    // Another interface of the object comes through its QueryInterface;
    // one it lacks fails without a reference left behind.
    ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IUnknown, &got), S_OK);
    EXPECT_EQ(object.refs, 3);
    static_cast<IUnknown*>(got)->Release();
    got = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_IGlobalInterfaceTable, &got), E_NOINTERFACE);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(object.refs, 2);

    // A second registration has a cookie of its own.
    DWORD second = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IUnknown, &second), S_OK);
    EXPECT_NE(second, cookie);
    EXPECT_EQ(object.refs, 3);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(second), S_OK);

    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(object.refs, 1);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
    got = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, &got), E_INVALIDARG);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(object.refs, 1);
}

// Windows' table marshals what it holds: an object of a custom interface
// gets in only when it gives IMarshal; under IUnknown or ISequentialStream,
// whose proxies come with Windows, any object does.
TEST_F(table_test, holds_only_what_windows_could_marshal) {
    const struct {
        const char* what;
        bool with_marshaler;
        const IID& iid;
        HRESULT expected;
    } cases[] = {
        {"custom interface, no marshaler", false, IID_custom, E_NOINTERFACE},
        {"custom interface, free-threaded marshaler", true, IID_custom, S_OK},
        {"IUnknown, no marshaler", false, IID_IUnknown, S_OK},
        {"IUnknown, free-threaded marshaler", true, IID_IUnknown, S_OK},
        {"an interface the object lacks", true, IID_ISequentialStream, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        custom_object object(c.with_marshaler);
        DWORD cookie = 77;
        EXPECT_EQ(table->RegisterInterfaceInGlobal(&object, c.iid, &cookie), c.expected) << c.what;
        if (c.expected != S_OK) {
            EXPECT_EQ(cookie, 0u) << c.what;
            EXPECT_EQ(object.refs, 1) << c.what << ": a refused object keeps no reference";
            continue;
        }
        EXPECT_EQ(object.refs, 2) << c.what;
        void* got = nullptr;
        ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_custom, &got), S_OK) << c.what;
        EXPECT_EQ(got, static_cast<void*>(&object)) << c.what;
        static_cast<IUnknown*>(got)->Release();
        EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK) << c.what;
        EXPECT_EQ(object.refs, 1) << c.what;
    }
    counted_object stream;
    DWORD cookie = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&stream, IID_ISequentialStream, &cookie), S_OK);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
}

// The marshaler's own IUnknown counts its own references; its IMarshal
// hands IUnknown's calls to the object that aggregates it, and in process
// names the free-threaded unmarshaler.
TEST(free_threaded_marshaler, aggregates_into_its_outer_object) {
    EXPECT_EQ(CoCreateFreeThreadedMarshaler(nullptr, nullptr), E_INVALIDARG);
    custom_object outer(false);
    IUnknown* inner = nullptr;
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(&outer, &inner), S_OK);
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(outer.refs, 1) << "the marshaler holds no reference to its outer object";

    void* raw = nullptr;
    EXPECT_EQ(inner->QueryInterface(IID_custom, &raw), E_NOINTERFACE);
    EXPECT_EQ(raw, nullptr);
    ASSERT_EQ(inner->QueryInterface(IID_IUnknown, &raw), S_OK);
    EXPECT_EQ(raw, static_cast<void*>(inner));
    EXPECT_EQ(static_cast<IUnknown*>(raw)->Release(), 1u);

    ASSERT_EQ(inner->QueryInterface(IID_IMarshal, &raw), S_OK);
    auto* marshal = static_cast<IMarshal*>(raw);
    EXPECT_EQ(outer.refs, 2) << "IMarshal's reference is the outer object's";
    void* back = nullptr;
    ASSERT_EQ(marshal->QueryInterface(IID_custom, &back), S_OK);
    EXPECT_EQ(back, static_cast<void*>(&outer));
    outer.Release();
    CLSID unmarshaler{};
    EXPECT_EQ(marshal->GetUnmarshalClass(IID_custom, &outer, MSHCTX_INPROC, nullptr, MSHLFLAGS_NORMAL, &unmarshaler),
              S_OK);
    EXPECT_EQ(text_of(unmarshaler), text_of(CLSID_InProcFreeMarshaler));
    marshal->Release();
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(inner->Release(), 0u);  // and it is gone (the sanitizers see a leak or a double free)

    // Without an outer object the marshaler is its own.
    IUnknown* alone = nullptr;
    ASSERT_EQ(CoCreateFreeThreadedMarshaler(nullptr, &alone), S_OK);
    ASSERT_EQ(alone->QueryInterface(IID_IMarshal, &raw), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(raw)->Release(), 1u);
    EXPECT_EQ(alone->Release(), 0u);
}

TEST_F(table_test, refuses_bad_arguments_and_threads_without_com) {
    counted_object object;
    DWORD cookie = 0;
    EXPECT_EQ(table->RegisterInterfaceInGlobal(nullptr, IID_IUnknown, &cookie), E_INVALIDARG);
    EXPECT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_EQ(table->RegisterInterfaceInGlobal(&object, IID_IGlobalInterfaceTable, &cookie), E_NOINTERFACE);
    EXPECT_EQ(object.refs, 1);

    ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_ISequentialStream, &cookie), S_OK);
    EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, nullptr), E_INVALIDARG);
    // While this thread holds the MTA, a thread without COM of its own
    // belongs to it implicitly and reaches the table.
    on_fresh_thread([&] {
        void* got = nullptr;
        EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, &got), S_OK);
        EXPECT_EQ(got, static_cast<void*>(static_cast<ISequentialStream*>(&object)));
        if (got) static_cast<IUnknown*>(got)->Release();
    });
    // A thread with COM of its own reaches what this thread registered.
    on_fresh_thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        void* got = nullptr;
        EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, &got), S_OK);
        EXPECT_EQ(got, static_cast<void*>(static_cast<ISequentialStream*>(&object)));
        if (got) static_cast<IUnknown*>(got)->Release();
        CoUninitialize();
    });
    EXPECT_EQ(object.refs, 2);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
    EXPECT_EQ(object.refs, 1);
}

// A thread without COM may use COM only while some thread holds the MTA;
// single-threaded apartments give it nothing.
TEST(implicit_mta, lasts_while_a_thread_holds_the_mta) {
    auto create = [] {
        void* raw = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_IGlobalInterfaceTable, &raw);
        if (raw) static_cast<IUnknown*>(raw)->Release();
        return hr;
    };
    on_fresh_thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        void* raw = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IGlobalInterfaceTable, &raw),
                  S_OK);
        auto* table = static_cast<IGlobalInterfaceTable*>(raw);
        counted_object object;
        DWORD cookie = 0;
        ASSERT_EQ(table->RegisterInterfaceInGlobal(&object, IID_ISequentialStream, &cookie), S_OK);
        on_fresh_thread([&] {
            void* got = nullptr;
            EXPECT_EQ(create(), CO_E_NOTINITIALIZED);
            EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, &got), CO_E_NOTINITIALIZED);
            EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), CO_E_NOTINITIALIZED);
        });
        EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
        EXPECT_EQ(object.refs, 1);
        table->Release();
        CoUninitialize();
    });

    EXPECT_EQ(create(), CO_E_NOTINITIALIZED);
    on_fresh_thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        on_fresh_thread([&] { EXPECT_EQ(create(), S_OK); });
        CoUninitialize();
        on_fresh_thread([&] { EXPECT_EQ(create(), S_OK); });  // one CoInitializeEx still open
        CoUninitialize();
        on_fresh_thread([&] { EXPECT_EQ(create(), CO_E_NOTINITIALIZED); });
    });
    // A thread in the implicit MTA still chooses its own model.
    on_fresh_thread([&] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        on_fresh_thread([&] {
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            CoUninitialize();
        });
        CoUninitialize();
    });
}

TEST_F(table_test, methods_sit_at_their_table_positions) {
    // The table as a caller built against another declaration sees it:
    // slots 3, 4 and 5 after IUnknown's three.
    using register_fn = HRESULT (*)(void*, IUnknown*, const IID&, DWORD*);
    using revoke_fn = HRESULT (*)(void*, DWORD);
    using get_fn = HRESULT (*)(void*, DWORD, const IID&, void**);
    void** slots = *reinterpret_cast<void***>(table);

    counted_object object;
    DWORD cookie = 0;
    ASSERT_EQ(reinterpret_cast<register_fn>(slots[3])(table, &object, IID_ISequentialStream, &cookie), S_OK);
    void* got = nullptr;
    ASSERT_EQ(reinterpret_cast<get_fn>(slots[5])(table, cookie, IID_ISequentialStream, &got), S_OK);
    EXPECT_EQ(got, static_cast<void*>(static_cast<ISequentialStream*>(&object)));
    static_cast<IUnknown*>(got)->Release();
    EXPECT_EQ(reinterpret_cast<revoke_fn>(slots[4])(table, cookie), S_OK);
    EXPECT_EQ(object.refs, 1);
}

TEST_F(table_test, threads_share_the_table_safely) {
    constexpr int threads = 8;
    constexpr int rounds = 200;
    counted_object shared;
    DWORD shared_cookie = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(&shared, IID_ISequentialStream, &shared_cookie), S_OK);

    std::vector<counted_object> own(threads);
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) ++failures;
            for (int r = 0; r < rounds; ++r) {
                DWORD cookie = 0;
                if (table->RegisterInterfaceInGlobal(&own[t], IID_ISequentialStream, &cookie) != S_OK) ++failures;
                void* got = nullptr;
                if (table->GetInterfaceFromGlobal(cookie, IID_ISequentialStream, &got) != S_OK ||
                    got != static_cast<ISequentialStream*>(&own[t])) {
                    ++failures;
                }
                if (got) static_cast<IUnknown*>(got)->Release();
                if (table->GetInterfaceFromGlobal(shared_cookie, IID_ISequentialStream, &got) != S_OK) ++failures;
                if (got) static_cast<IUnknown*>(got)->Release();
                if (table->RevokeInterfaceFromGlobal(cookie) != S_OK) ++failures;
            }
            CoUninitialize();
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures, 0);
    for (const auto& o : own) EXPECT_EQ(o.refs, 1);
    EXPECT_EQ(shared.refs, 2);
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(shared_cookie), S_OK);
    EXPECT_EQ(shared.refs, 1);
}

}  // namespace
