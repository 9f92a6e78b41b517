// The free-threaded marshaler that a test's disk service aggregates, as a
// host's service must on Windows: the Global Interface Table holds an object
// of a custom interface only when the object gives IMarshal.
#pragma once

#include <objbase.h>

namespace kalo_test {

class aggregated_marshaler {
public:
    // outer: the service that aggregates it. Throws std::runtime_error
    // when the marshaler cannot be created.
    explicit aggregated_marshaler(IUnknown* outer);
    ~aggregated_marshaler();
    aggregated_marshaler(const aggregated_marshaler&) = delete;
    aggregated_marshaler& operator=(const aggregated_marshaler&) = delete;

    // For the outer object's QueryInterface: true with the marshaler's
    // IMarshal in object when riid asks for it.
    bool query(REFIID riid, void** object);

private:
    IUnknown* inner_ = nullptr;
};

}  // namespace kalo_test
