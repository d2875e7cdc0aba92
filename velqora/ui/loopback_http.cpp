#include "velqora/ui/loopback_http.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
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

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}
Clock::time_point deadline_in(double s) { return Clock::now() + seconds(std::max(0.0, s)); }

// What lies under a connection: bytes in and out, each wait bounded by a deadline.
class Source {
public:
    virtual ~Source() = default;
    // Up to `size` bytes into `data`; 0 at the end of the input, on a time-out or an error.
    virtual std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline) = 0;
    virtual bool write_all(std::string_view bytes, Clock::time_point deadline) = 0;
};

// A head waits whole in the buffer until it is parsed, so the buffer holds at most one head and
// one read; a body passes through it. A chunk line longer than what is left ends the request.
constexpr std::size_t READ_BYTES = 16384;
constexpr std::size_t MAX_HEAD_BYTES = 65536;
constexpr std::size_t BUFFER_BYTES = MAX_HEAD_BYTES + 2 * READ_BYTES;

}  // namespace

// The request parser of one connection: Beast's, fed from the connection's source, with the
// bytes after one request kept for the next.
struct RequestReader {
    using Parser = http::request_parser<http::string_body>;

    std::optional<Parser> parser;
    beast::flat_buffer buffer{BUFFER_BYTES};

    // Feeds what is buffered; false on a parse error. `done` says whether to stop reading.
    bool feed(beast::error_code& ec, const std::function<bool()>& done) {
        while (buffer.size() > 0 && !done()) {
            const std::size_t used = parser->put(buffer.data(), ec);
            buffer.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                return true;
            }
            if (ec) return false;
            if (used == 0) return true;
        }
        return true;
    }

    // Reads until `done`; false on a parse error, the end of the input or the deadline.
    bool fill(Source& source, Clock::time_point deadline, beast::error_code& ec, const std::function<bool()>& done) {
        for (;;) {
            if (!feed(ec, done)) return false;
            if (done()) return true;
            std::size_t got = 0;
            try {
                const auto space = buffer.prepare(READ_BYTES);
                got = source.read_some(static_cast<char*>(space.data()), space.size(), deadline);
            } catch (const std::length_error&) {
                return false;  // a line that never ends
            }
            if (got == 0) return false;
            buffer.commit(got);
        }
    }

    std::optional<Request> head(Source& source, Clock::time_point deadline, std::size_t header_bytes) {
        parser.emplace();
        parser->header_limit(static_cast<std::uint32_t>(std::min(header_bytes, MAX_HEAD_BYTES)));
        // The body's limit is the request's own, checked when the caller reads it. (Not "none":
        // Beast compares a length with the limit as optionals, and every length is above none.)
        parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser->eager(false);
        beast::error_code ec;
        if (!fill(source, deadline, ec, [this]() { return parser->is_header_done(); })) {
            parser.reset();
            return std::nullopt;
        }
        const auto& msg = parser->get();
        Request r;
        r.method = std::string(msg.method_string());
        r.target = std::string(msg.target());
        r.version = msg.version();
        for (const auto& field : msg) r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // A length said twice is refused even when both agree: two readers of the same bytes
        // must never see two requests in them.
        if (r.values("Content-Length").size() > 1) {
            parser.reset();
            return std::nullopt;
        }
        if (const auto length = parser->content_length()) r.content_length = *length;
        r.has_body = !parser->is_done();
        r.keep_alive = msg.keep_alive();
        return r;
    }

    BodyRead body(Source& source, Request& r, std::size_t limit, Clock::time_point deadline) {
        if (!parser) return BodyRead::failed;
        if (parser->is_done()) {
            r.body = std::move(parser->get().body());
            parser.reset();
            return BodyRead::ok;
        }
        if (r.content_length && *r.content_length > limit) return BodyRead::too_large;
        parser->body_limit(static_cast<std::uint64_t>(limit));
        parser->eager(true);
        const auto expect = r.single("Expect");
        if (expect && text::equal_fold_ascii(*expect, "100-continue") && buffer.size() == 0 && r.version == 11) {
            if (!source.write_all("HTTP/1.1 100 Continue\r\n\r\n", deadline)) return BodyRead::failed;
        }
        beast::error_code ec;
        const bool whole = fill(source, deadline, ec, [this]() { return parser->is_done(); });
        if (ec == http::error::body_limit) return BodyRead::too_large;
        if (!whole) return BodyRead::failed;
        r.body = std::move(parser->get().body());
        parser.reset();
        return BodyRead::ok;
    }

    // Throws away what is buffered and what still comes, up to `max_bytes` or the deadline.
    void drain(Source& source, Clock::time_point deadline, std::size_t max_bytes) {
        std::size_t seen = buffer.size();
        buffer.consume(buffer.size());
        parser.reset();
        char scratch[READ_BYTES];
        while (seen < max_bytes) {
            const std::size_t got = source.read_some(scratch, sizeof scratch, deadline);
            if (got == 0) return;
            seen += got;
        }
    }
};

namespace {

// The phases a server sees of a connection: one that waits for a request, or that only reads
// away what follows an answer, may give its place; one inside a request never.
enum Phase : int { waiting = 0, busy = 1, evicted = 2, lingering = 3 };

// A connection with its own I/O context: its thread runs the context only while it waits for
// one of its own reads or writes, so every wait is bounded by the stream's expiry.
class ConnectionImpl final : public Connection, private Source {
public:
    ConnectionImpl() : stream_(ioc_) {}

    tcp::socket& socket() { return stream_.socket(); }

    std::optional<Request> read_head(double timeout_s, std::size_t header_bytes) override {
        if (!open_.load()) return std::nullopt;
        // Waiting again after a request; a new connection waits from its accept on.
        int was = busy;
        if (phase_.compare_exchange_strong(was, waiting)) since_.store(Clock::now().time_since_epoch().count());
        // Checked after turning to waiting, so a closing server either sees it waiting or is seen here.
        if (last_answer_.load()) return std::nullopt;
        auto r = reader_.head(*this, deadline_in(timeout_s), header_bytes);
        int expected = waiting;
        // A head that arrived just as the server gave this place away is dropped with it.
        if (!phase_.compare_exchange_strong(expected, busy) || !open_.load()) return std::nullopt;
        return r;
    }

    BodyRead read_body(Request& request, std::size_t limit, double timeout_s) override {
        if (!open_.load()) return BodyRead::failed;
        return reader_.body(*this, request, limit, deadline_in(timeout_s));
    }

    bool write(std::string_view bytes, double timeout_s) override {
        return open_.load() && write_all(bytes, deadline_in(timeout_s));
    }

    void linger(double timeout_s, std::size_t max_bytes) override {
        since_.store(Clock::now().time_since_epoch().count());
        phase_.store(lingering);
        if (open_.load() && !last_answer_.load()) {
            beast::error_code ec;
            stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
            if (!ec) reader_.drain(*this, deadline_in(timeout_s), max_bytes);
        }
        close_here();
    }

    void trust() override { trusted_.store(true); }

    // The server is closing: the answer being written now is the last one.
    void end_after_answer() { last_answer_.store(true); }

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

    // For the server, under its lock: whether it could give its place, and in which order (a
    // lingering one first, then untrusted waiting ones, then trusted ones; older first).
    bool idle() const {
        const int p = phase_.load();
        return p == waiting || p == lingering;
    }
    std::pair<int, Clock::rep> give_way_order() const {
        const int rank = phase_.load() == lingering ? 0 : trusted_.load() ? 2 : 1;
        return {rank, since_.load()};
    }
    // A connection waits for its first request from its accept on.
    void accepted() { since_.store(Clock::now().time_since_epoch().count()); }
    // Takes the place away if it is still only waiting.
    bool evict() {
        int expected = waiting;
        if (!phase_.compare_exchange_strong(expected, evicted)) {
            expected = lingering;
            if (!phase_.compare_exchange_strong(expected, evicted)) return false;
        }
        close();
        return true;
    }

private:
    std::size_t read_some(char* data, std::size_t size, Clock::time_point deadline) override {
        if (!open_.load()) return 0;
        beast::error_code result = net::error::would_block;
        std::size_t got = 0;
        stream_.expires_at(deadline);
        stream_.async_read_some(net::buffer(data, size), [&](beast::error_code ec, std::size_t n) {
            result = ec;
            got = n;
        });
        run();
        return result || !open_.load() ? 0 : got;
    }

    bool write_all(std::string_view bytes, Clock::time_point deadline) override {
        if (!open_.load()) return false;
        beast::error_code result = net::error::would_block;
        stream_.expires_at(deadline);
        net::async_write(stream_, net::buffer(bytes.data(), bytes.size()),
                         [&result](beast::error_code ec, std::size_t) { result = ec; });
        run();
        return !result && open_.load();
    }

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
    RequestReader reader_;
    std::atomic<bool> open_{true};
    std::atomic<int> phase_{waiting};
    std::atomic<bool> trusted_{false};
    std::atomic<bool> last_answer_{false};
    std::atomic<Clock::rep> since_{0};
};

// The memory connection's bytes.
class MemorySource final : public Source {
public:
    MemorySource(const std::string& input, std::size_t& at, std::size_t piece, std::size_t& writes_left,
                 std::string& output)
        : input_(input), at_(at), piece_(piece), writes_left_(writes_left), output_(output) {}
    std::size_t read_some(char* data, std::size_t size, Clock::time_point) override {
        std::size_t n = std::min(size, input_.size() - at_);
        if (piece_ > 0) n = std::min(n, piece_);
        input_.copy(data, n, at_);
        at_ += n;
        return n;
    }
    bool write_all(std::string_view bytes, Clock::time_point) override {
        if (writes_left_ == 0) return false;
        --writes_left_;
        output_.append(bytes);
        return true;
    }

private:
    const std::string& input_;
    std::size_t& at_;
    std::size_t piece_;
    std::size_t& writes_left_;
    std::string& output_;
};

}  // namespace

// ---- MemoryConnection ----

struct MemoryConnection::Reader {
    RequestReader reader;
};

MemoryConnection::MemoryConnection(std::string input, std::size_t piece, std::size_t max_writes)
    : reader_(std::make_unique<Reader>()), input_(std::move(input)), piece_(piece), writes_left_(max_writes) {}

MemoryConnection::~MemoryConnection() = default;

std::optional<Request> MemoryConnection::read_head(double, std::size_t header_bytes) {
    if (!open_) return std::nullopt;
    MemorySource source(input_, at_, piece_, writes_left_, output_);
    return reader_->reader.head(source, Clock::now(), header_bytes);
}

BodyRead MemoryConnection::read_body(Request& request, std::size_t limit, double) {
    if (!open_) return BodyRead::failed;
    MemorySource source(input_, at_, piece_, writes_left_, output_);
    return reader_->reader.body(source, request, limit, Clock::now());
}

bool MemoryConnection::write(std::string_view bytes, double) {
    if (!open_) return false;
    MemorySource source(input_, at_, piece_, writes_left_, output_);
    return source.write_all(bytes, Clock::now());
}

void MemoryConnection::linger(double, std::size_t max_bytes) {
    if (open_) {
        MemorySource source(input_, at_, piece_, writes_left_, output_);
        reader_->reader.drain(source, Clock::now(), max_bytes);
    }
    open_ = false;
}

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
    // Ones that gave their place away and whose threads have not ended yet.
    std::set<std::shared_ptr<ConnectionImpl>> leaving;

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

    // Under the lock: the first idle connection in give-way order gives its place; false when
    // every one is inside a request.
    bool make_room() {
        for (;;) {
            std::shared_ptr<ConnectionImpl> oldest;
            for (const auto& c : connections) {
                if (!c->idle()) continue;
                if (!oldest || c->give_way_order() < oldest->give_way_order()) oldest = c;
            }
            if (!oldest) return false;
            if (oldest->evict()) {
                connections.erase(oldest);
                leaving.insert(oldest);
                return true;
            }
            // It began a request just now; look again.
        }
    }

    void hand(const std::shared_ptr<ConnectionImpl>& conn) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Threads that were told to go still count until they ended, so that a flood of
            // connections means a bounded number of threads; they end within moments, so the
            // bound is generous enough for a burst.
            const bool full = connections.size() >= options.max_connections;
            const std::size_t leaving_bound = 4 * options.max_connections + 32;
            if (closing || leaving.size() >= leaving_bound || (full && !make_room())) {
                conn->close_here();
                return;
            }
            conn->accepted();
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
        leaving.erase(conn);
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

std::size_t Server::idle() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& c : state_->connections) n += c->idle() ? 1 : 0;
    return n;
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
        open.insert(open.end(), state_->leaving.begin(), state_->leaving.end());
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
    // A connection inside a request still writes its answer (the exit's reply is the page's last
    // word); every other one is closed now, and whatever is left after the wait is closed then.
    for (const auto& c : open) c->end_after_answer();
    for (const auto& c : open) c->evict();
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->idle.wait_for(lock, seconds(wait_s),
                          [this]() { return state_->connections.empty() && state_->leaving.empty(); });
    open.assign(state_->connections.begin(), state_->connections.end());
    open.insert(open.end(), state_->leaving.begin(), state_->leaving.end());
    lock.unlock();
    for (const auto& c : open) c->close();
}

}  // namespace velqora::loopback_http
