// The guard of kalo ui's server, case by case: what a page of another site,
// a rebound host name or a request without the token gets.
#include "ui/request_guard.h"

#include <gtest/gtest.h>

namespace host::ui {
namespace {

const std::string token(64, 'a');
const std::string cookie = "kalo_ui_token=" + token;

request_guard loopback_guard() { return request_guard({"127.0.0.1:8034", "localhost:8034"}, token); }

struct guard_case {
    const char* what;
    request_facts facts;
    verdict expected;
};

TEST(request_guard, judges_host_origin_token_and_method) {
    const std::string query = "/?token=" + token;
    const std::string other_token = "kalo_ui_token=" + std::string(64, 'b');
    // The facts hold views: the texts they view live here.
    const std::string among_cookies = "x=1; " + cookie + "; y=2", among_parameters = "/?a=1&token=" + token;
    const std::string cookie_start = cookie.substr(0, cookie.size() - 1), cookie_more = cookie + "0";
    const std::string other_name = "token=" + token;
    const guard_case cases[] = {
        {"the page with its cookie", {"GET", "/", "127.0.0.1:8034", "", cookie, ""}, verdict::pass},
        {"localhost, any case", {"GET", "/", "LocalHost:8034", "", cookie, ""}, verdict::pass},
        {"HEAD reads", {"HEAD", "/", "127.0.0.1:8034", "", cookie, ""}, verdict::pass},
        {"the cookie among others", {"GET", "/", "127.0.0.1:8034", "", among_cookies, ""}, verdict::pass},
        {"the token in the query", {"GET", query, "127.0.0.1:8034", "", "", ""}, verdict::set_cookie},
        {"the token among other parameters", {"GET", among_parameters, "127.0.0.1:8034", "", "", ""},
         verdict::set_cookie},
        {"our own Origin", {"GET", "/", "127.0.0.1:8034", "http://127.0.0.1:8034", cookie, "same-origin"}, verdict::pass},
        {"a POST from our own Origin", {"POST", "/api/x", "127.0.0.1:8034", "http://localhost:8034", cookie, ""},
         verdict::pass},
        {"no token", {"GET", "/", "127.0.0.1:8034", "", "", ""}, verdict::no_token},
        {"another token", {"GET", "/", "127.0.0.1:8034", "", other_token, ""}, verdict::no_token},
        {"the token's start", {"GET", "/", "127.0.0.1:8034", "", cookie_start, ""},
         verdict::no_token},
        {"the token with more", {"GET", "/", "127.0.0.1:8034", "", cookie_more, ""}, verdict::no_token},
        {"the token under another name", {"GET", "/", "127.0.0.1:8034", "", other_name, ""}, verdict::no_token},
        {"the token in the query of a POST",
         {"POST", query, "127.0.0.1:8034", "http://127.0.0.1:8034", "", ""}, verdict::no_token},
        {"a rebound name", {"GET", "/", "evil.example:8034", "", cookie, ""}, verdict::bad_host},
        {"a rebound name with the query", {"GET", query, "evil.example:8034", "", "", ""}, verdict::bad_host},
        {"no port", {"GET", "/", "127.0.0.1", "", cookie, ""}, verdict::bad_host},
        {"another port", {"GET", "/", "127.0.0.1:80", "", cookie, ""}, verdict::bad_host},
        {"a name that begins like ours", {"GET", "/", "127.0.0.1:80345", "", cookie, ""}, verdict::bad_host},
        {"no Host", {"GET", "/", "", "", cookie, ""}, verdict::bad_host},
        {"a foreign Origin on a read", {"GET", "/", "127.0.0.1:8034", "http://evil.example", cookie, ""},
         verdict::bad_origin},
        {"our host over https", {"GET", "/", "127.0.0.1:8034", "https://127.0.0.1:8034", cookie, ""},
         verdict::bad_origin},
        {"Origin null", {"GET", "/", "127.0.0.1:8034", "null", cookie, ""}, verdict::bad_origin},
        {"a cross-site fetch", {"GET", "/", "127.0.0.1:8034", "", cookie, "cross-site"}, verdict::bad_origin},
        {"a POST from a foreign Origin", {"POST", "/api/x", "127.0.0.1:8034", "http://evil.example:8034", cookie, ""},
         verdict::bad_origin},
        {"a POST without Origin", {"POST", "/api/x", "127.0.0.1:8034", "", cookie, ""}, verdict::bad_origin},
        {"PUT", {"PUT", "/", "127.0.0.1:8034", "http://127.0.0.1:8034", cookie, ""}, verdict::bad_method},
        {"OPTIONS", {"OPTIONS", "/", "127.0.0.1:8034", "", cookie, ""}, verdict::bad_method},
    };
    const request_guard guard = loopback_guard();
    for (const auto& c : cases) EXPECT_EQ(guard.judge(c.facts), c.expected) << c.what;
}

TEST(request_guard, redirects_to_the_same_path_without_the_token) {
    EXPECT_EQ(request_guard::target_without_token("/?token=abc"), "/");
    EXPECT_EQ(request_guard::target_without_token("/api/tree?a=1&token=abc&b=2"), "/api/tree?a=1&b=2");
    EXPECT_EQ(request_guard::target_without_token("/x"), "/x");
    EXPECT_EQ(request_guard::target_without_token("//evil.example/?token=abc"), "/");
    EXPECT_EQ(request_guard::target_without_token("http://evil.example/?token=abc"), "/");
    EXPECT_EQ(loopback_guard().cookie_header(), cookie + "; Path=/; HttpOnly; SameSite=Strict");
}

TEST(request_guard, tokens_are_new_each_time_and_compare_whole) {
    const std::string a = new_token(), b = new_token();
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
    EXPECT_TRUE(same_secret(a, a));
    EXPECT_FALSE(same_secret(a, b));
    EXPECT_FALSE(same_secret(a, a.substr(0, 63)));
    std::string last = a;
    last.back() = last.back() == '0' ? '1' : '0';
    EXPECT_FALSE(same_secret(a, last));
}

}  // namespace
}  // namespace host::ui
