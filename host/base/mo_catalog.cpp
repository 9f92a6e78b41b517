#include "base/mo_catalog.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <iterator>

#include "base/text.h"

namespace host {

namespace {

constexpr std::uint32_t mo_magic = 0x950412DEu;
constexpr std::uint32_t mo_magic_swapped = 0xDE120495u;

// The 32-bit words of the file, in the byte order its magic number tells.
class mo_words {
public:
    explicit mo_words(std::string_view bytes) : bytes_(bytes) {}

    bool read(std::uint64_t at, std::uint32_t& value) const {
        if (at > bytes_.size() || bytes_.size() - at < 4) return false;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + at);
        value = swapped_ ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                         : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
        return true;
    }

    void swap_order() { swapped_ = !swapped_; }

    // String i of the table at table_offset: its bytes without the NUL,
    // which must follow them inside the file.
    bool string_at(std::uint32_t table_offset, std::uint32_t i, std::string_view& text) const {
        std::uint32_t length = 0, offset = 0;
        const std::uint64_t entry = std::uint64_t{table_offset} + std::uint64_t{i} * 8;
        if (!read(entry, length) || !read(entry + 4, offset)) return false;
        if (std::uint64_t{offset} + length >= bytes_.size() || bytes_[std::size_t{offset} + length] != '\0')
            return false;
        text = bytes_.substr(offset, length);
        return true;
    }

private:
    std::string_view bytes_;
    bool swapped_ = false;
};

}  // namespace

std::optional<mo_catalog> mo_catalog::parse(std::string_view bytes) {
    mo_words words(bytes);
    std::uint32_t magic = 0, revision = 0, count = 0, originals = 0, translations = 0;
    if (!words.read(0, magic)) return std::nullopt;
    if (magic == mo_magic_swapped) words.swap_order();
    else if (magic != mo_magic) return std::nullopt;
    if (!words.read(4, revision) || !words.read(8, count) || !words.read(12, originals) ||
        !words.read(16, translations))
        return std::nullopt;
    if ((revision >> 16) > 1) return std::nullopt;
    // Both tables inside the file before any string is looked at: a count
    // that no file of this size can hold is refused at once.
    for (std::uint32_t table : {originals, translations})
        if (std::uint64_t{table} + std::uint64_t{count} * 8 > bytes.size()) return std::nullopt;

    mo_catalog catalog;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string_view original, translation;
        if (!words.string_at(originals, i, original) || !words.string_at(translations, i, translation))
            return std::nullopt;
        // The header, entries with a context, and untranslated entries.
        if (original.empty() || original.find('\4') != std::string_view::npos || translation.empty()) continue;
        original = original.substr(0, original.find('\0'));
        translation = translation.substr(0, translation.find('\0'));
        catalog.texts_.insert_or_assign(std::string(original), std::string(translation));
    }
    return catalog;
}

std::optional<mo_catalog> mo_catalog::load(const std::string& path, bool* damaged) {
    if (damaged) *damaged = false;
    std::error_code ec;
    const bool there = std::filesystem::symlink_status(utf8_path(path), ec).type() != std::filesystem::file_type::not_found;
    std::ifstream file(utf8_path(path), std::ios::binary);
    std::optional<mo_catalog> catalog;
    if (file) {
        std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!file.bad()) catalog = parse(bytes);
    }
    if (damaged) *damaged = !catalog && there && !ec;
    return catalog;
}

const std::string* mo_catalog::find(std::string_view msgid) const {
    auto it = texts_.find(msgid);
    return it == texts_.end() ? nullptr : &it->second;
}

std::vector<std::string> catalog_languages(const char* language, const char* lang, const std::string& user_language) {
    std::vector<std::string> names;
    auto add_list = [&names](std::string_view list) {
        while (!list.empty()) {
            const std::size_t colon = list.find(':');
            if (colon != 0) names.emplace_back(list.substr(0, colon));
            if (colon == std::string_view::npos) break;
            list.remove_prefix(colon + 1);
        }
    };
    if (language && *language) add_list(language);
    if (lang && *lang) names.emplace_back(lang);
    else if (!user_language.empty()) {
        std::string name = user_language;  // "de-DE" is de_DE in gettext's spelling
        for (char& c : name)
            if (c == '-') c = '_';
        names.push_back(name);
    }

    std::vector<std::string> wanted;
    auto want = [&wanted](std::string name) {
        if (name.empty()) return;
        for (const auto& w : wanted)
            if (w == name) return;
        wanted.push_back(std::move(name));
    };
    for (const std::string& name : names) {
        const std::string base = name.substr(0, name.find_first_of(".@"));
        if (base == "C" || base == "POSIX") break;
        if (base.empty()) continue;  // ".UTF-8" or "@euro" names no language
        const std::size_t at = name.find('@');
        const std::string modifier = at == std::string::npos ? std::string() : name.substr(at);
        const std::string language_only = base.substr(0, base.find('_'));
        if (!modifier.empty()) want(base + modifier);
        want(base);
        if (!modifier.empty()) want(language_only + modifier);
        want(language_only);
    }
    return wanted;
}

mo_messages::mo_messages(std::string directory, std::vector<std::string> languages, std::size_t refs,
                         damage_report on_damaged)
    : std::messages<char>(refs),
      directory_(std::move(directory)),
      languages_(std::move(languages)),
      on_damaged_(std::move(on_damaged)) {}

std::messages_base::catalog mo_messages::do_open(const std::string& name, const std::locale&) const {
    for (const std::string& language : languages_) {
        const std::string path = directory_ + "/" + language + "/LC_MESSAGES/" + name + ".mo";
        bool damaged = false;
        if (auto found = mo_catalog::load(path, &damaged)) {
            open_.push_back(std::move(found));
            return static_cast<catalog>(open_.size() - 1);
        }
        if (damaged && on_damaged_ && reported_.insert(path).second) on_damaged_(path);
    }
    return -1;
}

std::string mo_messages::do_get(catalog c, int, int, const std::string& dfault) const {
    if (c < 0 || static_cast<std::size_t>(c) >= open_.size() || !open_[c]) return dfault;
    const std::string* text = open_[c]->find(dfault);
    return text ? *text : dfault;
}

void mo_messages::do_close(catalog c) const {
    if (c >= 0 && static_cast<std::size_t>(c) < open_.size()) open_[c].reset();
}

}  // namespace host
