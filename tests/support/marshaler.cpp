#include "marshaler.h"

#include <stdexcept>

namespace kalo_test {

aggregated_marshaler::aggregated_marshaler(IUnknown* outer) {
    if (FAILED(CoCreateFreeThreadedMarshaler(outer, &inner_)) || !inner_)
        throw std::runtime_error("CoCreateFreeThreadedMarshaler failed");
}

aggregated_marshaler::~aggregated_marshaler() { inner_->Release(); }

bool aggregated_marshaler::query(REFIID riid, void** object) {
    return IsEqualIID(riid, IID_IMarshal) && SUCCEEDED(inner_->QueryInterface(riid, object));
}

}  // namespace kalo_test
