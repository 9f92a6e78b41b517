#include "ui/ui_command.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/output.h"
#include "imaging/interrupts.h"
#include "ui/http_server.h"
#include "ui/site.h"

namespace host::ui {

namespace {

// The names a browser may give in its Host header: the address served and,
// on loopback, "localhost" too.
std::vector<std::string> authorities(const http_server& server) {
    const std::string port = std::to_string(server.port());
    std::vector<std::string> names{server.url_host() + ":" + port};
    if (server.loopback()) names.push_back("localhost:" + port);
    if (server.port() == 80) {
        names.push_back(server.url_host());
        if (server.loopback()) names.push_back("localhost");
    }
    return names;
}

// An address for every interface cannot be checked against the Host
// header: which of the machine's names a browser uses is unknown.
void refuse_wildcard(const std::string& address) {
    if (address == "0.0.0.0" || address == "::" || address == "[::]")
        throw failure(tr("--listen needs one address of this machine, not one for all of them: the server checks "
                         "that requests name the address it serves"),
                      exit_usage);
}

}  // namespace

void ui_command(plugin_session& session, remote_publication* remote, const ui_options& options) {
    refuse_wildcard(options.listen);
    std::optional<jobs_folder> folder;
    if (!options.jobs_dir.empty()) folder.emplace(options.jobs_dir);
    std::string address = options.listen;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
    http_server server(address, options.port);
    if (!server.loopback())
        warn(trf("the page is reachable from other machines at %1%, and its token travels unencrypted",
                 server.url_host()));
    request_guard guard(authorities(server), new_token());
    const std::string url =
        "http://" + server.url_host() + ":" + std::to_string(server.port()) + "/?token=" + guard.token();
    if (options.json)
        print_json({{"url", url}, {"address", server.url_host()}, {"port", server.port()}});
    else
        out(trf("kalo ui: %1%", url) + "\n" + tr("Open the address in a browser; Ctrl-C stops the server.") + "\n");
    std::fflush(output_stream());

    interrupt_guard stops;
    // Declared after the guard: a job still running at the end is stopped
    // and waited for before the signals go back to what they were.
    job_runner jobs(session, remote, std::move(folder));
    site pages(drive_api(session, remote), std::move(guard), jobs);
    // The interrupt flag stops the server too, unless the page's stop
    // button raised it (as SIGINT) for the job alone: a SIGINT in the
    // moment between the button and the job's end is taken as the
    // button's, any other signal stops the server.
    server.run([&pages](const incoming& r) { return pages.answer(r); },
               [&jobs] { return interrupted && !(jobs.stopping() && interrupted == SIGINT); });
}

}  // namespace host::ui
