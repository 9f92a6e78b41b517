// The HTTP transport of kalo ui: one listening socket and its connections,
// all served on the calling thread (the plug-in is called from one thread
// at a time, and COM was set up on this one for remote drives). Requests
// come in as plain facts and go out as plain replies: what may be answered
// is decided above, in the site.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host::ui {

struct incoming {
    std::string method;
    std::string target;
    std::string host;
    std::string origin;
    std::string cookie;
    std::string fetch_site;
    std::string body;
};

struct reply {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

using request_handler = std::function<reply(const incoming&)>;

class http_server {
public:
    // Binds address (an IPv4 or IPv6 literal) and port (0: one the system
    // picks). Throws host::failure when the address is no literal or cannot
    // be bound.
    http_server(const std::string& address, unsigned short port);
    ~http_server();
    http_server(const http_server&) = delete;
    http_server& operator=(const http_server&) = delete;

    unsigned short port() const;
    // The address as URLs write it: "127.0.0.1", "[::1]".
    std::string url_host() const;
    bool loopback() const;

    // Serves until stop() says so (asked a few times a second).
    void run(const request_handler& handle, const std::function<bool()>& stop);

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace host::ui
