// The test host replaces the global operator new and delete, so that it can
// tell when one object is freed, wherever it was allocated: the plug-in's
// allocations resolve to these too.
#pragma once

namespace release_watch {

// Watches this address (null: none) and forgets any earlier release.
void watch(const void* address);
// Whether the watched address has been passed to operator delete since.
bool released();

}  // namespace release_watch
