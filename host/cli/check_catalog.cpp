// kalo_check_catalog: the build's check of kalo's compiled catalogs. Each
// file must read with kalo's own MO reader, and each translation must fit
// its original's arguments (base/pattern_fit.h); a translation that does
// not would be passed over at run time and its language lost.
//
//   kalo_check_catalog FILE.mo...
//
// Prints one line per problem; exit status 1 when there is one.
#include <cstdio>
#include <string>

#include "base/mo_catalog.h"
#include "base/pattern_fit.h"

namespace {

// The text on one line, its line ends shown as \n.
std::string one_line(const std::string& text) {
    std::string line;
    for (char c : text) line += c == '\n' ? std::string("\\n") : std::string(1, c);
    return line;
}

int check(const char* path) {
    const auto catalog = host::mo_catalog::load(path);
    if (!catalog) {
        std::fprintf(stderr, "%s: not a catalog kalo can read\n", path);
        return 1;
    }
    int problems = 0;
    for (const auto& [original, translation] : catalog->entries()) {
        if (host::translation_fits(original, translation)) continue;
        std::fprintf(stderr, "%s: the translation of \"%s\" does not fit its arguments: \"%s\"\n", path,
                     one_line(original).c_str(), one_line(translation).c_str());
        ++problems;
    }
    return problems ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kalo_check_catalog FILE.mo...\n");
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) status |= check(argv[i]);
    return status;
}
