// The plug-in's frame: the process-wide current context and the log line.
#include "comp.h"

#include <string>

#include <boost/format.hpp>

namespace comp {

namespace {

// The host calls the plug-in from one thread at a time, so one plain
// variable is enough.
plugin_context* current_context = nullptr;

}  // namespace

context_scope::context_scope(plugin_context* context) : saved_(current_context) { current_context = context; }

context_scope::~context_scope() { current_context = saved_; }

plugin_context* context_scope::current() { return current_context; }

void log_exception(const char* path, unsigned line, const char* text) {
    // The text is an argument of the pattern, so '%' in it is copied as is.
    const std::string entry =
        (boost::format("Exception in %1%(%2%): %3%\n") % (path ? path : "") % line % (text ? text : "")).str();
    if (plugin_context* context = current_context) context->write_log(entry.c_str());
}

}  // namespace comp
