// What a test needs to hold the plug-in's objects: a host context that
// records what the plug-in tells it, and owners that end objects through
// destroy().
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kalo/interfaces.h"

namespace kalo_test {

// A host context that keeps every log text and counts its calls. It is
// local unless `remote` is set or `remote_for` answers per call (a
// throwing remote_for raises from is_remote); remote_cookie writes
// `cookie` unless writes_cookie is false.
class recording_context : public plugin_context {
public:
    bool is_remote() override {
        const std::size_t call = is_remote_calls++;
        return remote_for ? remote_for(call) : remote;
    }
    void remote_cookie(std::uint32_t* value) override {
        ++cookie_calls;
        if (writes_cookie) *value = cookie;
    }
    void write_log(const char* text) override { log.emplace_back(text); }

    bool remote = false;
    std::function<bool(std::size_t call)> remote_for;
    std::uint32_t cookie = 0xFFFFFFFF;
    bool writes_cookie = true;

    std::size_t is_remote_calls = 0;
    std::size_t cookie_calls = 0;
    std::vector<std::string> log;
};

struct destroyer {
    void operator()(kalo::destroyable* object) const {
        if (object) object->destroy();
    }
};
template <typename T>
using owned = std::unique_ptr<T, destroyer>;

}  // namespace kalo_test
