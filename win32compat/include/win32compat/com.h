// What the layer's COM subset can tell a test about itself: how often the
// table was created and used, how many references the table object holds
// and how many BSTRs are alive. Not a Windows interface.
#pragma once

#include <cstdint>

#include <windows.h>

namespace win32compat {

struct com_counters {
    std::uint64_t create_instance_calls;  // every CoCreateInstance, failed ones included
    std::uint64_t table_calls;            // every method call of the table after IUnknown's
    std::uint32_t table_references;       // references handed out and not yet released
    std::int64_t live_bstrs;              // allocated and not yet freed
};

WIN32COMPAT_API com_counters com_counters_now();

}  // namespace win32compat
