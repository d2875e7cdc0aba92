#pragma once
// HTTPS requests to outside services. Redirects are never followed (a 3xx answer is returned as
// it is), the certificate is checked against the system's trust store and the host name, and
// every request is bounded by a time-out and a body size.
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace velqora::platform {

struct HttpRequest {
    std::string url;  // "https://host[:port]/path?query"; nothing else is accepted
    std::vector<std::pair<std::string, std::string>> headers;
    double timeout_seconds = 10.0;      // for the whole exchange
    // When above 0, also for each step on its own (name lookup, connection, handshake, sending,
    // each read): a server that stops answering fails as a time-out after this long without
    // progress, however much of the whole remains.
    double step_timeout_seconds = 0.0;
    std::size_t max_body_bytes = 1u << 20;  // a longer body fails with HttpErrorKind::too_large
    // When set, the body is not kept: it is handed over as it arrives, in pieces of at most
    // chunk_bytes (max_body_bytes still bounds the whole). A sink that throws ends the exchange
    // and its exception passes out of get().
    std::function<void(std::string_view piece)> on_body;
    std::size_t chunk_bytes = 262144;
};

struct [[nodiscard]] HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
    std::string body;
};

enum class HttpErrorKind {
    invalid_url,  // not an https address this client accepts
    network,      // name resolution, connection, reading or writing failed
    tls,          // handshake or certificate check failed
    timeout,
    protocol,     // the answer is not well-formed HTTP
    too_large,    // the body is longer than max_body_bytes
    unavailable,  // this build has no HTTPS client
};

const char* http_error_kind_name(HttpErrorKind kind);

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, const std::string& detail)
        : std::runtime_error(std::string(http_error_kind_name(kind)) + ": " + detail), kind_(kind) {}
    HttpErrorKind kind() const noexcept { return kind_; }

private:
    HttpErrorKind kind_;
};

class Http {
public:
    virtual ~Http() = default;
    // One GET. Fails with HttpError; any status (3xx included) is an answer.
    virtual HttpResponse get(const HttpRequest& request) = 0;
};

struct HttpsOptions {
    // PEM certificates trusted besides the system's store (a test's own authority).
    std::string extra_trusted_pem;
};

// The HTTPS client of this build's system: WinHTTP on Windows, Boost.Beast with OpenSSL elsewhere.
std::unique_ptr<Http> make_https_client(const HttpsOptions& options = {});

// The parts of an https address. Refuses (HttpError invalid_url) any other scheme, user
// information, an empty or bracket-less IPv6 host, a bad port and a fragment.
struct HttpsUrl {
    std::string host;
    unsigned port = 443;
    std::string target;  // path and query, at least "/"
};
HttpsUrl parse_https_url(const std::string& url);

// The request's address, after checking that no header name or value could break the request
// apart (empty names, colons in names, line breaks anywhere): HttpError invalid_url otherwise.
HttpsUrl check_request(const HttpRequest& request);

}  // namespace velqora::platform
