#include "velqora/ui/loopback_http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/threads.hpp"

namespace velqora::loopback_http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// A connection with its own I/O context: its thread runs the context only while it waits for
// one of its own reads or writes, so every wait is bounded by the stream's expiry.
class ConnectionImpl final : public Connection {
public:
    ConnectionImpl() : stream_(ioc_) {}

    tcp::socket& socket() { return stream_.socket(); }

    std::optional<Request> read_request(const Limits& limits, double timeout_s) override {
        if (!open_.load()) return std::nullopt;
        http::request_parser<http::string_body> parser;
        parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.header_bytes, UINT32_MAX)));
        parser.body_limit(limits.body_bytes);
        beast::error_code result = net::error::would_block;
        stream_.expires_after(seconds(timeout_s));
        http::async_read(stream_, buffer_, parser, [&result](beast::error_code ec, std::size_t) { result = ec; });
        run();
        if (result || !open_.load()) return std::nullopt;
        auto& msg = parser.get();
        Request r;
        r.method = std::string(msg.method_string());
        r.target = std::string(msg.target());
        r.version = msg.version();
        for (const auto& field : msg) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        r.body = std::move(msg.body());
        r.keep_alive = msg.keep_alive();
        return r;
    }

    bool write(std::string_view bytes, double timeout_s) override {
        if (!open_.load()) return false;
        beast::error_code result = net::error::would_block;
        stream_.expires_after(seconds(timeout_s));
        net::async_write(stream_, net::buffer(bytes.data(), bytes.size()),
                         [&result](beast::error_code ec, std::size_t) { result = ec; });
        run();
        return !result && open_.load();
    }

    void close() override {
        if (!open_.exchange(false)) return;
        // The socket belongs to the connection's thread: the close runs there, at its next wait
        // or right away when that thread is waiting now.
        net::post(ioc_, [this]() { shut(); });
    }

    // On the connection's own thread (or before it has one).
    void close_here() {
        open_.store(false);
        shut();
    }

    bool is_open() const override { return open_.load(); }

private:
    void run() {
        ioc_.restart();
        ioc_.run();
    }
    void shut() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    net::io_context ioc_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::atomic<bool> open_{true};
};

}  // namespace

// ---- Request ----

std::vector<std::string> Request::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
        if (text::equal_fold_ascii(k, name)) out.push_back(v);
    }
    return out;
}

std::optional<std::string> Request::single(std::string_view name) const {
    auto all = values(name);
    if (all.size() != 1) return std::nullopt;
    return all.front();
}

std::string Request::path() const {
    const auto q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q);
}

std::optional<std::string> Request::query(std::string_view key) const {
    const auto q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    std::string_view rest(target);
    rest.remove_prefix(q + 1);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        const auto eq = part.find('=');
        if (part.substr(0, eq) == key) return std::string(eq == std::string_view::npos ? "" : part.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

// ---- responses ----

std::string_view reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 303: return "See Other";
        case 400: return "Bad Request";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 413: return "Payload Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 421: return "Misdirected Request";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string response_head(unsigned version, int status, const Headers& headers) {
    std::string out = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason(status);
    out += "\r\n";
    for (const auto& [k, v] : headers) {
        out += k;
        out += ": ";
        out += v;
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

// ---- Server ----

struct Server::State : std::enable_shared_from_this<Server::State> {
    explicit State(ServerOptions o) : options(std::move(o)), acceptor(accept_ioc), retry(accept_ioc) {}

    ServerOptions options;
    net::io_context accept_ioc;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    std::uint16_t port = 0;
    std::thread accept_thread;

    mutable std::mutex mutex;
    std::condition_variable idle;
    bool closing = false;
    bool started = false;
    std::set<std::shared_ptr<ConnectionImpl>> connections;  // the ones being served

    void arm() {
        auto conn = std::make_shared<ConnectionImpl>();
        auto self = shared_from_this();
        acceptor.async_accept(conn->socket(), [self, conn](beast::error_code ec) {
            {
                std::lock_guard<std::mutex> lock(self->mutex);
                if (self->closing) {
                    conn->close_here();
                    return;
                }
            }
            if (!ec) {
                self->hand(conn);
                self->arm();
                return;
            }
            if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor) return;
            // A failing accept (no descriptors left, say) is tried again a little later, not in a
            // busy loop.
            self->retry.expires_after(std::chrono::milliseconds(100));
            self->retry.async_wait([self](beast::error_code wait_ec) {
                if (!wait_ec) self->arm();
            });
        });
    }

    void hand(const std::shared_ptr<ConnectionImpl>& conn) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (closing || connections.size() >= options.max_connections) {
                conn->close_here();
                return;
            }
            connections.insert(conn);
        }
        auto self = shared_from_this();
        try {
            std::thread t = logging::start_thread(options.connection_thread_name, [self, conn]() {
                try {
                    self->options.handler(*conn);
                } catch (...) {
                    conn->close_here();
                    self->release(conn);
                    throw;
                }
                conn->close_here();
                self->release(conn);
            });
            t.detach();
        } catch (const std::exception&) {
            conn->close_here();
            release(conn);
        }
    }

    void release(const std::shared_ptr<ConnectionImpl>& conn) {
        std::lock_guard<std::mutex> lock(mutex);
        connections.erase(conn);
        idle.notify_all();
    }
};

Server::Server(ServerOptions options) : state_(std::make_shared<State>(std::move(options))) {
    beast::error_code ec;
    const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), 0);
    state_->acceptor.open(endpoint.protocol(), ec);
    if (!ec) state_->acceptor.bind(endpoint, ec);
    if (!ec) state_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) throw std::runtime_error("servidor local não iniciou: " + ec.message());
    state_->port = state_->acceptor.local_endpoint(ec).port();
    if (ec) throw std::runtime_error("servidor local sem porta: " + ec.message());
}

void Server::start() {
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->started || state_->closing) return;
        state_->started = true;
    }
    state_->arm();
    auto state = state_;
    state_->accept_thread = logging::start_thread(state_->options.accept_thread_name, [state]() {
        state->accept_ioc.run();
    });
}

Server::~Server() { close(); }

std::uint16_t Server::port() const { return state_->port; }

std::size_t Server::active() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->connections.size();
}

void Server::close(double wait_s) {
    std::vector<std::shared_ptr<ConnectionImpl>> open;
    bool started = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->closing) return;
        state_->closing = true;
        started = state_->started;
        open.assign(state_->connections.begin(), state_->connections.end());
    }
    if (started) {
        auto state = state_;
        net::post(state_->accept_ioc, [state]() {
            beast::error_code ec;
            state->acceptor.close(ec);
            state->retry.cancel();
        });
        if (state_->accept_thread.joinable()) state_->accept_thread.join();
    } else {
        beast::error_code ec;
        state_->acceptor.close(ec);
    }
    for (const auto& c : open) c->close();
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait_for(lock, seconds(wait_s), [this]() { return state_->connections.empty(); });
}

}  // namespace velqora::loopback_http
