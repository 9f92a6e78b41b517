// What lets the Global Interface Table hold the remote disk service. Windows'
// COM keeps an object in the table only when it can marshal it, and
// IRemoteDisk has no registered proxy, so the service aggregates the
// free-threaded marshaler: the table then hands out the object itself in
// every apartment of the process. win32compat's table is as strict, and has
// the same marshaler.
#pragma once

#include <objbase.h>

namespace host {

class free_threaded_marshaler {
public:
    // outer: the object that aggregates the marshaler. Throws host::failure
    // when the marshaler cannot be created.
    explicit free_threaded_marshaler(IUnknown* outer);
    ~free_threaded_marshaler();
    free_threaded_marshaler(const free_threaded_marshaler&) = delete;
    free_threaded_marshaler& operator=(const free_threaded_marshaler&) = delete;

    // The outer object's QueryInterface for the marshaler's interfaces:
    // true with an interface in object, false for every other identifier.
    bool query(REFIID riid, void** object);

private:
    IUnknown* inner_ = nullptr;
};

}  // namespace host
