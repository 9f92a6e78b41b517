// The plug-in's frame: the current context, the log line and translation.
#pragma once

#include <cstdint>
#include <string>

#include "kalo/interfaces.h"

namespace comp {

// Makes a context current for its lifetime and restores the previous one
// when it ends, also when it is left by an exception. Scopes nest.
class context_scope {
public:
    explicit context_scope(plugin_context* context);
    ~context_scope();
    context_scope(const context_scope&) = delete;
    context_scope& operator=(const context_scope&) = delete;

    static plugin_context* current();

private:
    plugin_context* saved_;
};

// Writes "Exception in <path>(<line>): <text>\n" to the current context's
// log; dropped when no context is current.
void log_exception(const char* path, unsigned line, const char* text);

// Passes a user-visible text through the message catalog "kalo_comp".
std::string translate(const char* text);

}  // namespace comp
