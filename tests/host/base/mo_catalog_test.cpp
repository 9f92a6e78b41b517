// kalo's own reader of gettext's MO catalogs: files made by msgfmt in both
// byte orders, every truncation and damaged header refused without a read
// outside the bytes, the language list, and the message facet over a
// catalog folder.
#include "base/mo_catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>

#include "files.h"
#include "process.h"

namespace {

using host::catalog_languages;
using host::mo_catalog;
using host::mo_messages;

const char* const po_text = R"po(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"
"Plural-Forms: nplurals=2; plural=(n != 1);\n"

msgid "Hard Disks"
msgstr "Festplatten"

msgid "Physical Drive %u"
msgstr "Physisches Laufwerk %u"

msgctxt "menu"
msgid "Open"
msgstr "Öffnen (Menü)"

msgid "Open"
msgstr "Öffnen"

msgid "%1% drive"
msgid_plural "%1% drives"
msgstr[0] "%1% Laufwerk"
msgstr[1] "%1% Laufwerke"

msgid "untranslated"
msgstr ""

msgid "ディスク"
msgstr "Datenträger"
)po";

// A catalog made by msgfmt from po_text, in the byte order asked for.
std::string msgfmt_catalog(const kalo_test::temp_dir& dir, const std::string& endianness) {
    const std::string po = (dir / "de.po").string();
    std::ofstream(po) << po_text;
    const std::string mo = (dir / ("de-" + endianness + ".mo")).string();
    auto r = kalo_test::run_program({"msgfmt", "--endianness=" + endianness, "-o", mo, po});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto bytes = kalo_test::read_file(mo);
    return std::string(bytes.begin(), bytes.end());
}

// The bytes on a heap block of exactly their size, so that a read past the
// end is caught by AddressSanitizer.
std::optional<mo_catalog> parse_exact(const std::string& bytes) {
    std::unique_ptr<char[]> copy(new char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    return mo_catalog::parse(std::string_view(copy.get(), bytes.size()));
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

TEST(mo_catalog, reads_msgfmt_files_of_both_byte_orders) {
    kalo_test::temp_dir dir;
    for (const char* order : {"little", "big"}) {
        SCOPED_TRACE(order);
        const auto catalog = parse_exact(msgfmt_catalog(dir, order));
        ASSERT_TRUE(catalog);
        const struct {
            const char* msgid;
            const char* expected;  // null: not found
        } cases[] = {
            {"Hard Disks", "Festplatten"},
            {"Physical Drive %u", "Physisches Laufwerk %u"},
            {"Open", "Öffnen"},               // not the entry with a context
            {"%1% drive", "%1% Laufwerk"},    // a plural entry by its singular, first form
            {"%1% drives", nullptr},
            {"ディスク", "Datenträger"},
            {"untranslated", nullptr},        // an empty translation is none
            {"", nullptr},                    // the header
            {"Hard", nullptr},
            {"menu\4Open", nullptr},
        };
        for (const auto& c : cases) {
            const std::string* found = catalog->find(c.msgid);
            if (c.expected) {
                ASSERT_NE(found, nullptr) << c.msgid;
                EXPECT_EQ(*found, c.expected) << c.msgid;
            } else {
                EXPECT_EQ(found, nullptr) << c.msgid;
            }
        }
        EXPECT_EQ(catalog->size(), 5u);
    }
}

// A little-endian MO file of these pairs, laid out as msgfmt lays it out
// (header, both tables, then the strings), without a hash table.
std::string mo_file(const std::vector<std::pair<std::string, std::string>>& pairs) {
    const auto n = static_cast<std::uint32_t>(pairs.size());
    std::string bytes(28 + 16 * n, '\0');
    put32(bytes, 0, 0x950412DEu);
    put32(bytes, 8, n);
    put32(bytes, 12, 28);
    put32(bytes, 16, 28 + 8 * n);
    for (int table = 0; table < 2; ++table)
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::string& text = table == 0 ? pairs[i].first : pairs[i].second;
            put32(bytes, 28 + 8 * (table * n + i), static_cast<std::uint32_t>(text.size()));
            put32(bytes, 28 + 8 * (table * n + i) + 4, static_cast<std::uint32_t>(bytes.size()));
            bytes += text;
            bytes += '\0';
        }
    return bytes;
}

TEST(mo_catalog, reads_plural_context_and_empty_entries_as_gettext_does) {
    using namespace std::string_literals;
    const auto catalog = parse_exact(mo_file({{"", "Content-Type: text/plain; charset=UTF-8\n"},
                                              {"empty", ""},
                                              {"one\0many"s, "eins\0viele"s},
                                              {"ctx\4text", "mit Kontext"},
                                              {"text", "Text"}}));
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->find("empty"), nullptr);
    ASSERT_NE(catalog->find("one"), nullptr);
    EXPECT_EQ(*catalog->find("one"), "eins");
    EXPECT_EQ(catalog->find("many"), nullptr);
    ASSERT_NE(catalog->find("text"), nullptr);
    EXPECT_EQ(*catalog->find("text"), "Text");
    EXPECT_EQ(catalog->size(), 2u);
    EXPECT_TRUE(parse_exact(mo_file({})));
}

TEST(mo_catalog, refuses_every_truncation_and_damaged_header) {
    kalo_test::temp_dir dir;
    const std::string good = msgfmt_catalog(dir, "little");
    ASSERT_TRUE(parse_exact(good));
    // msgfmt writes the strings last: every shorter file cuts one short.
    for (std::size_t size = 0; size < good.size(); ++size)
        EXPECT_FALSE(parse_exact(good.substr(0, size))) << size << " of " << good.size() << " bytes";

    std::uint32_t count = 0, originals = 0, first_length = 0;
    std::memcpy(&count, good.data() + 8, 4);
    std::memcpy(&originals, good.data() + 12, 4);
    std::memcpy(&first_length, good.data() + originals + 8, 4);  // the second original: "%1% drive..."
    const struct {
        const char* what;
        std::size_t at;
        std::uint32_t value;
    } damages[] = {
        {"another magic number", 0, 0x950412DFu},
        {"major revision 2", 4, 0x00020000u},
        {"more strings than the file holds", 8, 0x20000000u},
        {"a count that overflows 32 bits of table", 8, 0xFFFFFFFFu},
        {"the originals' table past the end", 12, static_cast<std::uint32_t>(good.size() - 4)},
        {"the translations' table at 4 GiB", 16, 0xFFFFFFF0u},
        {"a string longer than the file", originals + 8, 0xFFFFFFFFu},
        {"a string at the very end", originals + 12, static_cast<std::uint32_t>(good.size())},
        {"a string that runs into its neighbour", originals + 8, first_length + 1},
    };
    for (const auto& d : damages) {
        std::string bytes = good;
        put32(bytes, d.at, d.value);
        EXPECT_FALSE(parse_exact(bytes)) << d.what;
    }
    // Minor revisions and the hash table's fields are not checked: a file of
    // revision 1.1 without a hash table still reads.
    std::string bytes = good;
    put32(bytes, 4, 0x00010001u);
    put32(bytes, 20, 0);
    put32(bytes, 24, 0xFFFFFFFFu);
    ASSERT_TRUE(parse_exact(bytes));
    EXPECT_EQ(*parse_exact(bytes)->find("Hard Disks"), "Festplatten");
    EXPECT_FALSE(mo_catalog::load((dir / "missing.mo").string()));
}

TEST(mo_catalog, languages_come_from_language_then_lang_then_the_user) {
    using list = std::vector<std::string>;
    const struct {
        const char* language;
        const char* lang;
        const char* user;
        list expected;
    } cases[] = {
        {nullptr, nullptr, "de-DE", {"de_DE", "de"}},
        {"", "", "fr-CA", {"fr_CA", "fr"}},
        {nullptr, "fr_FR.UTF-8", "de-DE", {"fr_FR", "fr"}},
        {"de:fr", "fr_FR.UTF-8", "ja-JP", {"de", "fr", "fr_FR"}},
        {"::pt_BR:", nullptr, "", {"pt_BR", "pt"}},
        {nullptr, "de_DE.UTF-8@euro", "", {"de_DE@euro", "de_DE", "de@euro", "de"}},
        {nullptr, "C.UTF-8", "de-DE", {}},
        {"de", "C", "", {"de"}},
        {nullptr, "POSIX", "", {}},
        {".UTF-8:@euro:de", "_DE", "", {"de", "_DE"}},  // no empty name
        {nullptr, nullptr, "", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog_languages(c.language, c.lang, c.user), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-") << " " << c.user;
    }
}

TEST(mo_messages, serves_the_first_language_that_has_the_catalog) {
    kalo_test::temp_dir dir;
    const std::string bytes = msgfmt_catalog(dir, "little");
    std::filesystem::create_directories(dir / "de/LC_MESSAGES");
    kalo_test::write_file(dir / "de/LC_MESSAGES/kalo_comp.mo",
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    // A damaged catalog of a language wanted first is passed over.
    std::filesystem::create_directories(dir / "de_AT/LC_MESSAGES");
    kalo_test::write_file(dir / "de_AT/LC_MESSAGES/kalo_comp.mo",
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), 40));

    std::locale with(std::locale::classic(), new mo_messages(dir.path().string(), {"fr", "de_AT", "de"}));
    const auto& facet = std::use_facet<std::messages<char>>(with);
    const auto first = facet.open("kalo_comp", with);
    ASSERT_GE(first, 0);
    EXPECT_EQ(facet.get(first, 0, 0, "Hard Disks"), "Festplatten");
    EXPECT_EQ(facet.get(first, 0, 0, "not in it"), "not in it");
    const auto second = facet.open("kalo_comp", with);
    EXPECT_NE(second, first);
    facet.close(first);
    EXPECT_EQ(facet.get(first, 0, 0, "Hard Disks"), "Hard Disks");
    EXPECT_EQ(facet.get(second, 0, 0, "Physical Drive %u"), "Physisches Laufwerk %u");
    EXPECT_EQ(facet.get(-1, 0, 0, "Hard Disks"), "Hard Disks");
    EXPECT_EQ(facet.get(99, 0, 0, "Hard Disks"), "Hard Disks");
    EXPECT_EQ(facet.open("kalo", with), -1);

    std::locale none(std::locale::classic(), new mo_messages(dir.path().string(), {"fr"}));
    EXPECT_EQ(std::use_facet<std::messages<char>>(none).open("kalo_comp", none), -1);
}

// A damaged file is told once, by its path, however often it is opened; a
// missing one and a sound one are not told.
TEST(mo_messages, tells_a_damaged_catalog_once_and_a_missing_one_never) {
    kalo_test::temp_dir dir;
    const std::string bytes = msgfmt_catalog(dir, "little");
    for (const char* language : {"de", "fr"}) std::filesystem::create_directories(dir / language / "LC_MESSAGES");
    kalo_test::write_file(dir / "de/LC_MESSAGES/kalo.mo",
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() - 1));
    kalo_test::write_file(dir / "fr/LC_MESSAGES/kalo.mo",
                          std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    std::vector<std::string> told;
    auto tell = [&told](const std::string& path) { told.push_back(path); };
    std::locale with(std::locale::classic(), new mo_messages(dir.path().string(), {"it", "de", "fr"}, 0, tell));
    const auto& facet = std::use_facet<std::messages<char>>(with);
    for (int i = 0; i < 3; ++i) {
        const auto c = facet.open("kalo", with);
        EXPECT_EQ(facet.get(c, 0, 0, "Hard Disks"), "Festplatten");  // from fr's sound file
    }
    EXPECT_EQ(facet.open("missing", with), -1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (dir / "de/LC_MESSAGES/kalo.mo").string());
    bool damaged = false;
    EXPECT_FALSE(mo_catalog::load((dir / "it/LC_MESSAGES/kalo.mo").string(), &damaged));
    EXPECT_FALSE(damaged);
    EXPECT_FALSE(mo_catalog::load((dir / "de/LC_MESSAGES/kalo.mo").string(), &damaged));
    EXPECT_TRUE(damaged);
}

}  // namespace
