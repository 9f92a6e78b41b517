// A host context for local-drive tests: never remote, and it keeps every
// log line it receives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kalo/interfaces.h"

class recording_context : public plugin_context {
public:
    bool is_remote() override { return false; }
    void remote_cookie(std::uint32_t* cookie) override { *cookie = 0; }
    void write_log(const char* text) override { lines.emplace_back(text); }

    std::vector<std::string> lines;
};
