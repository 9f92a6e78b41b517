// The three functions a plug-in library exports under their plain names.
#pragma once

#include "kalo/interfaces.h"

extern "C" {
typedef bool (*kalo_load_fn)();
typedef kalo::item* (*kalo_root_fn)(plugin_context* context);
typedef void (*kalo_unload_fn)();
}
