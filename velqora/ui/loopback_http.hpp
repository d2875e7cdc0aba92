#pragma once
// The small HTTP server under the two loopback servers of the window role (the page host and the
// demonstration video). It binds 127.0.0.1 on a port the system chooses, hands every accepted
// connection to a thread of its own and bounds every read and write by a time-out. What a
// request means is the caller's business; this layer only parses it and writes bytes.
//
// Idle connections cost no one a slot: a request head must arrive whole before its deadline,
// and when every slot is taken a new connection takes the place of the oldest one that is only
// waiting for a request (one the caller never marked trusted first), instead of being turned
// away.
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
    // The body, once read_body() has read it.
    std::string body;
    // Content-Length when the head gives one; a chunked body has none.
    std::optional<std::uint64_t> content_length;
    // Whether a body follows the head (a length above zero, or chunks).
    bool has_body = false;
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

inline constexpr std::size_t DEFAULT_HEADER_BYTES = 8192;

enum class BodyRead {
    ok,
    too_large,  // over the limit: by its Content-Length (nothing was read) or while reading chunks
    failed,     // time-out, closed, broken or malformed
};

// One accepted connection. Owned by its handler thread; close() may be called from any thread.
class Connection {
public:
    virtual ~Connection() = default;
    // The head of the next request, all of it within `timeout_s` from this call; nothing on a
    // time-out, a closed or broken connection, a head over `header_bytes` or malformed, or when
    // the server gave this waiting connection's place to a newer one.
    virtual std::optional<Request> read_head(double timeout_s, std::size_t header_bytes = DEFAULT_HEADER_BYTES) = 0;
    // The body of the request read_head() answered last, into `request.body`: at most `limit`
    // bytes within `timeout_s`. A client that asked to be told before sending ("Expect:
    // 100-continue") is told to go on once the declared length is within the limit.
    virtual BodyRead read_body(Request& request, std::size_t limit, double timeout_s) = 0;
    // All of `bytes`; false when the time-out ran out or the peer went away.
    virtual bool write(std::string_view bytes, double timeout_s) = 0;
    // After a final answer to a request whose body was not read: stops sending and reads away what
    // the client still sends (at most `max_bytes`, within `timeout_s`), so that closing does not
    // reset the connection before the client read the answer. The connection is closed after;
    // meanwhile it gives its place to any newcomer.
    virtual void linger(double timeout_s, std::size_t max_bytes) = 0;
    // The caller vouches for the client (it proved a session): when the server is full, a
    // connection of its that waits for a request gives way only after every untrusted one.
    virtual void trust() = 0;
    // Ends the connection; a read or write in progress returns at once.
    virtual void close() = 0;
    virtual bool is_open() const = 0;
};

// A connection over bytes in memory, for tests and fuzzing: reads take `input` (a piece at a
// time when `piece` is above zero, so that a head can end anywhere), writes append to output()
// until `max_writes` writes were made, then fail as to a client that went away.
class MemoryConnection final : public Connection {
public:
    explicit MemoryConnection(std::string input, std::size_t piece = 0, std::size_t max_writes = 64);
    ~MemoryConnection() override;

    std::optional<Request> read_head(double timeout_s, std::size_t header_bytes = DEFAULT_HEADER_BYTES) override;
    BodyRead read_body(Request& request, std::size_t limit, double timeout_s) override;
    bool write(std::string_view bytes, double timeout_s) override;
    void linger(double timeout_s, std::size_t max_bytes) override;
    void trust() override { trusted_ = true; }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }

    const std::string& output() const { return output_; }
    bool trusted() const { return trusted_; }

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
    std::string input_;
    std::size_t at_ = 0;
    std::size_t piece_;
    std::size_t writes_left_;
    std::string output_;
    bool trusted_ = false;
    bool open_ = true;
};

// A response head: "HTTP/1.x <status> <reason>", the headers, the blank line.
std::string response_head(unsigned version, int status, const Headers& headers);
// The reason phrase of the statuses the servers answer.
std::string_view reason(int status);

struct ServerOptions {
    std::string accept_thread_name;
    std::string connection_thread_name;
    // Connections handled at once. When all are taken, a new connection takes the place of one
    // that is not inside a request: one that only reads away what follows its answer, else the
    // oldest one waiting for a request (untrusted ones first); when every one is inside a
    // request, the new one is closed without an answer.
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
    // Connections being handled now (one that gave its place away is no longer counted).
    std::size_t active() const;
    // Of those, the ones between requests, which may give their place to a newcomer (one still
    // busy with its last answer cannot).
    std::size_t idle() const;
    // Stops accepting, closes the listening socket and every connection that is not inside a
    // request; one inside a request writes its answer and then ends. Waits up to `wait_s` for the
    // threads and closes what is still open then; a handler still inside the caller's code after
    // that is left to end on its own (it keeps what it uses alive). Safe to call twice.
    void close(double wait_s = 1.0);

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velqora::loopback_http
