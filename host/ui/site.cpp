#include "ui/site.h"

#include <charconv>
#include <optional>
#include <string>

#include "base/failure.h"
#include "ui/page_assets.h"
#include "ui/page_texts.h"

namespace host::ui {

namespace {

reply text_reply(unsigned status, std::string text) {
    return reply{status, "text/plain; charset=utf-8", std::move(text) + "\n", {}};
}

reply json_reply(unsigned status, const json& doc) {
    // Texts from a disk may not be UTF-8: replaced, never a failure.
    return reply{status, "application/json", doc.dump(-1, ' ', false, json::error_handler_t::replace), {}};
}

reply asset_reply(const page_asset& a) {
    return reply{200, a.content_type, std::string(reinterpret_cast<const char*>(a.data), a.size), {}};
}

reply secured(reply r) {
    r.headers.emplace_back("Content-Security-Policy", std::string(content_security_policy));
    r.headers.emplace_back("X-Content-Type-Options", "nosniff");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Frame-Options", "DENY");
    r.headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
    return r;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// The value of name in a query "a=1&b=2", or nothing.
std::optional<std::string_view> parameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        std::string_view pair = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        if (pair.size() > name.size() && pair.substr(0, name.size()) == name && pair[name.size()] == '=')
            return pair.substr(name.size() + 1);
    }
    return std::nullopt;
}

// "/api/drives/3/layout" -> 3 and "layout".
bool drive_path(std::string_view path, std::uint32_t& n, std::string_view& what) {
    constexpr std::string_view prefix = "/api/drives/";
    if (path.substr(0, prefix.size()) != prefix) return false;
    path.remove_prefix(prefix.size());
    const std::size_t slash = path.find('/');
    if (slash == std::string_view::npos) return false;
    std::optional<std::uint64_t> index = number(path.substr(0, slash));
    if (!index || *index > 0xFFFFFFFFu) return false;
    n = static_cast<std::uint32_t>(*index);
    what = path.substr(slash + 1);
    return true;
}

reply refusal(verdict v) {
    switch (v) {
    case verdict::bad_host: return text_reply(403, "forbidden: the Host header does not name this server");
    case verdict::bad_origin: return text_reply(403, "forbidden: a request from another origin");
    case verdict::bad_method: {
        reply r = text_reply(405, "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD, POST");
        return r;
    }
    default: return text_reply(403, "forbidden: open the address with the token that kalo ui printed");
    }
}

}  // namespace

reply site::api(std::string_view path, std::string_view query) {
    try {
        // A job may be reading a drive on its own thread meanwhile.
        std::lock_guard hold(plugin_lock());
        if (path == "/api/jobs") return json_reply(200, jobs_.status());
        if (path == "/api/tree") return json_reply(200, api_.tree());
        if (path == "/api/texts") return json_reply(200, page_texts());
        std::uint32_t n = 0;
        std::string_view what;
        if (drive_path(path, n, what) && what == "layout") return json_reply(200, api_.layout(n));
        if (drive_path(path, n, what) && what == "sectors") {
            std::optional<std::uint64_t> lba = number(parameter(query, "lba").value_or(""));
            std::optional<std::uint64_t> count = number(parameter(query, "count").value_or("1"));
            if (!lba || !count || *count > sectors_per_request_limit)
                return json_reply(400, {{"error", "sectors takes lba=N and count=1.." +
                                                      std::to_string(sectors_per_request_limit)}});
            return json_reply(200, api_.sectors(n, *lba, static_cast<std::uint32_t>(*count)));
        }
        return json_reply(404, {{"error", "no such document"}});
    } catch (const failure& f) {
        return json_reply(f.code() == exit_usage ? 400 : 422, {{"error", f.what()}});
    }
}

// The requests that change something: a job started or stopped.
reply site::action(std::string_view path, const std::string& body) {
    try {
        if (path == "/api/jobs") {
            if (!jobs_.enabled())
                return json_reply(403, {{"error", "kalo ui was started without --jobs-dir: the page only reads"}});
            const json request = json::parse(body, nullptr, false);
            if (request.is_discarded()) return json_reply(400, {{"error", "a job is a JSON object"}});
            std::lock_guard hold(plugin_lock());
            return json_reply(202, jobs_.start(request));
        }
        if (path == "/api/jobs/stop") return json_reply(jobs_.stop() ? 202 : 409, jobs_.status());
        return json_reply(404, {{"error", "no such action"}});
    } catch (const failure& f) {
        return json_reply(f.code() == exit_usage ? 400 : 409, {{"error", f.what()}});
    }
}

reply site::route(std::string_view path, std::string_view query) {
    if (path.substr(0, 5) == "/api/") return api(path, query);
    if (path == "/") return asset_reply(*find_asset("index.html"));
    constexpr std::string_view assets = "/assets/";
    if (path.substr(0, assets.size()) == assets)
        if (const page_asset* a = find_asset(path.substr(assets.size()))) return asset_reply(*a);
    // The icon the plug-in names: drawn for this page as SVG.
    constexpr std::string_view icons = "/icons/";
    if (path.substr(0, icons.size()) == icons) {
        std::string_view name = path.substr(icons.size());
        name = name.substr(0, name.rfind('.'));
        if (const page_asset* a = find_asset("icons/" + std::string(name) + ".svg")) return asset_reply(*a);
    }
    return text_reply(404, "not found");
}

reply site::answer(const incoming& r) {
    const verdict v = guard_.judge({r.method, r.target, r.host, r.origin, r.cookie, r.fetch_site});
    if (v == verdict::set_cookie) {
        reply back{303, "text/plain; charset=utf-8", "", {}};
        back.headers.emplace_back("Location", request_guard::target_without_token(r.target));
        back.headers.emplace_back("Set-Cookie", guard_.cookie_header());
        return secured(back);
    }
    if (v != verdict::pass) return secured(refusal(v));
    const std::string_view target = r.target;
    const std::size_t q = target.find('?');
    if (r.method == "POST") return secured(action(target.substr(0, q), r.body));
    return secured(route(target.substr(0, q), q == std::string_view::npos ? "" : target.substr(q + 1)));
}

}  // namespace host::ui
