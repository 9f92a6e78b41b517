// How each status of a rescue's map looks in the pictures of kalo map: its
// colour on a terminal and in SVG, and its name in the legend.
#pragma once

#include <array>

#include "base/i18n.h"
#include "imaging/rescue_map.h"

namespace host {

struct status_look {
    block_status status;
    const char* ansi;  // background on a terminal
    const char* rgb;   // SVG fill, "#rrggbb"
    const char* name;  // untranslated
};

// In the order of the legend.
inline constexpr std::array<status_look, 5> status_looks{{
    {block_status::finished, "\x1b[30;42m", "#2ca02c", N_("rescued")},
    {block_status::non_tried, "\x1b[30;47m", "#c7c7c7", N_("non-tried")},
    {block_status::non_trimmed, "\x1b[30;43m", "#ffbf00", N_("non-trimmed")},
    {block_status::non_scraped, "\x1b[30;44m", "#1f77b4", N_("non-scraped")},
    {block_status::bad, "\x1b[30;41m", "#d62728", N_("bad")},
}};

// The look's place in status_looks.
inline std::size_t look_index(block_status s) {
    for (std::size_t i = 0; i < status_looks.size(); ++i)
        if (status_looks[i].status == s) return i;
    return 0;
}

inline const status_look& look_of(block_status s) { return status_looks[look_index(s)]; }

}  // namespace host
