// The three functions the library exports under their plain names, and the
// one decoration that makes them visible. Everything else in the library is
// hidden: the objects are built with hidden visibility by default.
#pragma once

#include "kalo/interfaces.h"

// Export decoration is a compiler matter, so this is the one place that
// tells the platforms apart.
#ifdef _WIN32
#define COMP_EXPORT extern "C" __declspec(dllexport)
#else
#define COMP_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Names the message catalog "kalo_comp"; opens nothing. Always true.
COMP_EXPORT bool load();

// A new Hard Disks item for the host's context, or null when building it
// failed (the failure is logged to that context).
COMP_EXPORT kalo::item* root(plugin_context* context);

// Closes the message catalog if one is open and forgets the catalog state.
COMP_EXPORT void unload();
