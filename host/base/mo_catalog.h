// Message catalogs in GNU gettext's MO format, read by kalo itself on every
// platform (the C library's own reader trusts the file's offsets, so a
// damaged catalog would crash every command), and the message facet that
// serves them to kalo and, through the global locale, to the plug-in.
//
// The file, as the GNU gettext manual describes it: a header of 32-bit
// words in the byte order of the machine that wrote it, told by the magic
// number 0x950412DE (read as 0xDE120495 the file has the other order):
//   0 magic   4 revision   8 N strings   12 O table of originals
//   16 T table of translations   20 S hash table size   24 H hash table
// Tables O and T hold N pairs (length, offset) of NUL-terminated strings;
// the NUL is not counted in the length. An original "msgid\0msgid_plural"
// is a plural entry (its translation holds the forms, separated by NULs),
// "context\4msgid" one with a context, and the empty original the header.
// The hash table is an index only: the strings are read without it.
#pragma once

#include <cstdint>
#include <functional>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class mo_catalog {
public:
    // The catalog in bytes, or nothing when they are no MO file: a wrong
    // magic number, a major revision other than 0 or 1, or a table or string
    // that reaches past the end or lacks its NUL. Nothing is read outside
    // the bytes.
    static std::optional<mo_catalog> parse(std::string_view bytes);
    // The catalog in a file; nothing when it cannot be read or parsed.
    // damaged, when given, tells a file that is there but cannot be read or
    // is no catalog from one that is not there at all.
    static std::optional<mo_catalog> load(const std::string& path, bool* damaged = nullptr);

    // The translation of msgid (the singular for a plural entry, its first
    // form), or null. Entries with a context and the header are not found.
    const std::string* find(std::string_view msgid) const;
    std::size_t size() const { return texts_.size(); }
    // Every original the catalog translates, with its translation.
    const std::map<std::string, std::string, std::less<>>& entries() const { return texts_; }

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

// The languages to look catalogs up for, most wanted first, as gettext
// takes them: the colon-separated list in language when it is not empty,
// then the one locale name in lang, else the system's user language
// (a Windows locale name such as "de-DE"). Each name gives itself without
// its codeset, then without its territory ("de_DE.UTF-8@euro": de_DE@euro,
// de_DE, de@euro, de). A name "C" or "POSIX" ends the list: no translation.
std::vector<std::string> catalog_languages(const char* language, const char* lang, const std::string& user_language);

// A std::messages<char> facet over MO files in
// DIRECTORY/<language>/LC_MESSAGES/<catalog name>.mo: open() loads the
// first language's file that parses, get() looks the default text up there.
// A catalog that no language has opens as -1. A file that is there but
// damaged is passed over and told to on_damaged (with its path), once.
class mo_messages final : public std::messages<char> {
public:
    using damage_report = std::function<void(const std::string& path)>;
    mo_messages(std::string directory, std::vector<std::string> languages, std::size_t refs = 0,
                damage_report on_damaged = {});

protected:
    catalog do_open(const std::string& name, const std::locale&) const override;
    std::string do_get(catalog c, int set, int msgid, const std::string& dfault) const override;
    void do_close(catalog c) const override;

private:
    std::string directory_;
    std::vector<std::string> languages_;
    damage_report on_damaged_;
    mutable std::set<std::string> reported_;
    // Open catalogs by number; a closed one stays as an empty slot.
    mutable std::vector<std::optional<mo_catalog>> open_;
};

}  // namespace host
