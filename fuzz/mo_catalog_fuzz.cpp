// kalo's reader of MO catalogs on arbitrary bytes: it must refuse or read
// them without touching a byte outside the input, and then answer a lookup
// of any text. Inputs starting with 'L' go to the language list
// instead: LANGUAGE, LANG and the user's language, separated by NULs; no
// language it lists may be empty.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/mo_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    std::unique_ptr<char[]> bytes(new char[size ? size : 1]);
    if (size) std::memcpy(bytes.get(), data, size);
    const std::string_view input(bytes.get(), size);

    if (!input.empty() && input[0] == 'L') {
        std::string fields[3];
        std::size_t at = 1;
        for (auto& field : fields) {
            const std::size_t end = std::min(input.find('\0', at), input.size());
            if (at <= input.size()) field = std::string(input.substr(at, end - at));
            at = end + 1;
        }
        for (const std::string& name : host::catalog_languages(fields[0].c_str(), fields[1].c_str(), fields[2]))
            if (name.empty()) std::abort();
        return 0;
    }

    if (auto catalog = host::mo_catalog::parse(input)) {
        // Look up pieces of the input itself: some may be keys.
        for (std::size_t i = 0; i + 8 <= input.size() && i < 256; i += 8) catalog->find(input.substr(i, 8));
        (void)catalog->size();
    }
    return 0;
}
