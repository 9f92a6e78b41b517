// The identification parsers on arbitrary device replies: inquiry_name,
// clean_ascii, model_from_identify, identify_checksum_ok (and names_overlap,
// which combines their texts). The input is the reply; the first 512 bytes,
// padded with zeros, are also taken as IDENTIFY DEVICE data.
//
// Each result is compared with a plain restatement of the rule it follows,
// and the properties the naming relies on are checked: texts of 1 to 25
// bytes 01h..7Fh without a trailing blank, models of at most 40 bytes below
// 80h without NUL, the caller's text untouched on failure.
#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "drive_name.h"
#include "win32/identify.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "identify_text_fuzz: %s\n", what);
    std::abort();
}

#define CHECK(cond)                 \
    do {                            \
        if (!(cond)) fail(#cond);   \
    } while (0)

// Cut at the first 00h or byte of 80h and above, then drop trailing blanks.
std::string reference_clean(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c == 0 || c >= 0x80) break;
        out.push_back(static_cast<char>(c));
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool reference_inquiry_name(const std::uint8_t* data, std::size_t size, std::string& text) {
    if (size < 32) return false;
    std::string work = reference_clean(std::string(reinterpret_cast<const char*>(data) + 8, 8));
    if (work.empty()) return false;
    const unsigned char first = data[16];
    if ((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z')) work += ' ';
    work.append(reinterpret_cast<const char*>(data) + 16, 16);
    work = reference_clean(work);
    if (work.empty()) return false;
    text = work;
    return true;
}

std::string reference_model(const comp::identify_block& block) {
    char field[40];
    for (int k = 0; k < 20; ++k) {
        field[2 * k] = static_cast<char>(block[55 + 2 * k]);
        field[2 * k + 1] = static_cast<char>(block[54 + 2 * k]);
    }
    int length = 40;
    while (length > 0 && field[length - 1] == ' ') --length;
    std::string model;
    for (int i = 0; i < length && field[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(field[i]);
        model.push_back(c >= 0x80 ? '_' : static_cast<char>(c));
    }
    return model;
}

bool reference_checksum(const comp::identify_block& block) {
    if (block[510] != 0xA5) return true;
    unsigned sum = 0;
    for (BYTE b : block) sum += b;
    return sum % 256 == 0;
}

bool plain_identification_text(const std::string& text, std::size_t max) {
    if (text.empty() || text.size() > max || text.back() == ' ') return false;
    for (unsigned char c : text)
        if (c == 0 || c >= 0x80) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);

    const std::string untouched = "caller's text \x01";
    std::string text = untouched;
    std::string expected = untouched;
    const bool named = comp::inquiry_name(std::span<const BYTE>(data, size), text);
    CHECK(named == reference_inquiry_name(data, size, expected));
    CHECK(text == expected);
    if (named) CHECK(plain_identification_text(text, 25));

    std::string cleaned = raw;
    comp::clean_ascii(cleaned);
    CHECK(cleaned == reference_clean(raw));
    CHECK(raw.compare(0, cleaned.size(), cleaned) == 0);

    comp::identify_block block{};
    std::memcpy(block.data(), data, size < block.size() ? size : block.size());
    const std::string model = comp::model_from_identify(block);
    CHECK(model == reference_model(block));
    CHECK(model.size() <= 40);
    for (unsigned char c : model) CHECK(c != 0 && c < 0x80);

    CHECK(comp::identify_checksum_ok(block) == reference_checksum(block));

    // The naming joins a friendly name and a probe's text unless one holds
    // the other; the test must not depend on the order of its arguments.
    const std::string other = raw.substr(0, size / 2);
    const bool overlap = comp::names_overlap(model, other);
    CHECK(overlap == comp::names_overlap(other, model));
    CHECK(comp::names_overlap(model, model));
    if (named) CHECK(comp::names_overlap(text, text.substr(0, text.size() / 2)));
    return 0;
}
