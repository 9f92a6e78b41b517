// Translations: the item name, the drive names and the host's own texts
// follow the user's language; unknown locales fall back without failing.
#include <gtest/gtest.h>

#include <libintl.h>

#include <cstring>
#include <fstream>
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

// A catalog folder of the test's own: the build's catalogs, with the files
// a case replaces.
struct catalog_folder {
    temp_dir dir;
    catalog_folder() {
        const fs::path built = fs::path(kalo()).parent_path() / ".." / "share" / "locale";
        fs::copy(built, dir.path(), fs::copy_options::recursive);
    }
    fs::path file(const char* language, const char* domain) const {
        return dir / (std::string(language) + "/LC_MESSAGES/" + domain + ".mo");
    }
    std::vector<std::uint8_t> bytes(const char* language, const char* domain) const {
        return read_file(file(language, domain));
    }
};

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | bytes.at(at + i);
    return value;
}

// A damaged catalog of kalo's or of the plug-in's, cut short or with a
// string's offset past its end, costs one warning line naming it and its
// translations; every command still runs, in English where the catalog
// was damaged.
TEST(translation, a_damaged_catalog_is_passed_over_with_one_warning) {
    struct damage {
        const char* what;
        std::vector<std::uint8_t> (*apply)(std::vector<std::uint8_t>);
    };
    const damage damages[] = {
        {"cut short", [](std::vector<std::uint8_t> b) {
             b.resize(b.size() / 2);
             return b;
         }},
        {"strings past the end", [](std::vector<std::uint8_t> b) {
             // Every original but the header at an offset far past the end.
             for (std::uint32_t i = 1; i < get32(b, 8); ++i) put32(b, get32(b, 12) + 8 * i + 4, 0x7FFFFFF0u);
             return b;
         }},
        {"tables past the end", [](std::vector<std::uint8_t> b) {
             put32(b, 16, static_cast<std::uint32_t>(b.size()));
             return b;
         }},
    };
    for (const char* domain : {"kalo", "kalo_comp"}) {
        for (const auto& d : damages) {
            SCOPED_TRACE(std::string(domain) + ": " + d.what);
            catalog_folder catalogs;
            kalo_test::write_file(catalogs.file("de", domain), d.apply(catalogs.bytes("de", domain)));
            run_options o = no_machine_disks();
            o.env["LANGUAGE"] = "de";
            o.env["KALO_LOCALEDIR"] = catalogs.dir.path().string();
            // In German when kalo's own catalog is the sound one.
            const std::string path = catalogs.file("de", domain).string();
            const bool host_damaged = std::string(domain) == "kalo";
            for (const auto& args : std::vector<std::vector<std::string>>{{"list"}, {"layout", "0"}, {"read", "0"}}) {
                SCOPED_TRACE(args[0]);
                auto r = run(local(args), o);
                EXPECT_EQ(r.exit_code, 0) << r.err;
                const auto lines = r.err_lines();
                EXPECT_EQ(lines.size(), 1u) << r.err;
                EXPECT_EQ(r.err.rfind("kalo: ", 0), 0u) << r.err;
                EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
                if (args[0] == "list") {
                    // The item's name is the plug-in's text, the header kalo's.
                    EXPECT_EQ(r.out.rfind(host_damaged ? "Festplatten\n  Drive " : "Hard Disks\n  Laufwerk ", 0), 0u)
                        << r.out;
                }
            }
            auto j = run(local({"list", "--json"}), o);
            EXPECT_EQ(j.exit_code, 0) << j.err;
            EXPECT_EQ(parse(j)["warnings"].size(), 1u) << j.out;
        }
    }
}

// A translation that does not fit its original's arguments (a stray %, a
// directive the original has not, one it lacks) is not used: the line
// shows the English text with every value, and the command succeeds. The
// other translations of the catalog still serve.
TEST(translation, a_translation_that_does_not_fit_its_arguments_shows_the_original) {
    const std::string msgfmt = find_program("msgfmt");
    if (msgfmt.empty()) GTEST_SKIP() << "msgfmt is not installed";
    const char* const original = "Drive %1%: %2%, %3% bytes (%4%), sector size %5%";
    const char* const bad[] = {
        "Laufwerk %1%: %2%, %3% Bytes (%4%), Sektorgröße %5% 100%",
        "Laufwerk %1%: %2%, %3% Bytes (%4%), Sektorgröße %5% %|",
        "Laufwerk %1%: %2%, %3% Bytes (%4%), Sektorgröße %6%",
        "Laufwerk %1%: %2%, %3% Bytes, Sektorgröße %5%",
        "Laufwerk %1%: %2%, %3% Bytes (%4%), Sektorgröße %5",
    };
    for (const char* translation : bad) {
        SCOPED_TRACE(translation);
        catalog_folder catalogs;
        const fs::path po = catalogs.dir / "kalo.po";
        std::ofstream(po) << "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                          << "msgid \"" << original << "\"\nmsgstr \"" << translation << "\"\n\n"
                          << "msgid \"Partition style: MBR, disk signature %1%\"\n"
                          << "msgstr \"Partitionsschema: MBR, Datenträgersignatur %1%\"\n";
        auto made = run({msgfmt, "-o", catalogs.file("de", "kalo").string(), po.string()});
        ASSERT_EQ(made.exit_code, 0) << made.err;
        run_options o = no_machine_disks();
        o.env["LANGUAGE"] = "de";
        o.env["KALO_LOCALEDIR"] = catalogs.dir.path().string();
        auto r = run(local({"layout", "0"}), o);
        expect_clean(r);
        EXPECT_NE(r.out.find("Drive 0: mbr.img, "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(" bytes ("), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("sector size 512\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Partitionsschema: MBR, Datenträgersignatur "), std::string::npos) << r.out;
    }
}

}  // namespace
}  // namespace hosttest
