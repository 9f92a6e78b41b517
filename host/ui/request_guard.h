// Who may talk to kalo ui's server: every request is judged here before
// anything of the drives is touched. The server reads whole disks, so it
// trusts nothing a browser sends on another site's behalf:
//   - the Host header must name the address served (a page of another site
//     that rebinds its own name to 127.0.0.1 sends its own name);
//   - the access token must come along, in the URL's query once (answered
//     with a cookie and a redirect that drops it from the address bar) or
//     in the cookie afterwards;
//   - an Origin header, when there is one, must be the server's own, and a
//     request that changes anything (POST) must carry it;
//   - GET and HEAD read, POST is the only other method there is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host::ui {

// What the guard needs of one request.
struct request_facts {
    std::string_view method;  // "GET", "POST", ...
    std::string_view target;  // path and query, as sent
    std::string_view host;    // the Host header; empty when missing
    std::string_view origin;  // the Origin header; empty when missing
    std::string_view cookie;  // the Cookie header; empty when missing
    std::string_view fetch_site;  // Sec-Fetch-Site; empty when missing
};

enum class verdict {
    pass,          // go on to the page or the API
    set_cookie,    // the token came in the query: cookie and redirect
    bad_host,      // 403: Host is not the address served
    bad_origin,    // 403: another site's request, or a POST without Origin
    no_token,      // 403: neither query nor cookie holds the token
    bad_method,    // 405
};

// The addresses a browser may name the server by, and its token.
class request_guard {
public:
    // authorities: "127.0.0.1:8034", "localhost:8034", "[::1]:8034"...
    request_guard(std::vector<std::string> authorities, std::string token);

    verdict judge(const request_facts& r) const;

    // The cookie the server sets once the token came in the query.
    std::string cookie_header() const;
    // The target without the token parameter, where set_cookie redirects.
    static std::string target_without_token(std::string_view target);

    const std::string& token() const { return token_; }

private:
    bool host_known(std::string_view host) const;
    bool origin_known(std::string_view origin) const;
    bool token_in_query(std::string_view target) const;
    bool token_in_cookie(std::string_view cookie) const;

    std::vector<std::string> authorities_;
    std::string token_;
};

// The name of the cookie that carries the token.
inline constexpr std::string_view token_cookie = "kalo_ui_token";

// Compares two texts in time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

// A new token: 32 random bytes from the system's generator, in hex.
std::string new_token();

}  // namespace host::ui
