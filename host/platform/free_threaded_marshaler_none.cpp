// win32compat hands interface pointers out as they are, in-process and
// without marshalling: the service needs no marshaler there.
#include "platform/free_threaded_marshaler.h"

namespace host {

free_threaded_marshaler::free_threaded_marshaler(IUnknown*) {}

free_threaded_marshaler::~free_threaded_marshaler() = default;

bool free_threaded_marshaler::query(REFIID, void**) { return false; }

}  // namespace host
