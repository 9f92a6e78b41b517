#include "base/pattern_fit.h"

namespace host {

bool pattern_arguments(std::string_view pattern, std::set<unsigned>& numbers) {
    numbers.clear();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        unsigned number = 0;
        while (end < pattern.size() && pattern[end] >= '0' && pattern[end] <= '9' && number < 1000)
            number = number * 10 + static_cast<unsigned>(pattern[end++] - '0');
        if (end == i + 1 || end >= pattern.size() || pattern[end] != '%' || number == 0) return false;
        numbers.insert(number);
        i = end;
    }
    return true;
}

bool translation_fits(std::string_view original, std::string_view translation) {
    std::set<unsigned> wanted, given;
    return pattern_arguments(original, wanted) && pattern_arguments(translation, given) && wanted == given;
}

}  // namespace host
