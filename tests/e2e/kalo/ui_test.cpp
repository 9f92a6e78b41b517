// kalo ui end to end: the built kalo serving the sample disks, asked over
// plain sockets as a browser or another site's page would ask it. Every
// request that lacks the token, names another host or comes from another
// origin is refused before anything of the drives is answered; what is
// answered matches kalo list, kalo layout and the image's bytes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"

namespace hosttest {
namespace {

struct http_answer {
    int status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// One request on a new connection; the answer read to the end.
http_answer ask(unsigned short port, const std::string& request) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        ADD_FAILURE() << "cannot connect to port " << port;
        return {};
    }
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    http_answer a;
    const std::size_t end = text.find("\r\n\r\n");
    if (text.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) {
        ADD_FAILURE() << "no HTTP answer: " << text;
        return a;
    }
    a.status = std::stoi(text.substr(9, 3));
    std::istringstream lines(text.substr(0, end));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        a.headers[lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    a.body = text.substr(end + 4);
    return a;
}

// kalo ui over the three samples, its address read from the line it prints.
class ui_server {
public:
    explicit ui_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = local({"ui"});
        argv.insert(argv.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            setenv("LANG", "C.UTF-8", 1);
            setenv("KALO_DRIVES", "", 1);
            unsetenv("LANGUAGE");
            unsetenv("KALO_LOCALEDIR");
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
        // The line that holds the address: the first of the text, one of
        // the JSON document.
        const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
        std::string printed, line;
        std::smatch m;
        for (char c; !std::regex_search(line, m, address);) {
            line.clear();
            while (read(output_, &c, 1) == 1 && c != '\n') line += c;
            if (line.empty()) throw std::runtime_error("kalo ui printed no address: " + printed);
            printed += line + "\n";
        }
        // A JSON document: the rest of it.
        while (printed[0] == '{' && line != "}") {
            line.clear();
            for (char c; read(output_, &c, 1) == 1 && c != '\n';) line += c;
            if (line.empty()) break;
            printed += line + "\n";
        }
        first_lines = printed;
        port = static_cast<unsigned short>(std::stoi(m[1]));
        token = m[2];
    }
    ~ui_server() {
        if (pid_ > 0) stop(SIGKILL);
        close(output_);
    }
    // Sends the signal and waits: the exit status, 128 + signal, or -1.
    int stop(int number) {
        kill(pid_, number);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port); }
    std::string cookie() const { return "kalo_ui_token=" + token; }
    // GET path as the page itself asks: its Host, its cookie.
    http_answer get(const std::string& path) const {
        return ask(port, "GET " + path + " HTTP/1.1\r\nHost: " + host() + "\r\nCookie: " + cookie() +
                             "\r\nConnection: close\r\n\r\n");
    }

    unsigned short port = 0;
    std::string token;
    std::string first_lines;  // what it printed up to the address

private:
    pid_t pid_ = -1;
    int output_ = -1;
};

struct refused_case {
    const char* what;
    std::string request;  // with PORT, TOKEN for the server's own
    int status;
};

std::string filled(std::string text, const ui_server& s) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"PORT", std::to_string(s.port)}, {"TOKEN", s.token}})
        for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
    return text;
}

// Requests that must not reach the page or the drives: each is refused with
// the status given, with the page's policy on the refusal too, and nothing
// of the drives in the answer.
TEST(ui, refuses_requests_without_the_token_from_other_hosts_or_origins) {
    ui_server s;
    const std::string ok = "Host: 127.0.0.1:PORT\r\nCookie: kalo_ui_token=TOKEN\r\n";
    const std::string end = "Connection: close\r\n\r\n";
    const refused_case cases[] = {
        {"no token", "GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + end, 403},
        {"no token for the page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + end, 403},
        {"a wrong cookie", "GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nCookie: kalo_ui_token=00TOKEN\r\n" + end, 403},
        {"a token one digit short", "GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nCookie: kalo_ui_token=" +
                                        s.token.substr(1) + "\r\n" + end, 403},
        {"a wrong token in the query", "GET /?token=" + std::string(64, '0') + " HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + end, 403},
        {"another site's name rebound to 127.0.0.1",
         "GET /api/tree HTTP/1.1\r\nHost: evil.example:PORT\r\nCookie: kalo_ui_token=TOKEN\r\n" + end, 403},
        {"the token in the query with a foreign Host",
         "GET /?token=TOKEN HTTP/1.1\r\nHost: evil.example:PORT\r\n" + end, 403},
        {"another port", "GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1:1\r\nCookie: kalo_ui_token=TOKEN\r\n" + end, 403},
        {"no Host", "GET /api/tree HTTP/1.0\r\nCookie: kalo_ui_token=TOKEN\r\n\r\n", 403},
        {"a foreign Origin on a read", "GET /api/tree HTTP/1.1\r\n" + ok + "Origin: http://evil.example\r\n" + end, 403},
        {"Origin null", "GET /api/tree HTTP/1.1\r\n" + ok + "Origin: null\r\n" + end, 403},
        {"a cross-site fetch", "GET /api/tree HTTP/1.1\r\n" + ok + "Sec-Fetch-Site: cross-site\r\n" + end, 403},
        {"a POST from a foreign Origin",
         "POST /api/jobs HTTP/1.1\r\n" + ok + "Origin: http://evil.example:PORT\r\nContent-Length: 0\r\n" + end, 403},
        {"a POST without Origin", "POST /api/jobs HTTP/1.1\r\n" + ok + "Content-Length: 0\r\n" + end, 403},
        {"a POST with the token only in the query",
         "POST /api/jobs?token=TOKEN HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nOrigin: http://127.0.0.1:PORT\r\n"
         "Content-Length: 0\r\n" + end, 403},
        {"PUT", "PUT /api/tree HTTP/1.1\r\n" + ok + "Origin: http://127.0.0.1:PORT\r\nContent-Length: 0\r\n" + end, 405},
        {"DELETE", "DELETE /api/tree HTTP/1.1\r\n" + ok + end, 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        http_answer a = ask(s.port, filled(c.request, s));
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body.find("mbr.img"), std::string::npos) << a.body;
        EXPECT_EQ(a.body.find("<html"), std::string::npos);
        EXPECT_EQ(a.headers.count("set-cookie"), 0u);
        EXPECT_NE(a.headers["content-security-policy"].find("script-src 'self'"), std::string::npos);
    }
    // The same requests with everything right pass the guard.
    EXPECT_EQ(ask(s.port, filled("GET /api/tree HTTP/1.1\r\n" + ok + "Origin: http://127.0.0.1:PORT\r\n" + end, s)).status, 200);
    EXPECT_EQ(ask(s.port, filled("GET /api/tree HTTP/1.1\r\nHost: localhost:PORT\r\nCookie: kalo_ui_token=TOKEN\r\n" + end, s)).status, 200);
    EXPECT_EQ(ask(s.port, filled("GET /api/tree HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nCookie: a=b; kalo_ui_token=TOKEN; c=d\r\n" + end, s)).status, 200);
    // A POST that passes the guard reaches a server that, without
    // --jobs-dir, starts nothing: the refusal says why, not the guard's.
    const http_answer job = ask(s.port, filled("POST /api/jobs HTTP/1.1\r\n" + ok + "Origin: http://127.0.0.1:PORT\r\nContent-Length: 0\r\n" + end, s));
    EXPECT_EQ(job.status, 403);
    EXPECT_NE(job.body.find("without --jobs-dir"), std::string::npos) << job.body;
    EXPECT_EQ(ask(s.port, filled("POST /api/nothing HTTP/1.1\r\n" + ok + "Origin: http://127.0.0.1:PORT\r\nContent-Length: 0\r\n" + end, s)).status, 404);
    EXPECT_EQ(s.stop(SIGINT), 0);
}

// The printed address sets the cookie and sends the browser on to the page
// without the token in its address; the page and its scripts come from
// kalo itself under a policy that allows nothing from elsewhere.
TEST(ui, the_printed_address_gives_the_cookie_and_the_page) {
    ui_server s;
    http_answer first = ask(s.port, "GET /?token=" + s.token + " HTTP/1.1\r\nHost: " + s.host() +
                                        "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(first.status, 303);
    EXPECT_EQ(first.headers["location"], "/");
    EXPECT_EQ(first.headers["set-cookie"].rfind(s.cookie() + ";", 0), 0u) << first.headers["set-cookie"];
    EXPECT_NE(first.headers["set-cookie"].find("HttpOnly"), std::string::npos);
    EXPECT_NE(first.headers["set-cookie"].find("SameSite=Strict"), std::string::npos);
    // A path that starts with two slashes is sent back to this server's root.
    EXPECT_EQ(ask(s.port, "GET //evil.example/?token=" + s.token + " HTTP/1.1\r\nHost: " + s.host() +
                              "\r\nConnection: close\r\n\r\n").headers["location"], "/");

    http_answer page = s.get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<script src=\"/assets/ui.js\""), std::string::npos);
    EXPECT_EQ(page.headers["content-security-policy"].rfind("default-src 'none'; script-src 'self';", 0), 0u);
    EXPECT_EQ(page.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(page.headers["x-content-type-options"], "nosniff");
    http_answer script = s.get("/assets/ui.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.headers["content-type"].rfind("text/javascript", 0), 0u);
    // The plug-in's icon, drawn for the page.
    const json tree = json::parse(s.get("/api/tree").body);
    http_answer icon = s.get("/icons/" + tree["item"]["icon"].get<std::string>());
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.headers["content-type"], "image/svg+xml");
    EXPECT_EQ(s.get("/assets/../CMakeLists.txt").status, 404);
}

// The tree is kalo list's document with kalo layout's document for each
// drive, and a sector is the image's bytes, with a boot record's or GPT
// header's fields beside them.
TEST(ui, the_api_answers_as_the_command_line_and_the_images_do) {
    ui_server s;
    const json tree = json::parse(s.get("/api/tree").body);
    const json list = parse(kalo_local({"--json", "list"}));
    ASSERT_EQ(tree["drives"].size(), list["drives"].size());
    EXPECT_EQ(tree["item"], list["item"]);
    for (std::size_t n = 0; n < list["drives"].size(); ++n) {
        SCOPED_TRACE(n);
        json drive = tree["drives"][n];
        EXPECT_EQ(drive["layout"], parse(kalo_local({"--json", "layout", std::to_string(n)})));
        drive.erase("layout");
        EXPECT_EQ(drive, list["drives"][n]);
    }
    struct sector_case {
        std::uint32_t drive;
        std::uint64_t lba;
        std::uint32_t count;
        const char* kind;  // of the first sector's record, or null
    };
    const sector_case cases[] = {{0, 0, 1, "mbr"}, {1, 1, 1, "gpt_header"}, {1, 16383, 1, "gpt_header"},
                                 {2, 1, 2, "gpt_header"}, {0, 6144, 1, "ebr"}, {1, 2048, 3, nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.drive) + "@" + std::to_string(c.lba));
        const std::uint32_t sector = sample_disks[c.drive].sector;
        const http_answer a = s.get("/api/drives/" + std::to_string(c.drive) + "/sectors?lba=" + std::to_string(c.lba) +
                                    "&count=" + std::to_string(c.count));
        ASSERT_EQ(a.status, 200) << a.body;
        const json doc = json::parse(a.body);
        const auto image = read_file(samples() / sample_disks[c.drive].file);
        EXPECT_EQ(doc["hex"], hex(slice(image, c.lba * sector, std::uint64_t{c.count} * sector)));
        EXPECT_EQ(doc["sector_size"], sector);
        ASSERT_EQ(doc["records"].size(), c.count);
        if (c.kind)
            EXPECT_EQ(doc["records"][0]["kind"], c.kind);
        else
            EXPECT_TRUE(doc["records"][0].is_null());
    }
    EXPECT_EQ(s.get("/api/drives/1/sectors?lba=16384").status, 400);
    EXPECT_EQ(s.get("/api/drives/1/sectors?lba=16383&count=2").status, 400);
    EXPECT_EQ(s.get("/api/drives/1/sectors?lba=0&count=17").status, 400);
    EXPECT_EQ(s.get("/api/drives/1/sectors?lba=x").status, 400);
    EXPECT_EQ(s.get("/api/drives/9/layout").status, 422);
    EXPECT_EQ(s.stop(SIGTERM), 0);
}

// With --json the address comes as a document, and the page is served.
TEST(ui, prints_its_address_as_json) {
    ui_server s({"--port", "0"});
    ui_server j({"--json"});
    EXPECT_NE(s.token, j.token);
    EXPECT_NE(s.first_lines.find("kalo ui: http://127.0.0.1:"), std::string::npos) << s.first_lines;
    EXPECT_EQ(s.get("/api/tree").status, 200);
    const json doc = json::parse(j.first_lines);
    EXPECT_EQ(doc["url"], "http://127.0.0.1:" + std::to_string(j.port) + "/?token=" + j.token);
    EXPECT_EQ(doc["port"], j.port);
    EXPECT_EQ(j.get("/api/tree").status, 200);
}

// Only a literal address of one interface can be checked against Host.
TEST(ui, listens_only_where_it_can_check_the_host) {
    const result everywhere = kalo_local({"ui", "--listen", "0.0.0.0"});
    expect_error(everywhere, 2, "--listen needs one address");
    const result name = kalo_local({"ui", "--listen", "localhost"});
    expect_error(name, 2, "--listen takes an IP address");
}

}  // namespace
}  // namespace hosttest
