// Which translations fit their original's arguments, and the build's check
// of compiled catalogs, which refuses a catalog holding one that does not.
#include "base/pattern_fit.h"

#include <gtest/gtest.h>

#include <fstream>

#include "files.h"
#include "process.h"

namespace {

TEST(pattern_fit, a_translation_fits_with_the_same_arguments_and_no_stray_percent) {
    const struct {
        const char* original;
        const char* translation;
        bool fits;
    } cases[] = {
        {"drive %1% of %2%", "%2%: Laufwerk %1%", true},        // another order
        {"drive %1%", "Laufwerk %1% (%1%)", true},              // one argument twice
        {"100%% of %1%", "%1% zu 100%%", true},                 // a percent sign as %%
        {"no arguments", "keine Argumente", true},
        {"drive %10%", "Laufwerk %10%", true},
        {"drive %1%", "Laufwerk %1% 100%", false},              // a stray % at the end
        {"drive %1%", "Laufwerk %1% zu 50% voll", false},       // a stray % inside
        {"drive %1%", "Laufwerk %1", false},                    // an unclosed directive
        {"drive %1%", "Laufwerk %|1$s|", false},                // another kind of directive
        {"drive %1%", "Laufwerk %2%", false},                   // another argument
        {"drive %1% of %2%", "Laufwerk %1%", false},            // an argument dropped
        {"drive %1%", "Laufwerk %1% von %2%", false},           // one that is not given
        {"drive %1%", "Laufwerk %0%", false},                   // no argument 0
        {"done", "fertig %", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(host::translation_fits(c.original, c.translation), c.fits) << c.original << " -> " << c.translation;
}

// The checker on a catalog of translations that fit passes; one that does
// not fails with a line naming the original, and so does a file that is no
// catalog.
TEST(pattern_fit, the_build_check_refuses_a_catalog_with_a_misfit) {
    if (kalo_test::find_program("msgfmt").empty()) GTEST_SKIP() << "msgfmt is not installed";
    kalo_test::temp_dir dir;
    auto catalog = [&dir](const char* name, const char* translation) {
        const auto po = dir / (std::string(name) + ".po");
        std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                          << "msgid \"ok %1%\"\nmsgstr \"gut %1%\"\n\n"
                          << "msgid \"drive %1% of %2%\"\nmsgstr \"" << translation << "\"\n";
        const auto mo = (dir / (std::string(name) + ".mo")).string();
        EXPECT_EQ(kalo_test::run_program({"msgfmt", "-o", mo, po.string()}).exit_code, 0);
        return mo;
    };
    const std::string good = catalog("good", "Laufwerk %1% von %2%");
    const std::string bad = catalog("bad", "Laufwerk %1% von %2% zu 100%");
    auto passed = kalo_test::run_program({KALO_CHECK_CATALOG, good});
    EXPECT_EQ(passed.exit_code, 0) << passed.err;
    auto refused = kalo_test::run_program({KALO_CHECK_CATALOG, good, bad});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err_lines().size(), 1u) << refused.err;
    EXPECT_NE(refused.err.find(bad + ": the translation of \"drive %1% of %2%\""), std::string::npos) << refused.err;
    const auto junk = dir.write("junk.mo", std::vector<std::uint8_t>(64, 0xDE));
    EXPECT_EQ(kalo_test::run_program({KALO_CHECK_CATALOG, junk.string()}).exit_code, 1);
}

}  // namespace
