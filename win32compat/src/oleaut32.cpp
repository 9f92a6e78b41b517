// BSTR allocation as oleaut32 documents it: one heap block holding a 4-byte
// length in bytes, the UTF-16 units and a terminating 0 unit; the BSTR
// points at the first unit.
#include <oleauto.h>

#include <cstdlib>
#include <cstring>

#include "com_state.h"

namespace win32compat {

std::atomic<std::int64_t> live_bstr_count{0};

namespace {

constexpr std::size_t prefix_bytes = sizeof(std::uint32_t);

unsigned char* block_of(BSTR text) { return reinterpret_cast<unsigned char*>(text) - prefix_bytes; }

BSTR allocate(const OLECHAR* source, UINT units) {
    // The byte count must fit the 32-bit prefix.
    if (units > (0xFFFFFFFFu - prefix_bytes - sizeof(OLECHAR)) / sizeof(OLECHAR)) return nullptr;
    std::uint32_t bytes = units * static_cast<std::uint32_t>(sizeof(OLECHAR));
    auto* block = static_cast<unsigned char*>(std::malloc(prefix_bytes + bytes + sizeof(OLECHAR)));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, prefix_bytes);
    BSTR text = reinterpret_cast<BSTR>(block + prefix_bytes);
    if (source) {
        std::memcpy(text, source, bytes);
    } else {
        std::memset(text, 0, bytes);
    }
    text[units] = 0;
    ++live_bstr_count;
    return text;
}

}  // namespace

}  // namespace win32compat

using namespace win32compat;

extern "C" {

BSTR WINAPI SysAllocString(const OLECHAR* psz) {
    if (!psz) return nullptr;
    std::size_t units = 0;
    while (psz[units]) ++units;
    if (units > 0xFFFFFFFFu) return nullptr;
    return allocate(psz, static_cast<UINT>(units));
}

BSTR WINAPI SysAllocStringLen(const OLECHAR* strIn, UINT ui) { return allocate(strIn, ui); }

UINT WINAPI SysStringByteLen(BSTR bstr) {
    if (!bstr) return 0;
    std::uint32_t bytes;
    std::memcpy(&bytes, block_of(bstr), prefix_bytes);
    return bytes;
}

UINT WINAPI SysStringLen(BSTR pbstr) { return SysStringByteLen(pbstr) / sizeof(OLECHAR); }

void WINAPI SysFreeString(BSTR bstrString) {
    if (!bstrString) return;
    --live_bstr_count;
    std::free(block_of(bstrString));
}

}  // extern "C"
