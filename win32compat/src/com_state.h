// State shared by the layer's COM sources.
#pragma once

#include <atomic>
#include <cstdint>

namespace win32compat {

// BSTRs allocated and not yet freed (oleaut32).
extern std::atomic<std::int64_t> live_bstr_count;

}  // namespace win32compat
