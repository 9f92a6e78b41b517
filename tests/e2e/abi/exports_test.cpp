// The built libraries' dynamic interfaces: the plug-in's three entry points
// and nothing else of its own, no symbol that would keep it loaded after
// dlclose; the platform layer's Win32 API without any test hook.
#include <algorithm>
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

// Demangled names of the library's defined dynamic symbols.
std::set<std::string> defined_names(const std::string& library) {
    std::istringstream lines(run(std::string(NM_PROGRAM) + " -DC --defined-only --format=just-symbols " + library));
    std::set<std::string> names;
    for (std::string line; std::getline(lines, line);) names.insert(line);
    return names;
}

bool names_a_test_hook(const std::string& name) {
    for (const char* hook : {"win32compat::testing::", "win32compat::open_calls", "win32compat::clear_open_calls",
                             "win32compat::set_current_kernel", "win32compat::linux_kernel"})
        if (name.find(hook) != std::string::npos) return true;
    return false;
}

TEST(exports, runtime_layer_serves_the_win32_api_and_exports_no_test_hook) {
    const std::set<std::string> runtime = defined_names(WIN32COMPAT_RUNTIME);
    for (const char* api : {"CreateFileA", "DeviceIoControl", "ReadFileEx", "SleepEx", "SetupDiGetClassDevsW",
                            "CoCreateInstance", "SysAllocStringLen", "win32compat::drive_count()"})
        EXPECT_EQ(runtime.count(api), 1u) << api;
    for (const std::string& name : runtime) EXPECT_FALSE(names_a_test_hook(name)) << name;
    // The testing variant, built from the same objects, has them: the check
    // above would see a hook that came back into the runtime.
    const std::set<std::string> testing = defined_names(WIN32COMPAT_TESTING);
    EXPECT_TRUE(std::any_of(testing.begin(), testing.end(), names_a_test_hook));
}

}  // namespace
