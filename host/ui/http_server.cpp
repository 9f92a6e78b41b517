// Boost.Beast over Boost.Asio, asynchronous on one thread: a browser keeps
// several connections open at once, and one idle connection must not hold
// up the others.
#include "ui/http_server.h"

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/failure.h"
#include "base/i18n.h"

namespace host::ui {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Requests are small: a path, a few headers, a short form at most.
constexpr std::uint32_t header_limit = 16 * 1024;
constexpr std::uint64_t body_limit = 64 * 1024;
constexpr auto idle_limit = std::chrono::seconds(30);

std::string header(const http::request<http::string_body>& r, http::field f) {
    auto it = r.find(f);
    return it == r.end() ? std::string() : std::string(it->value());
}

incoming facts_of(http::request<http::string_body>& r) {
    incoming in;
    in.method = std::string(r.method_string());
    in.target = std::string(r.target());
    in.host = header(r, http::field::host);
    in.origin = header(r, http::field::origin);
    in.cookie = header(r, http::field::cookie);
    auto site = r.find("Sec-Fetch-Site");
    if (site != r.end()) in.fetch_site = std::string(site->value());
    in.body = std::move(r.body());
    return in;
}

http::response<http::string_body> response_of(reply a, const http::request<http::string_body>& r) {
    http::response<http::string_body> res{static_cast<http::status>(a.status), r.version()};
    res.set(http::field::server, "kalo");
    res.set(http::field::content_type, a.content_type);
    for (auto& [name, value] : a.headers) res.set(name, value);
    const std::size_t length = a.body.size();
    if (r.method() != http::verb::head) res.body() = std::move(a.body);
    res.content_length(length);
    res.keep_alive(r.keep_alive());
    return res;
}

class session : public std::enable_shared_from_this<session> {
public:
    session(tcp::socket socket, const request_handler& handle) : stream_(std::move(socket)), handle_(handle) {}

    void start() { read(); }

private:
    void read() {
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(body_limit);
        stream_.expires_after(idle_limit);
        http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&session::on_read, shared_from_this()));
    }

    void on_read(beast::error_code ec, std::size_t) {
        if (ec == http::error::end_of_stream) return close();
        if (ec) return;  // a timeout, a reset, a request too large: the connection ends
        http::request<http::string_body> request = parser_->release();
        reply answer;
        try {
            answer = handle_(facts_of(request));
        } catch (const std::exception&) {
            answer = reply{500, "text/plain; charset=utf-8", "internal error\n", {}};
        }
        response_ = response_of(std::move(answer), request);
        http::async_write(stream_, response_,
                          beast::bind_front_handler(&session::on_write, shared_from_this(), response_.need_eof()));
    }

    void on_write(bool last, beast::error_code ec, std::size_t) {
        if (ec) return;
        if (last) return close();
        read();
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    http::response<http::string_body> response_;
    const request_handler& handle_;
};

}  // namespace

struct http_server::state {
    net::io_context io{1};
    tcp::acceptor acceptor{io};
    const request_handler* handle = nullptr;

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (!ec) std::make_shared<session>(std::move(socket), *handle)->start();
            if (acceptor.is_open()) accept();
        });
    }
};

http_server::http_server(const std::string& address, unsigned short port) : state_(std::make_unique<state>()) {
    beast::error_code ec;
    const net::ip::address ip = net::ip::make_address(address, ec);
    if (ec) throw failure(trf("--listen takes an IP address such as 127.0.0.1 or ::1, not '%1%'", address), exit_usage);
    const tcp::endpoint endpoint{ip, port};
    auto& a = state_->acceptor;
    a.open(endpoint.protocol(), ec);
    if (!ec) a.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(endpoint, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw failure(trf("cannot listen on %1% port %2%: %3%", address, port, ec.message()));
}

http_server::~http_server() = default;

unsigned short http_server::port() const { return state_->acceptor.local_endpoint().port(); }

std::string http_server::url_host() const {
    const net::ip::address ip = state_->acceptor.local_endpoint().address();
    return ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
}

bool http_server::loopback() const { return state_->acceptor.local_endpoint().address().is_loopback(); }

void http_server::run(const request_handler& handle, const std::function<bool()>& stop) {
    state_->handle = &handle;
    state_->accept();
    // A signal only sets a flag; the timer looks at it.
    net::steady_timer watch(state_->io);
    std::function<void(beast::error_code)> look = [&](beast::error_code) {
        if (stop()) return state_->io.stop();
        watch.expires_after(std::chrono::milliseconds(100));
        watch.async_wait(look);
    };
    look({});
    state_->io.run();
    beast::error_code ignored;
    state_->acceptor.close(ignored);
}

}  // namespace host::ui
