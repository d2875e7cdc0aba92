/*
 * Makes a small certificate chain in memory and answers HTTPS requests with it on a free port.
 * make_test_pki hands its PEM texts to LoopbackTlsServer, and a client that verifies the server
 * needs ca_pem for it. An accepted connection becomes a Session that shakes hands, reads one
 * request head, records it, sends what the responder returns and closes. This runs on one thread
 * owned by the server; the recorded heads are shared with the test's thread under a mutex.
 * http_answer and chunked_answer build texts that a responder can return.
 */
#pragma once
// A TLS server on 127.0.0.1 for tests of the HTTPS client, with a certificate authority and a
// server certificate (for the address 127.0.0.1 only) made when the test starts.
#if defined(VELQORA_HTTPS_OPENSSL)

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velqora::testing {

struct TestPki {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;
};

namespace tls_detail {

inline void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// BIO_get_mem_data points into the BIO's own buffer, which has no terminating zero, so the text is
// copied by length before BIO_free releases it.
inline std::string pem_of(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_X509(bio, cert) == 1, "write certificate");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// No cipher and no passphrase are given, so the key is written unencrypted and the server's
// context can load it without a password callback.
inline std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    check(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

// The context names issuer and subject because some values are worked out from them: "hash" is
// computed from the subject's public key. X509_add_ext stores a copy, so the extension made here
// is still freed.
inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext, -1) == 1, "add extension");
    X509_EXTENSION_free(ext);
}

// With no issuer the certificate is its own: it carries its own name as issuer, is signed with its
// own key and gets the authority's extensions. With an issuer it becomes a server certificate. The
// caller frees the result.
inline X509* make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
    X509* cert = X509_new();
    check(cert != nullptr, "new");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // The issuer name is copied, so for a self-signed certificate this has to follow the CN entry
    // above.
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509_set_pubkey(cert, key);
    X509* signer = issuer ? issuer : cert;
    if (!issuer) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        // An IP address is matched against this entry; the same address in the common name is not
        // enough.
        add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    }
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    // Signed last, because the signature covers the fields and extensions set above.
    check(X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

}  // namespace tls_detail

inline TestPki make_test_pki() {
    using namespace tls_detail;
    EVP_PKEY* ca_key = EVP_EC_gen("P-256");
    EVP_PKEY* server_key = EVP_EC_gen("P-256");
    check(ca_key && server_key, "key");
    X509* ca = make_cert(ca_key, "Velqora Test CA", nullptr, nullptr, 1);
    X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, 2);
    TestPki out{pem_of(ca), pem_of(server), pem_of(server_key)};
    X509_free(server);
    X509_free(ca);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(ca_key);
    return out;
}

// Answers each connection with what `respond` makes of the request head; an empty answer keeps
// the connection open without a word until the server stops.
class LoopbackTlsServer {
public:
    using Responder = std::function<std::string(const std::string& request_head)>;

    // Port 0 lets the system choose a free one. The acceptor listens once it is built, and the
    // first accept is queued before the thread starts, since run() returns at once when it has no
    // work.
    LoopbackTlsServer(const TestPki& pki, Responder respond)
        : context_(boost::asio::ssl::context::tls_server),
          acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}),
          respond_(std::move(respond)) {
        context_.use_certificate_chain(boost::asio::buffer(pki.server_cert_pem));
        context_.use_private_key(boost::asio::buffer(pki.server_key_pem), boost::asio::ssl::context::pem);
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The thread is joined before any member goes, because its handlers use them.
    ~LoopbackTlsServer() {
        io_.stop();
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }

private:
    // Each pending handler holds a shared pointer to its session, so a session lives until its
    // last step returns or fails.
    struct Session : std::enable_shared_from_this<Session> {
        Session(boost::asio::ip::tcp::socket s, boost::asio::ssl::context& c, LoopbackTlsServer& o)
            : stream(std::move(s), c), owner(o) {}
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
        LoopbackTlsServer& owner;
        boost::asio::streambuf in;
        std::string answer;

        void start() {
            auto self = shared_from_this();
            stream.async_handshake(boost::asio::ssl::stream_base::server, [self](const boost::system::error_code& ec) {
                if (ec) return;
                boost::asio::async_read_until(self->stream, self->in, "\r\n\r\n",
                                              [self](const boost::system::error_code& e, std::size_t n) {
                                                  if (e) return;
                                                  // The read may go past the blank line, so only the
                                                  // first n bytes, the head with its blank line, are
                                                  // taken.
                                                  std::string head(boost::asio::buffers_begin(self->in.data()),
                                                                   boost::asio::buffers_begin(self->in.data()) +
                                                                       static_cast<std::ptrdiff_t>(n));
                                                  self->reply(head);
                                              });
            });
        }
        void reply(const std::string& head) {
            {
                std::lock_guard<std::mutex> g(owner.mutex_);
                owner.requests_.push_back(head);
            }
            // Runs on the server's only thread, so a slow responder delays the other connections
            // too. The answer is kept in a member because async_write does not copy its bytes.
            answer = owner.respond_(head);
            if (answer.empty()) {
                // Without this reference the session would end with the handler and close the
                // connection.
                owner.held_.push_back(shared_from_this());
                return;
            }
            auto self = shared_from_this();
            boost::asio::async_write(stream, boost::asio::buffer(answer),
                                     [self](const boost::system::error_code&, std::size_t) {
                                         boost::system::error_code ignored;
                                         self->stream.lowest_layer().shutdown(
                                             boost::asio::ip::tcp::socket::shutdown_both, ignored);
                                         self->stream.lowest_layer().close(ignored);
                                     });
        }
    };

    // Queues itself again after each connection, so several can be open at a time; an error ends
    // the chain.
    void accept() {
        acceptor_.async_accept([this](const boost::system::error_code& ec, boost::asio::ip::tcp::socket s) {
            if (ec) return;
            std::make_shared<Session>(std::move(s), context_, *this)->start();
            accept();
        });
    }

    boost::asio::io_context io_;
    boost::asio::ssl::context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    Responder respond_;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::shared_ptr<Session>> held_;  // only touched on the server's thread
};

// An HTTP/1.1 answer with a length.
inline std::string http_answer(int status, const std::string& reason, const std::string& body,
                               const std::string& extra_headers = {}) {
    // Each line in extra_headers must bring its own CRLF.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: application/json\r\n" +
           extra_headers + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The same body sent in chunks.
inline std::string chunked_answer(const std::string& body, std::size_t chunk = 4096) {
    // Sizes are hexadecimal: 5000 bytes in chunks of 4096 give "1000", then "388" for the last
    // 904, then the closing zero chunk. An empty body gives only that one. The chunk size must be
    // above 0, or the loop would not advance.
    std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    char size[32];
    for (std::size_t i = 0; i < body.size(); i += chunk) {
        const std::string part = body.substr(i, chunk);
        std::snprintf(size, sizeof(size), "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

}  // namespace velqora::testing

#endif
