// The built library's dynamic interface: the three entry points and nothing
// else of its own, and no symbol that would keep it loaded after dlclose.
#include <cstdio>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

TEST(exports, library_defines_exactly_load_root_and_unload) {
    // POSIX format: "name type value size" per line.
    std::istringstream lines(run(std::string(NM_PROGRAM) + " -D --defined-only --format=posix " COMP_LIBRARY));
    std::set<std::string> names;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name, type;
        fields >> name >> type;
        EXPECT_EQ(type, "T") << name;
        names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"load", "root", "unload"}));
}

TEST(exports, no_unique_symbols_or_no_delete_flag) {
    const std::string symbols = run(std::string(READELF_PROGRAM) + " -W --dyn-syms " COMP_LIBRARY);
    EXPECT_NE(symbols.find(" load"), std::string::npos);
    EXPECT_EQ(symbols.find("UNIQUE"), std::string::npos);
    const std::string dynamic = run(std::string(READELF_PROGRAM) + " -W -d " COMP_LIBRARY);
    EXPECT_NE(dynamic.find("NEEDED"), std::string::npos);
    EXPECT_EQ(dynamic.find("NODELETE"), std::string::npos);
}

}  // namespace
