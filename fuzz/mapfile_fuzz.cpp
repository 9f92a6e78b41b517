// The mapfile reader on hostile text. A text it takes must give a map that
// keeps the map's conventions (blocks contiguous from start to end, no two
// neighbours of one status, byte counts that add up), and writing that map
// and reading it back must give the same map.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imaging/rescue_map.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "mapfile_fuzz: %s\n", what);
    std::abort();
}

#define CHECK(cond)                \
    do {                           \
        if (!(cond)) fail(#cond);  \
    } while (0)

void check_conventions(const host::rescue_map& map) {
    std::uint64_t at = map.start(), total = 0;
    const host::map_block* before = nullptr;
    const auto blocks = map.blocks();
    for (const auto& b : blocks) {
        CHECK(b.pos == at);
        CHECK(b.size > 0);
        CHECK(!before || before->status != b.status);
        at = b.end();
        before = &b;
    }
    CHECK(at == map.end());
    for (auto s : {host::block_status::non_tried, host::block_status::non_trimmed, host::block_status::non_scraped,
                   host::block_status::bad, host::block_status::finished})
        total += map.bytes(s);
    CHECK(total == map.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    auto map = host::parse_mapfile(std::string_view(reinterpret_cast<const char*>(data), size), error);
    if (!map) {
        CHECK(!error.empty());
        return 0;
    }
    check_conventions(*map);
    const std::string text = host::format_mapfile(*map, {"fuzz"});
    auto back = host::parse_mapfile(text, error);
    CHECK(back.has_value());
    CHECK(back->blocks() == map->blocks());
    CHECK(back->start() == map->start() && back->end() == map->end());
    CHECK(back->current_pos == map->current_pos && back->current_status == map->current_status &&
          back->current_pass == map->current_pass);
    // Marking a range in the middle keeps the conventions.
    if (map->size() > 2) {
        map->set(map->start() + map->size() / 3, map->size() / 3, host::block_status::bad);
        check_conventions(*map);
    }
    return 0;
}
