// Why a drive cannot be read, from the Win32 code its open failed with, and
// what the plug-in's log lines mean.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "drives/drive_problem.h"
#include "drives/plugin_log.h"

namespace host {
namespace {

TEST(drive_problem, each_open_error_has_its_code_and_names_the_file) {
    const struct {
        std::uint32_t error;
        const char* code;
        const char* words;
    } cases[] = {
        {5, "permission_denied", "permission denied"},
        {32, "in_use", "in use"},
        {2, "not_found", "not found"},
        {3, "not_found", "not found"},
        {21, "no_medium", "no medium"},
        {87, "bad_sector_size", "sector size"},
        {4, "too_many_open_files", "too many open files"},
        {8, "out_of_memory", "out of memory"},
        {1117, "io_error", "input/output error"},
        {1450, "system_error", "(error 1450)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const drive_problem p = open_problem(c.error, "/dev/sdz");
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.file, "/dev/sdz");
        EXPECT_EQ(p.text.rfind("/dev/sdz: ", 0), 0u) << p.text;
        EXPECT_NE(p.text.find(c.words), std::string::npos) << p.text;
        EXPECT_EQ(p.text.find('\n'), std::string::npos) << p.text;
        // Without a file the reason stands alone.
        EXPECT_EQ(open_problem(c.error, "").text, p.text.substr(10));
    }
}

TEST(plugin_log, each_kind_of_line_is_told_apart_and_keeps_its_text) {
    const struct {
        const char* line;
        plugin_log_kind kind;
        const char* kept;  // a part of the line the warning must keep, or ""
    } cases[] = {
        {"Exception in plugins/comp/win32/setupapi_wrap(96): invalid handle\n", plugin_log_kind::name_lookup_open, ""},
        {"Exception in plugins/comp/win32/setupapi_wrap(96): std::bad_alloc\n", plugin_log_kind::name_lookup,
         "std::bad_alloc"},
        {"Exception in plugins/comp/item_impl(52): mode unknown", plugin_log_kind::enumeration, "mode unknown"},
        {"Exception in plugins/comp/comp(29): lookup failed\n", plugin_log_kind::translation, "lookup failed"},
        // A text that itself holds "(N): " is split at the source's own.
        {"Exception in plugins/comp/item_impl(52): at f(3): x", plugin_log_kind::enumeration, "at f(3): x"},
        {"Exception in plugins/comp/rwb_impl(7): new place", plugin_log_kind::other, "rwb_impl(7): new place"},
        {"something else entirely", plugin_log_kind::other, "something else entirely"},
        {"Exception in no parenthesis: x", plugin_log_kind::other, "no parenthesis: x"},
    };
    std::set<std::string> texts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const plugin_log_meaning m = explain_plugin_log_line(c.line);
        EXPECT_EQ(m.kind, c.kind);
        EXPECT_NE(m.text.find(c.kept), std::string::npos) << m.text;
        EXPECT_EQ(m.text.find('\n'), std::string::npos) << m.text;
        // The meaning is said in words, not as the exception's own line.
        EXPECT_EQ(m.text.find("Exception in plugins/comp/win32/setupapi_wrap"), std::string::npos) << m.text;
        texts.insert(m.text);
    }
    EXPECT_EQ(texts.size(), std::size(cases));
    // Control characters in the line cannot reach the terminal.
    EXPECT_EQ(explain_plugin_log_line("Exception in x/comp(1): a\x1b[2Jb").text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace host
