// Doubles shared by the front's tests: a recording host context, a message
// facet whose every answer is scripted, a remote disk service in the Global
// Interface Table, and ownership of objects that end through destroy().
#pragma once

#include <cstdint>
#include <functional>
#include <locale>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include "kalo/interfaces.h"
#include "kalo/remote_disk.h"

namespace front_test {

struct destroyer {
    void operator()(kalo::destroyable* object) const {
        if (object) object->destroy();
    }
};
template <typename T>
using owned = std::unique_ptr<T, destroyer>;

// A host context that counts its calls and keeps every log text. Its mode
// can be scripted per call; a throwing script raises from is_remote.
class recording_context : public plugin_context {
public:
    bool is_remote() override {
        const std::size_t call = is_remote_calls++;
        return remote_for ? remote_for(call) : false;
    }
    void remote_cookie(std::uint32_t* cookie) override {
        ++cookie_calls;
        *cookie = cookie_value;
    }
    void write_log(const char* text) override { log.emplace_back(text); }

    std::function<bool(std::size_t call)> remote_for;
    std::uint32_t cookie_value = 0xFFFFFFFF;
    std::size_t is_remote_calls = 0;
    std::size_t cookie_calls = 0;
    std::vector<std::string> log;
};

// What a test_messages facet was asked, kept beyond the facet's life.
struct catalog_record {
    std::vector<std::string> opened;  // catalog names passed to open
    struct lookup {
        std::messages_base::catalog catalog;
        int set;
        int id;
        std::string text;
    };
    std::vector<lookup> lookups;
    std::vector<std::messages_base::catalog> closed;
    bool destroyed = false;
};

struct catalog_script {
    std::messages_base::catalog open_result = 5;
    bool open_throws = false;
    bool get_throws = false;
    std::map<std::string, std::string> texts;  // get's answers; others give the default
};

class test_messages : public std::messages<char> {
public:
    test_messages(std::shared_ptr<catalog_record> record, catalog_script script)
        : record_(std::move(record)), script_(std::move(script)) {}
    ~test_messages() override { record_->destroyed = true; }

protected:
    catalog do_open(const std::string& name, const std::locale&) const override {
        record_->opened.push_back(name);
        if (script_.open_throws) throw std::runtime_error("catalog unavailable");
        return script_.open_result;
    }
    std::string do_get(catalog c, int set, int id, const std::string& text) const override {
        record_->lookups.push_back({c, set, id, text});
        if (script_.get_throws) throw std::runtime_error("lookup failed");
        const auto found = script_.texts.find(text);
        return found == script_.texts.end() ? text : found->second;
    }
    void do_close(catalog c) const override { record_->closed.push_back(c); }

private:
    std::shared_ptr<catalog_record> record_;
    catalog_script script_;
};

// Makes a facet with this script part of the global locale; the returned
// record outlives it.
inline std::shared_ptr<catalog_record> install_messages(catalog_script script) {
    auto record = std::make_shared<catalog_record>();
    std::locale::global(std::locale(std::locale::classic(), new test_messages(record, std::move(script))));
    return record;
}

// COM on the calling thread for the life of the object.
class com_thread {
public:
    com_thread() {
        if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) throw std::runtime_error("CoInitializeEx failed");
    }
    ~com_thread() { CoUninitialize(); }
    com_thread(const com_thread&) = delete;
    com_thread& operator=(const com_thread&) = delete;
};

// A disk service that describes the disks it was given (reads and layouts
// fail). Registered in the Global Interface Table for its life.
class fake_remote_disk final : public IRemoteDisk {
public:
    struct disk {
        std::u16string name;
        std::vector<BYTE> contents;
        DWORD sector_size = 512;
    };

    fake_remote_disk() {
        void* table = nullptr;
        if (FAILED(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IGlobalInterfaceTable, &table)))
            throw std::runtime_error("no Global Interface Table");
        table_ = static_cast<IGlobalInterfaceTable*>(table);
        if (FAILED(table_->RegisterInterfaceInGlobal(this, IID_IRemoteDisk, &cookie_)))
            throw std::runtime_error("registration failed");
    }
    ~fake_remote_disk() {
        table_->RevokeInterfaceFromGlobal(cookie_);
        table_->Release();
    }
    fake_remote_disk(const fake_remote_disk&) = delete;
    fake_remote_disk& operator=(const fake_remote_disk&) = delete;

    DWORD cookie() const { return cookie_; }
    std::map<DWORD, disk> disks;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IRemoteDisk) {
            *object = static_cast<IRemoteDisk*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }

    HRESULT STDMETHODCALLTYPE Describe(DWORD index, BSTR* name, ULONGLONG* size, DWORD* sector_size) override {
        const auto found = disks.find(index);
        if (found == disks.end()) return E_FAIL;
        *name = SysAllocStringLen(found->second.name.data(), static_cast<UINT>(found->second.name.size()));
        *size = found->second.contents.size();
        *sector_size = found->second.sector_size;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReadAt(DWORD, ULONGLONG, DWORD, ISequentialStream**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetLayout(DWORD, DWORD, ISequentialStream**) override { return E_FAIL; }
    HRESULT STDMETHODCALLTYPE GetLayoutEx(DWORD, DWORD, ISequentialStream**) override { return E_FAIL; }

private:
    IGlobalInterfaceTable* table_ = nullptr;
    DWORD cookie_ = 0;
    ULONG references_ = 1;
};

}  // namespace front_test
