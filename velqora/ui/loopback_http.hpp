#pragma once
// The small HTTP server under the two loopback servers of the window role (the page host and the
// demonstration video). It binds 127.0.0.1 on a port the system chooses, hands every accepted
// connection to a thread of its own and bounds every read and write by a time-out. What a
// request means is the caller's business; this layer only parses it and writes bytes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velqora::loopback_http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;   // as sent ("GET", "POST"...)
    std::string target;   // the request target as sent, query included
    unsigned version = 11;  // 10 or 11
    Headers headers;      // in order, names as sent
    std::string body;
    // Whether the client may send another request on the same connection.
    bool keep_alive = false;

    // Every value of a header, names compared without case.
    std::vector<std::string> values(std::string_view name) const;
    // The value when the header appears exactly once; nothing when it is missing or repeated.
    std::optional<std::string> single(std::string_view name) const;
    // The path part of the target (before "?").
    std::string path() const;
    // A query parameter's raw value (no decoding); nothing when absent.
    std::optional<std::string> query(std::string_view key) const;
};

struct Limits {
    std::size_t header_bytes = 8192;
    std::size_t body_bytes = 0;
};

// One accepted connection. Owned by its handler thread; close() may be called from any thread.
class Connection {
public:
    virtual ~Connection() = default;
    // One request; nothing on a time-out, a closed or broken connection, or a request over the
    // limits or malformed.
    virtual std::optional<Request> read_request(const Limits& limits, double timeout_s) = 0;
    // All of `bytes`; false when the time-out ran out or the peer went away.
    virtual bool write(std::string_view bytes, double timeout_s) = 0;
    // Ends the connection; a read or write in progress returns at once.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

// A response head: "HTTP/1.x <status> <reason>", the headers, the blank line.
std::string response_head(unsigned version, int status, const Headers& headers);
// The reason phrase of the statuses the servers answer.
std::string_view reason(int status);

struct ServerOptions {
    std::string accept_thread_name;
    std::string connection_thread_name;
    // A connection arriving while this many are being handled is closed without an answer.
    std::size_t max_connections = 4;
    // Runs on the connection's own thread; the connection is closed when it returns.
    std::function<void(Connection&)> handler;
};

// Listens on 127.0.0.1 with a port the system picks (no address reuse) from construction until
// close(); connections are taken from start() on, so the owner can finish its own set-up with the
// port first. Construction fails with std::runtime_error when the socket cannot be bound.
class Server {
public:
    explicit Server(ServerOptions options);
    // Starts the accept thread (once).
    void start();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    // Connections being handled now.
    std::size_t active() const;
    // Stops accepting, closes the listening socket and every open connection, and waits up to
    // `wait_s` for the threads; a handler still inside the caller's code after that is left to
    // end on its own (it keeps what it uses alive). Safe to call twice.
    void close(double wait_s = 1.0);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velqora::loopback_http
