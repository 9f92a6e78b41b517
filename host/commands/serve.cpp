#include "commands/serve.h"

#include <cstdio>
#include <array>
#include <cctype>
#include <cstring>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/failure.h"
#include "base/i18n.h"
#include "base/text.h"
#include "commands/options.h"
#include "platform/platform.h"
#include "platform/server_process.h"
#include "views/partition_view.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// The longest path a Unix socket address holds (sun_path less its NUL).
constexpr std::size_t socket_path_limit = 107;
constexpr const char* plugin_file = "nbdkit-kalo-plugin.so";

// Text for a URI: every byte but the unreserved ones, and those in keep,
// percent-encoded.
std::string percent_encoded(const std::string& text, const char* keep = "") {
    static const char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (c && std::strchr(keep, c))) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += digits[c >> 4];
            encoded += digits[c & 15];
        }
    }
    return encoded;
}

// The export name as a URI's path.
std::string uri_path(const std::string& name) { return percent_encoded(name); }

// The address without the brackets an IPv6 address may come in.
std::string bare_address(const std::string& text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
    return text;
}

// The four numbers of an IPv4 address in dotted decimal, if it is one.
std::optional<std::array<unsigned, 4>> ipv4_address(const std::string& text) {
    std::array<unsigned, 4> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        std::size_t digits = 0;
        unsigned value = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 3) {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return std::nullopt;
        parts[i] = value;
        if (i < 3 && (at >= text.size() || text[at++] != '.')) return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    return parts;
}

std::string absolute(const std::string& path) { return fs::absolute(path).lexically_normal().string(); }

void check_readable_file(const std::string& path, const char* option) {
    std::error_code ec;
    auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
        std::error_code why = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
        throw failure(trf("%1% %2%: %3%", option, path, error_code_text(why)), exit_usage);
    }
    if (!fs::is_regular_file(status)) throw failure(trf("%1% %2%: not a file", option, path), exit_usage);
    // Opened to see that it can be read; nothing of it is read here.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) throw failure(trf("%1% %2%: the file cannot be read", option, path), exit_usage);
}

void check_socket_path(const std::string& path) {
    if (path.size() > socket_path_limit)
        throw failure(trf("--socket %1%: a socket path holds at most %2% bytes", path, socket_path_limit), exit_usage);
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec)
        throw failure(trf("--socket %1%: something of that name exists already; remove it or choose another path", path));
    fs::path parent = fs::path(path).parent_path();
    if (parent.empty()) parent = ".";
    if (!fs::is_directory(parent, ec))
        throw failure(trf("--socket %1%: there is no folder %2%", path, parent.string()), exit_usage);
}

}  // namespace

bool valid_listen_address(const std::string& text) {
    const std::string address = bare_address(text);
    if (address.empty() || address.size() > 253) return false;
    const bool ipv6 = address.find(':') != std::string::npos;
    for (unsigned char c : address) {
        const bool allowed = ipv6 ? std::isxdigit(c) || c == ':' || c == '.' : std::isalnum(c) || c == '-' || c == '.';
        if (!allowed) return false;
    }
    return address.front() != '-';
}

bool loopback_address(const std::string& text) {
    std::string address = bare_address(text);
    for (char& c : address) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (address == "localhost" || address == "::1" || address == "0:0:0:0:0:0:0:1") return true;
    if (address.rfind("::ffff:", 0) == 0) address = address.substr(7);
    const auto ipv4 = ipv4_address(address);
    return ipv4 && (*ipv4)[0] == 127;
}

namespace {

// Where nbdkit listens, and where clients find the export: the Unix socket,
// or the TCP port on the loopback address unless --listen names another;
// beyond loopback without TLS, a warning for the user.
void add_listener(serve_plan& plan, const serve_options& o, bool tls) {
    if (!o.socket.empty()) {
        plan.socket = absolute(o.socket);
        plan.argv.insert(plan.argv.end(), {"-U", plan.socket});
        plan.uri = std::string(tls ? "nbds+unix" : "nbd+unix") + ":///" + uri_path(o.export_name) + "?socket=" +
                   percent_encoded(plan.socket, "/");
        return;
    }
    const std::string address = o.listen.empty() ? std::string("localhost") : bare_address(o.listen);
    plan.argv.insert(plan.argv.end(), {"-i", address, "-p", std::to_string(o.port)});
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    plan.uri = std::string(tls ? "nbds" : "nbd") + "://" + host + ":" + std::to_string(o.port) + "/" +
               uri_path(o.export_name);
    if (!tls && !loopback_address(address))
        plan.warning = trf("serving on %1% beyond the loopback address without TLS: anyone who can reach this machine "
                           "on port %2% reads the drive (--tls-psk or --tls-certificates keep them out)",
                           address, o.port);
}

// The drive source's parameters, which the plugin opens the drive with, and
// the part of it exported.
void add_plugin_arguments(serve_plan& plan, std::uint32_t n, const serve_options& o, const source_options& source,
                          const std::string& plugin, const std::optional<partition_choice>& part) {
    plan.argv.push_back(plugin);
    plan.argv.push_back("drive=" + std::to_string(n));
    plan.argv.push_back("plugin=" + absolute(source.plugin.empty() ? platform::default_plugin_path() : source.plugin));
    for (const auto& disk : source.disks) plan.argv.push_back("disk=" + disk);
    for (const auto& remote : source.remotes) plan.argv.push_back("remote=" + remote);
    if (!source.log.empty()) plan.argv.push_back("log=" + absolute(source.log));
    if (source.verbose) plan.argv.push_back("verbose=1");
    plan.argv.push_back("io-timeout=" + std::to_string(source.io_timeout));
    plan.argv.push_back("connections=" + std::to_string(source.connections));
    if (!o.export_name.empty()) plan.argv.push_back("export=" + o.export_name);
    if (part) {
        plan.argv.push_back("offset=" + std::to_string(part->start));
        plan.argv.push_back("length=" + std::to_string(part->length));
    }
}

// What kalo says once nbdkit serves: the text line and the JSON document.
void describe_plan(serve_plan& plan, std::uint32_t n, const drive_entry& d, const serve_options& o,
                   const std::optional<partition_choice>& part) {
    const std::string name = d.has_name ? d.name : std::string();
    const std::string shown_name = d.has_name ? printable(name) : tr("(no name)");
    plan.ready_line = (part ? trf("Serving partition %1% of drive %2% (%3%) read-only at %4%",
                                  partition_label(*part), n, shown_name, printable(plan.uri))
                            : trf("Serving drive %1% (%2%) read-only at %3%", n, shown_name, printable(plan.uri))) +
                      "\n";
    plan.info = {{"drive", n},
                 {"name", d.has_name ? json(name) : json(nullptr)},
                 {"size", part ? part->length : d.size},
                 {"sector_size", d.sector_size},
                 {"export_name", o.export_name},
                 {"uri", plan.uri},
                 {"tls", !o.tls_psk.empty() ? json("psk") : !o.tls_certificates.empty() ? json("certificates")
                                                                                          : json(nullptr)}};
    if (part) plan.info["partition"] = partition_json(*part);
}

}  // namespace

serve_plan plan_serve(environment& env, std::uint32_t n, const serve_options& o, const source_options& source) {
    if (!platform::server_available())
        throw failure(tr("kalo serve is not available on this platform: it needs nbdkit, which runs on Linux"));
    if (!o.tls_psk.empty()) check_readable_file(o.tls_psk, "--tls-psk");
    if (!o.tls_certificates.empty() && !fs::is_directory(o.tls_certificates))
        throw failure(trf("--tls-certificates %1%: not a folder", o.tls_certificates), exit_usage);
    // A killed kalo serve's socket would refuse the same command; a folder
    // of its would stay in the temporary folder for good.
    platform::remove_abandoned_server_files();
    if (!o.socket.empty()) check_socket_path(absolute(o.socket));
    const drive_entry& d = readable_drive(env.session, n);
    std::optional<partition_choice> part;
    if (o.partition) part = resolve_partition(*o.partition, d, env.remote);

    const std::string nbdkit = platform::find_in_path("nbdkit");
    if (nbdkit.empty()) throw failure(tr("nbdkit is not installed (Debian package nbdkit): kalo serve needs it"));
    const std::string plugin = platform::library_dir() + "/" + plugin_file;
    if (!fs::exists(plugin)) throw failure(trf("the nbdkit plugin of kalo is not installed (%1% is missing)", plugin));

    serve_plan plan;
    plan.private_dir = platform::make_private_dir(o.socket.empty() ? std::string() : absolute(o.socket));
    if (plan.private_dir.empty()) throw failure(tr("cannot make a private folder for nbdkit's pid file"));
    plan.pid_file = plan.private_dir + "/nbdkit.pid";
    // One thread per connection. With more, a client that goes away while
    // several of its replies are in flight makes nbdkit (1.32) abort on its
    // closed socket, which would end the server for every other client.
    // Connections are still served in parallel by the plugin's reader
    // processes; a connection's own requests are answered in turn.
    plan.argv = {nbdkit, "-f", "--exit-with-parent", "-r", "-t", "1", "-P", plan.pid_file};
    const bool tls = !o.tls_psk.empty() || !o.tls_certificates.empty();
    add_listener(plan, o, tls);
    // The key file's path goes to nbdkit, which reads it; kalo never does.
    if (!o.tls_psk.empty()) plan.argv.insert(plan.argv.end(), {"--tls=require", "--tls-psk=" + absolute(o.tls_psk)});
    if (!o.tls_certificates.empty())
        plan.argv.insert(plan.argv.end(), {"--tls=require", "--tls-certificates=" + absolute(o.tls_certificates)});
    add_plugin_arguments(plan, n, o, source, plugin, part);
    if (!source.log.empty()) plan.log = absolute(source.log);
    describe_plan(plan, n, d, o, part);
    return plan;
}

namespace {

// nbdkit's reason, from the last line it wrote: "nbdkit: error: bind:
// Address already in use" is "bind: Address already in use".
std::string server_reason(const std::string& messages) {
    std::string line;
    std::size_t end = messages.find_last_not_of("\r\n");
    if (end != std::string::npos) {
        const std::size_t start = messages.find_last_of('\n', end);
        line = messages.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
    }
    for (const char* prefix : {"nbdkit: ", "error: "})
        if (line.rfind(prefix, 0) == 0) line = line.substr(std::strlen(prefix));
    return line.empty() ? tr("it said nothing") : printable(line);
}

// All that nbdkit said, for the --log file where one was given.
void keep_in_log(const std::string& log, const std::string& messages) {
    if (log.empty() || messages.empty()) return;
    if (std::FILE* file = platform::open_file(log, "a")) {
        std::fwrite(messages.data(), 1, messages.size(), file);
        std::fclose(file);
    }
}

}  // namespace

void run_serve(const serve_plan& plan, bool as_json) {
    if (!plan.warning.empty()) warn(plan.warning);
    auto ready = [&] {
        try {
            if (as_json)
                print_json(plan.info);
            else
                out(plan.ready_line);
            std::fflush(output_stream());
        } catch (const failure&) {
            // Standard output is gone; the server serves all the same, and
            // the end of the run reports the lost output.
        }
    };
    platform::server_outcome outcome = platform::run_server(plan.argv, plan.pid_file, ready);
    std::error_code ec;
    platform::remove_private_dir(plan.private_dir);
    if (!plan.socket.empty() && fs::is_socket(fs::symlink_status(plan.socket, ec))) fs::remove(plan.socket, ec);
    if (!outcome.started) throw failure(trf("cannot start nbdkit: %1%", outcome.error));
    if (outcome.stopped) return;
    if (!outcome.ready) {
        keep_in_log(plan.log, outcome.messages);
        throw failure(trf("nbdkit could not start serving (exit status %1%): %2%", outcome.exit_status,
                          server_reason(outcome.messages)));
    }
    throw failure(trf("nbdkit ended by itself (exit status %1%)", outcome.exit_status));
}

}  // namespace host
