// The free-threaded marshaler of COM (ole32 on Windows, win32compat elsewhere).
#include "remote/free_threaded_marshaler.h"

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"

namespace host {

free_threaded_marshaler::free_threaded_marshaler(IUnknown* outer) {
    HRESULT hr = CoCreateFreeThreadedMarshaler(outer, &inner_);
    if (FAILED(hr) || !inner_) {
        inner_ = nullptr;
        throw failure(trf("cannot create the free-threaded marshaler (error %1%)", hex32(static_cast<std::uint32_t>(hr))));
    }
}

free_threaded_marshaler::~free_threaded_marshaler() {
    if (inner_) inner_->Release();
}

bool free_threaded_marshaler::query(REFIID riid, void** object) {
    if (!IsEqualIID(riid, IID_IMarshal)) return false;
    return SUCCEEDED(inner_->QueryInterface(riid, object));
}

}  // namespace host
