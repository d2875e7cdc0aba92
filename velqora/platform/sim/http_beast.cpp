// The HTTPS client of the Linux build, beside the simulated machine: outside services are reached
// for real, as the win32 backend reaches them through WinHTTP. Boost.Beast over Boost.Asio with
// OpenSSL. It needs libssl, so it is built only where the build links it (VELQORA_HTTPS_OPENSSL);
// otherwise every request fails as unavailable and callers give their "not available now" answers.
#include "velqora/platform/http.hpp"

#if defined(VELQORA_HTTPS_OPENSSL)

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <optional>

namespace velqora::platform {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Bounds the header section for both the whole-body and the streamed parser.
constexpr std::size_t MAX_HEADER_BYTES = 32 * 1024;

// Each get builds its own io_context, TLS context and connection and drops them on return; only
// the options carry over from one request to the next.
class BeastHttps : public Http {
public:
    explicit BeastHttps(HttpsOptions options) : options_(std::move(options)) {}

    // Runs resolve, connect, handshake, write and read one after another through `step`, so they
    // share a single deadline. A failing stage throws an HttpError whose kind tells what went
    // wrong; an HTTP error status is no failure and comes back as a normal response, and redirects
    // are not followed.
    HttpResponse get(const HttpRequest& request) override {
        const HttpsUrl url = check_request(request);
        // A timeout of zero or less puts the deadline at the present moment, so the first step
        // times out. A step timeout of zero or less means the opposite, no limit per step.
        const auto seconds = std::chrono::duration<double>(request.timeout_seconds > 0 ? request.timeout_seconds : 0.0);
        const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds);
        const auto step_limit = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(request.step_timeout_seconds > 0 ? request.step_timeout_seconds : 0.0));

        asio::io_context io;
        ssl::context context(ssl::context::tls_client);
        context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                            ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        error_code ec;
        context.set_default_verify_paths(ec);
        // The extra certificates are added to the system's default ones and do not replace them.
        if (!options_.extra_trusted_pem.empty()) {
            context.add_certificate_authority(asio::buffer(options_.extra_trusted_pem), ec);
            if (ec) throw HttpError(HttpErrorKind::tls, "extra certificate not accepted: " + ec.message());
        }
        // Without this a client context accepts whatever certificate the server presents, and the
        // name check below would not stop the handshake.
        context.set_verify_mode(ssl::verify_peer);

        ssl::stream<tcp::socket> stream(io, context);
        SSL* native = stream.native_handle();
        // These parameters belong to the SSL object and must not be freed here. They have to be
        // set before the handshake, which is when the certificate is checked against them.
        X509_VERIFY_PARAM* param = SSL_get0_param(native);
        error_code not_ip;
        // Parsing serves only as a test: not_ip is set when the host is a name. It is used again
        // for the Host header.
        asio::ip::make_address(url.host, not_ip);
        // The TLS server name extension carries DNS names only, so an address literal skips it and
        // is matched against the certificate's IP entries instead.
        if (not_ip) {
            // Server name for the handshake, and the name the certificate must carry.
            if (SSL_set_tlsext_host_name(native, url.host.c_str()) != 1 ||
                X509_VERIFY_PARAM_set1_host(param, url.host.c_str(), url.host.size()) != 1) {
                throw HttpError(HttpErrorKind::tls, "host name not accepted");
            }
            // A wildcard standing for a whole label still matches; one covering part of a label,
            // such as "w*", does not.
            X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        } else if (X509_VERIFY_PARAM_set1_ip_asc(param, url.host.c_str()) != 1) {
            throw HttpError(HttpErrorKind::tls, "address not accepted");
        }

        // Each step runs until it completes, the deadline passes or, with a step limit, that
        // long passed without it completing; then the socket is closed, which ends the pending
        // operation.
        const auto step = [&](const char* what, const std::function<void(error_code&)>& start,
                              const std::function<void()>& cancel) {
            error_code result = asio::error::would_block;
            // An io_context that ran out of work stays stopped, and without the restart the next
            // run would return at once without doing anything.
            io.restart();
            start(result);
            const auto now = Clock::now();
            Clock::time_point until = deadline;
            // The earlier limit wins: with 30 seconds left and a step limit of 10 the step gets
            // 10, with 4 seconds left it gets 4.
            if (step_limit > Clock::duration::zero() && now + step_limit < until) until = now + step_limit;
            io.run_for(until > now ? until - now : Clock::duration::zero());
            // run_for leaves the context stopped when the operation finished and its work ran out;
            // if it is not stopped, time ran out first.
            if (!io.stopped()) {
                cancel();
                io.restart();
                // The cancelled operation's handler still has to run, because it writes through
                // references to `result` and to the caller's locals. Throwing before it is drained
                // would leave those references dangling.
                io.run();
                throw HttpError(HttpErrorKind::timeout, what);
            }
            return result;
        };
        const auto close_socket = [&] {
            error_code ignored;
            // Closes the TCP socket directly, without sending a TLS goodbye. The error is dropped
            // because this also runs on paths that are already failing.
            stream.lowest_layer().close(ignored);
        };

        // A cancelled name lookup still waits for the system's resolver to return.
        tcp::resolver resolver(io);
        tcp::resolver::results_type endpoints;
        ec = step("resolve",
                  [&](error_code& out) {
                      resolver.async_resolve(url.host, std::to_string(url.port),
                                             [&](const error_code& e, tcp::resolver::results_type r) {
                                                 out = e;
                                                 endpoints = std::move(r);
                                             });
                  },
                  [&] { resolver.cancel(); });
        if (ec) throw HttpError(HttpErrorKind::network, "resolve: " + ec.message());

        ec = step("connect",
                  [&](error_code& out) {
                      // The resolved endpoints are tried in turn until one connects, and all the
                      // attempts together count as one step.
                      asio::async_connect(stream.lowest_layer(), endpoints,
                                          [&](const error_code& e, const tcp::endpoint&) { out = e; });
                  },
                  close_socket);
        if (ec) throw HttpError(HttpErrorKind::network, "connect: " + ec.message());

        ec = step("handshake",
                  [&](error_code& out) {
                      stream.async_handshake(ssl::stream_base::client, [&](const error_code& e) { out = e; });
                  },
                  close_socket);
        // Certificate and name mismatches surface here, but so does a connection lost during the
        // handshake; both are reported as tls.
        if (ec) throw HttpError(HttpErrorKind::tls, "handshake: " + ec.message());

        bhttp::request<bhttp::empty_body> req(bhttp::verb::get, url.target, 11);
        const bool default_port = url.port == 443;
        // An IPv6 literal goes in brackets so that its colons are not taken for the port's. A name
        // on port 8443 gets ":8443" appended, on port 443 it is sent bare.
        const std::string host_field =
            (not_ip || url.host.find(':') == std::string::npos ? url.host : "[" + url.host + "]") +
            (default_port ? std::string() : ":" + std::to_string(url.port));
        req.set(bhttp::field::host, host_field);
        req.set(bhttp::field::connection, "close");
        // set() replaces a field of the same name, so the caller's headers override the Host and
        // Connection set above, and of a repeated name the last one is kept.
        for (const auto& [name, value] : request.headers) req.set(name, value);

        ec = step("write",
                  [&](error_code& out) {
                      bhttp::async_write(stream, req, [&](const error_code& e, std::size_t) { out = e; });
                  },
                  close_socket);
        if (ec) throw HttpError(HttpErrorKind::network, "write: " + ec.message());

        // Reading the header may pull in the first bytes of the body. They stay in this buffer, so
        // the body reads must go on with the same one.
        boost::beast::flat_buffer buffer;
        if (request.on_body) return read_streamed(request, buffer, step, close_socket, stream);
        bhttp::response_parser<bhttp::string_body> parser;
        parser.header_limit(MAX_HEADER_BYTES);
        parser.body_limit(request.max_body_bytes);
        // The header first: a declared length over the limit is refused before any body is
        // read (the eager whole-message read of this Beast version can lose that check).
        ec = step("read",
                  [&](error_code& out) {
                      bhttp::async_read_header(stream, buffer, parser,
                                               [&](const error_code& e, std::size_t) { out = e; });
                  },
                  close_socket);
        if (ec == bhttp::error::body_limit) {
            close_socket();
            throw HttpError(HttpErrorKind::too_large, "body");
        }
        if (!ec && parser.is_header_done()) {
            const auto declared = parser.content_length();
            // With a limit of 1000, a declared length of 1001 is refused here and 1000 goes on. An
            // answer without a declared length is held to the parser's body_limit while it is
            // read.
            if (declared && *declared > request.max_body_bytes) {
                close_socket();
                throw HttpError(HttpErrorKind::too_large, "body");
            }
            if (!parser.is_done()) {
                ec = step("read",
                          [&](error_code& out) {
                              bhttp::async_read(stream, buffer, parser,
                                                [&](const error_code& e, std::size_t) { out = e; });
                          },
                          close_socket);
            }
        }
        // Closing before the result is judged means that the throws below leave no open socket
        // behind.
        close_socket();
        if (ec == bhttp::error::body_limit) throw HttpError(HttpErrorKind::too_large, "body");
        // A server may end the connection without the TLS goodbye once the answer is complete.
        if (ec && !parser.is_done()) {
            // bad_version is used only to obtain Beast's HTTP error category. Errors of that
            // category mean a malformed answer, except the two that say the peer stopped sending,
            // which count as network failures.
            const bool malformed = ec.category() == bhttp::make_error_code(bhttp::error::bad_version).category() &&
                                   ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream;
            throw HttpError(malformed ? HttpErrorKind::protocol : HttpErrorKind::network, "read: " + ec.message());
        }
        if (!parser.is_done()) throw HttpError(HttpErrorKind::protocol, "incomplete answer");

        HttpResponse out;
        auto message = parser.release();
        out.status = static_cast<int>(message.result_int());
        // Fields are copied one by one, so a repeated header such as Set-Cookie keeps all its
        // values.
        for (const auto& field : message) {
            out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        out.body = std::move(message.body());
        if (out.body.size() > request.max_body_bytes) throw HttpError(HttpErrorKind::too_large, "body");
        return out;
    }

private:
    // The answer with its body handed to on_body as it arrives.
    template <class Step, class Close, class Stream>
    static HttpResponse read_streamed(const HttpRequest& request, boost::beast::flat_buffer& buffer, Step& step,
                                      Close& close_socket, Stream& stream) {
        // buffer_body stores nothing itself: the parser writes into memory supplied before each
        // read, so the body is never held as a whole.
        bhttp::response_parser<bhttp::buffer_body> parser;
        parser.header_limit(MAX_HEADER_BYTES);
        parser.body_limit(request.max_body_bytes);
        error_code ec = step("read",
                             [&](error_code& out) {
                                 bhttp::async_read_header(stream, buffer, parser,
                                                          [&](const error_code& e, std::size_t) { out = e; });
                             },
                             close_socket);
        if (ec == bhttp::error::body_limit) {
            close_socket();
            throw HttpError(HttpErrorKind::too_large, "body");
        }
        if (ec) {
            close_socket();
            throw HttpError(HttpErrorKind::network, "read: " + ec.message());
        }
        // Status and headers are filled in before the first piece is delivered, but the caller
        // sees them only on return, with the body left empty.
        HttpResponse out;
        out.status = static_cast<int>(parser.get().result_int());
        for (const auto& field : parser.get()) {
            out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        // A chunk size of zero is raised to one, since an empty piece would leave the parser no
        // room to make progress.
        std::string piece(request.chunk_bytes ? request.chunk_bytes : 1, '\0');
        while (!parser.is_done()) {
            // The parser moves this pointer and lowers the size as it writes, so both are set anew
            // for each round.
            parser.get().body().data = piece.data();
            parser.get().body().size = piece.size();
            ec = step("read",
                      [&](error_code& result) {
                          bhttp::async_read_some(stream, buffer, parser,
                                                 [&](const error_code& e, std::size_t) { result = e; });
                      },
                      close_socket);
            // need_buffer only says that the piece is full, which is the normal end of a round.
            if (ec == bhttp::error::need_buffer) ec = {};
            // Earlier pieces may already have gone to on_body when the limit is reached, so the
            // receiver has to cope with a body that is cut off.
            if (ec == bhttp::error::body_limit) {
                close_socket();
                throw HttpError(HttpErrorKind::too_large, "body");
            }
            // The size left in the body is the unused room: of a 4096-byte piece with 1000 left,
            // 3096 bytes arrived.
            const std::size_t got = piece.size() - parser.get().body().size;
            // An error that comes with a finished parser is ignored, and the last piece is still
            // delivered below.
            if (ec && !parser.is_done()) {
                close_socket();
                throw HttpError(HttpErrorKind::network, "read: " + ec.message());
            }
            if (got > 0) {
                try {
                    // The view points into `piece`, which the next round overwrites, so on_body
                    // must copy what it wants to keep.
                    request.on_body(std::string_view(piece.data(), got));
                } catch (...) {
                    // An exception from on_body ends the download: the socket is closed and the
                    // exception passes on unchanged.
                    close_socket();
                    throw;
                }
            }
        }
        close_socket();
        return out;
    }

    HttpsOptions options_;
};

}  // namespace

std::unique_ptr<Http> make_https_client(const HttpsOptions& options) { return std::make_unique<BeastHttps>(options); }

}  // namespace velqora::platform

#else  // no libssl in this build

namespace velqora::platform {

namespace {

class NoHttps : public Http {
public:
    HttpResponse get(const HttpRequest& request) override {
        // The request is still checked first, so one that check_request rejects fails the same way
        // as in a build with the real client.
        check_request(request);
        throw HttpError(HttpErrorKind::unavailable, "this build has no HTTPS client");
    }
};

}  // namespace

std::unique_ptr<Http> make_https_client(const HttpsOptions&) { return std::make_unique<NoHttps>(); }

}  // namespace velqora::platform

#endif
