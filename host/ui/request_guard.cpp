#include "ui/request_guard.h"

#include <algorithm>
#include <cctype>
#include <random>

namespace host::ui {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Calls f(name, value) for each "name=value" of text split at sep.
template <typename F>
bool any_pair(std::string_view text, char sep, F f) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find(sep), text.size());
        std::string_view pair = trim(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && f(pair.substr(0, eq), pair.substr(eq + 1))) return true;
    }
    return false;
}

std::string_view query_of(std::string_view target) {
    const std::size_t q = target.find('?');
    return q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string new_token() {
    std::random_device system_random;
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (int word = 0; word < 8; ++word) {
        std::uint32_t bits = system_random();
        for (int nibble = 0; nibble < 8; ++nibble, bits >>= 4) token += digits[bits & 15];
    }
    return token;
}

request_guard::request_guard(std::vector<std::string> authorities, std::string token)
    : authorities_(std::move(authorities)), token_(std::move(token)) {}

bool request_guard::host_known(std::string_view host) const {
    return std::any_of(authorities_.begin(), authorities_.end(),
                       [&](const std::string& a) { return same_ignoring_case(a, host); });
}

bool request_guard::origin_known(std::string_view origin) const {
    constexpr std::string_view scheme = "http://";
    if (origin.size() <= scheme.size() || !same_ignoring_case(origin.substr(0, scheme.size()), scheme)) return false;
    return host_known(origin.substr(scheme.size()));
}

bool request_guard::token_in_query(std::string_view target) const {
    return any_pair(query_of(target), '&', [&](std::string_view name, std::string_view value) {
        return name == "token" && same_secret(value, token_);
    });
}

bool request_guard::token_in_cookie(std::string_view cookie) const {
    return any_pair(cookie, ';', [&](std::string_view name, std::string_view value) {
        return name == token_cookie && same_secret(value, token_);
    });
}

verdict request_guard::judge(const request_facts& r) const {
    if (!host_known(trim(r.host))) return verdict::bad_host;
    const bool reads = r.method == "GET" || r.method == "HEAD";
    if (!reads && r.method != "POST") return verdict::bad_method;
    if (!r.origin.empty() && !origin_known(trim(r.origin))) return verdict::bad_origin;
    if (r.fetch_site == "cross-site") return verdict::bad_origin;
    if (!reads && r.origin.empty()) return verdict::bad_origin;
    if (token_in_cookie(r.cookie)) return verdict::pass;
    if (reads && token_in_query(r.target)) return verdict::set_cookie;
    return verdict::no_token;
}

std::string request_guard::cookie_header() const {
    return std::string(token_cookie) + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict";
}

std::string request_guard::target_without_token(std::string_view target) {
    const std::size_t q = target.find('?');
    // Only a path of this server: "//elsewhere" would send the browser away.
    const std::string_view path = target.substr(0, q);
    const bool here = !path.empty() && path[0] == '/' && path.substr(0, 2) != "//";
    std::string kept = here ? std::string(path) : std::string(1, '/');
    if (q == std::string_view::npos) return kept;
    char separator = '?';
    any_pair(target.substr(q + 1), '&', [&](std::string_view name, std::string_view value) {
        if (name == "token") return false;
        kept.push_back(separator);
        kept.append(name).append("=").append(value);
        separator = '&';
        return false;
    });
    return kept;
}

}  // namespace host::ui
