// The least a loopback window host does: a Boost.Beast server on 127.0.0.1 at a port of the
// system's choice that prints its address and answers every request with a small page until
// SIGTERM or SIGINT, which end it at once. The launch benchmark's baseline.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <cstdio>
#include <memory>
#include <string>

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

void serve(std::shared_ptr<tcp::socket> socket) {
    auto buffer = std::make_shared<boost::beast::flat_buffer>();
    auto request = std::make_shared<http::request<http::string_body>>();
    http::async_read(*socket, *buffer, *request, [socket, buffer, request](boost::beast::error_code ec, std::size_t) {
        if (ec) return;
        auto response = std::make_shared<http::response<http::string_body>>(http::status::ok, request->version());
        response->set(http::field::content_type, "text/html; charset=utf-8");
        response->body() = "<!doctype html><title>bare</title>";
        response->prepare_payload();
        http::async_write(*socket, *response, [socket, response](boost::beast::error_code, std::size_t) {});
    });
}

void accept(tcp::acceptor& acceptor) {
    acceptor.async_accept([&acceptor](boost::beast::error_code ec, tcp::socket socket) {
        if (ec) return;
        serve(std::make_shared<tcp::socket>(std::move(socket)));
        accept(acceptor);
    });
}

}  // namespace

int main() {
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    net::signal_set stop(io, SIGTERM, SIGINT);
    stop.async_wait([&io](boost::beast::error_code, int) { io.stop(); });
    accept(acceptor);
    std::printf("Bare: http://127.0.0.1:%u/\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    io.run();
    return 0;
}
