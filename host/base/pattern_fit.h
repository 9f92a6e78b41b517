// Whether a translated pattern fits its original: kalo's patterns take
// positional directives %1% %2% ... (and %% for a percent sign), and a
// translation is used only when it has no other % and refers to the same
// arguments, so that formatting it can neither fail nor drop a value.
#pragma once

#include <set>
#include <string_view>

namespace host {

// The argument numbers a pattern's %N% directives refer to; false when a %
// starts anything else (a stray %, "%5" without its closing %).
bool pattern_arguments(std::string_view pattern, std::set<unsigned>& numbers);

// translation has only %N% and %% directives and the same argument numbers
// as original.
bool translation_fits(std::string_view original, std::string_view translation);

}  // namespace host
