// The page's files (HTML, CSS, JavaScript, icons) from host/ui/assets/,
// built into kalo by cmake/embed_assets.cmake: the page needs nothing from
// outside, and nothing beside the executable.
#pragma once

#include <cstddef>
#include <string_view>

namespace host::ui {

struct page_asset {
    const char* name;  // "index.html", "icons/comp.svg"
    const char* content_type;
    const unsigned char* data;
    std::size_t size;
};

extern const page_asset page_assets[];
extern const std::size_t page_asset_count;

// The file of that name, or null.
inline const page_asset* find_asset(std::string_view name) {
    for (std::size_t i = 0; i < page_asset_count; ++i)
        if (name == page_assets[i].name) return &page_assets[i];
    return nullptr;
}

}  // namespace host::ui
