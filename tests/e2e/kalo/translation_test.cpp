// Translations: the item name, the drive names and the host's own texts
// follow the user's language; unknown locales fall back without failing.
#include <gtest/gtest.h>

#include <libintl.h>

#include <cstring>
#include <locale>

#include "support.h"

extern "C" int _nl_msg_cat_cntr;

namespace hosttest {
namespace {

struct language_case {
    const char* language;
    const char* item;
    const char* drive_header;
    const char* missing_drive;
};

TEST(translation, item_name_and_host_texts_follow_language) {
    const language_case cases[] = {
        {"de", "Festplatten", "Laufwerk", "Laufwerk 9 gibt es nicht"},
        {"fr", "Disques durs", "Disque", "le disque 9 n'existe pas"},
        {"en", "Hard Disks", "Drive", "there is no drive 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        run_options o = no_machine_disks();
        o.env["LANGUAGE"] = c.language;
        auto r = run(local({"list"}), o);
        expect_clean(r);
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.item);
        EXPECT_EQ(r.out.find(std::string("  ") + c.drive_header + " "), r.out.find('\n') + 1) << r.out;
        auto j = run(local({"list", "--json"}), o);
        EXPECT_EQ(parse(j)["item"]["name"], c.item);
        auto e = run(local({"layout", "9"}), o);
        EXPECT_EQ(e.exit_code, 1);
        EXPECT_NE(e.err.find(c.missing_drive), std::string::npos) << e.err;
    }
}

TEST(translation, an_unknown_locale_falls_back_without_failing) {
    run_options o = no_machine_disks();
    o.env["LANG"] = "xx_YY.UTF-8";
    o.env["LC_ALL"] = "zz_ZZ.UTF-8";
    auto r = run(local({"list"}), o);
    expect_clean(r);
    EXPECT_EQ(r.out.rfind("Hard Disks\n", 0), 0u);
}

// The fallback name of a drive that nothing else names comes from the
// kalo_comp catalog the build installs, looked up as the plug-in does.
TEST(translation, the_catalog_translates_the_fallback_name) {
    fs::path locale_dir = fs::path(kalo()).parent_path() / ".." / "share" / "locale";
    bindtextdomain("kalo_comp", locale_dir.c_str());
    const std::pair<const char*, const char*> cases[] = {{"de", "Physikalisches Laufwerk %u"},
                                                         {"fr", "Disque physique %u"}};
    std::locale loc("C.UTF-8");
    const auto& facet = std::use_facet<std::messages<char>>(loc);
    for (const auto& [language, want] : cases) {
        setenv("LANGUAGE", language, 1);
        ++_nl_msg_cat_cntr;  // gettext's cache of translations knows nothing of LANGUAGE
        auto catalog = facet.open("kalo_comp", loc);
        ASSERT_GE(catalog, 0);
        EXPECT_EQ(facet.get(catalog, 0, 0, "Physical Drive %u"), want);
        EXPECT_EQ(facet.get(catalog, 0, 0, "Hard Disks"), language == std::string("de") ? "Festplatten" : "Disques durs");
        facet.close(catalog);
    }
    unsetenv("LANGUAGE");
    ++_nl_msg_cat_cntr;
}

}  // namespace
}  // namespace hosttest
