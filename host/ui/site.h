// What kalo ui answers: every request passes the guard first; then the
// page's files, the plug-in's icon and the JSON API. Every reply, a refusal
// too, carries the headers that keep a browser from running anything that
// did not come from here (Content-Security-Policy) and from leaking the
// token (no Referer, no caching).
#pragma once

#include <string_view>

#include "ui/drive_api.h"
#include "ui/http_server.h"
#include "ui/job_runner.h"
#include "ui/request_guard.h"

namespace host::ui {

// The policy every reply carries: scripts, styles, pictures and requests
// from this server only; no frames, no plug-ins, no forms elsewhere.
inline constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

class site {
public:
    site(drive_api api, request_guard guard, job_runner& jobs) : api_(api), guard_(std::move(guard)), jobs_(jobs) {}

    reply answer(const incoming& request);

private:
    reply route(std::string_view path, std::string_view query);
    reply api(std::string_view path, std::string_view query);
    reply action(std::string_view path, const std::string& body);

    drive_api api_;
    request_guard guard_;
    job_runner& jobs_;
};

}  // namespace host::ui
