// The HTTPS client against a TLS server on 127.0.0.1 with a certificate made for the test.
#include "velqora/platform/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tls_loopback.hpp"
#include "velqora/services/shell/discord_community.hpp"

namespace velqora::platform {
namespace {

// Each accepted address is compared part by part. The scheme may be in capitals, the host keeps
// its case and an IPv6 host loses its brackets. A missing port becomes 443, and the target always
// starts with a slash, so "?x=1" turns into "/?x=1".
TEST(HttpsUrl, OnlyPlainHttpsAddressesAreAccepted) {
    struct Good {
        const char* url;
        const char* host;
        unsigned port;
        const char* target;
    };
    const std::vector<Good> good = {
        {"https://discord.com/api/v10/invites/abc?with_counts=true", "discord.com", 443,
         "/api/v10/invites/abc?with_counts=true"},
        {"https://127.0.0.1:8443", "127.0.0.1", 8443, "/"},
        {"HTTPS://Example.com?x=1", "Example.com", 443, "/?x=1"},
        {"https://[::1]:9/p", "::1", 9, "/p"},
    };
    for (const auto& g : good) {
        const auto u = parse_https_url(g.url);
        EXPECT_EQ(u.host, g.host) << g.url;
        EXPECT_EQ(u.port, g.port) << g.url;
        EXPECT_EQ(u.target, g.target) << g.url;
    }
    // The ports 0 and 65536 lie just outside the range 1 to 65535, and "12a" must not be read as
    // 12. The rest covers other schemes, an empty host, user names, fragments, spaces, an open
    // bracket, non-ASCII letters and line breaks.
    for (const char* bad : {"http://discord.com/", "ftp://x/", "https://", "https:///path", "https://user@host/",
                            "https://host:/", "https://host:0/", "https://host:65536/", "https://host:12a/",
                            "https://host/a#frag", "https://ho st/", "https://host/a b", "https://[::1/",
                            "https://hóst/", "//host/", "https://host\r\nX: y/"}) {
        // A throw skips the ADD_FAILURE line. ADD_FAILURE does not leave the test, so one wrongly
        // accepted address does not hide the ones after it.
        try {
            parse_https_url(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::invalid_url) << bad;
        }
    }
}

TEST(HttpsUrl, HeadersThatCouldSplitTheRequestAreRefusedBeforeAnythingIsSent) {
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"X-A", "ok\r\nX-Injected: 1"}, {"X-A\r\nX-B", "v"}, {"X:A", "v"}, {"", "v"}, {"X-A", "line\nbreak"}};
    for (const auto& header : bad) {
        HttpRequest r;
        // The address itself is valid, so the header alone can cause invalid_url. An attempt to
        // connect would report another kind of error.
        r.url = "https://127.0.0.1:9/";
        r.headers = {header};
        try {
            check_request(r);
            ADD_FAILURE() << header.first;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::invalid_url);
        }
        // The client refuses it the same way, without a connection.
        auto client = make_https_client();
        // This test is also built without the TLS library, where get() answers unavailable for a
        // valid request. The header check must therefore run before the client finds that it
        // cannot connect.
        try {
            (void)client->get(r);
            ADD_FAILURE() << header.first;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpErrorKind::invalid_url);
        }
    }
    // The counterpart to the refusals: ordinary headers pass, and check_request hands back the
    // parsed address.
    HttpRequest fine;
    fine.url = "https://127.0.0.1:9/x";
    fine.headers = {{"Accept", "application/json"}, {"User-Agent", "Velqora-Desktop"}};
    EXPECT_EQ(check_request(fine).target, "/x");
}

#if defined(VELQORA_HTTPS_OPENSSL)

using testing::http_answer;
using testing::LoopbackTlsServer;
using testing::TestPki;

// Made on first use and then shared by the tests, so the servers' certificates and the authority
// given to trusting_client() belong together.
const TestPki& pki() {
    static const TestPki p = testing::make_test_pki();
    return p;
}

std::unique_ptr<Http> trusting_client() { return make_https_client(HttpsOptions{pki().ca_pem}); }

// Returns the kind of error a request ends with. An unexpected answer is recorded as a failure,
// and the value returned then is one that no caller expects, so the caller's comparison fails too.
HttpErrorKind failure_of(Http& http, const HttpRequest& request) {
    try {
        (void)http.get(request);
    } catch (const HttpError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no error for " << request.url;
    return HttpErrorKind::unavailable;
}

// The body limit tests depend on the default of 65536 bytes. A change here must be carried over to
// their case table.
HttpRequest request_to(const std::string& url, std::size_t max_body = 65536, double timeout = 5.0) {
    HttpRequest r;
    r.url = url;
    r.headers = {{"Accept", "application/json"}, {"User-Agent", "Velqora-Desktop"}};
    r.max_body_bytes = max_body;
    r.timeout_seconds = timeout;
    return r;
}

TEST(HttpsClient, GetsAnAnswerAndSendsTheRequestAsAsked) {
    LoopbackTlsServer server(pki(), [](const std::string&) {
        return http_answer(200, "OK", R"({"ok":true})", "X-Test: sim\r\n");
    });
    const auto response = trusting_client()->get(request_to(server.base() + "/api/v10/invites/abc?with_counts=true"));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    // The answer may hold other headers as well, so the test looks for the pair anywhere in the
    // list.
    bool seen = false;
    for (const auto& [name, value] : response.headers) seen = seen || (name == "X-Test" && value == "sim");
    EXPECT_TRUE(seen);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& head = requests[0];
    // rfind with position 0 can match only at the start, so a result of 0 means that the request
    // begins with this line.
    EXPECT_EQ(head.rfind("GET /api/v10/invites/abc?with_counts=true HTTP/1.1\r\n", 0), 0u) << head;
    // The CR LF before each name ties the match to the start of a header line, so the same words
    // inside another value would not count.
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Velqora-Desktop\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Authorization"), std::string::npos);
}

TEST(HttpsClient, ARedirectIsReturnedAndNotFollowed) {
    // Declared before the server and captured by reference, because the address is known only once
    // the server has its port. It is filled in before the first request arrives.
    std::string location;
    LoopbackTlsServer server(pki(), [&](const std::string&) {
        return http_answer(302, "Found", "", "Location: " + location + "\r\n");
    });
    location = server.base() + "/elsewhere";
    const auto response = trusting_client()->get(request_to(server.base() + "/start"));
    EXPECT_EQ(response.status, 302);
    // The redirect points back at this same server, so following it would show up here as a second
    // request.
    EXPECT_EQ(server.requests().size(), 1u);
}

// The limit is inclusive: 65536 bytes pass and 65537 end in too_large. Chunked answers are tried
// as well because they do not announce their full size, so the client has to count while it reads.
TEST(HttpsClient, TheBodyLimitIsExact) {
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"at the limit", 65536, false, true},
        {"one byte over", 65537, false, false},
        {"chunked at the limit", 65536, true, true},
        {"chunked one byte over", 65537, true, false},
        {"empty", 0, false, true},
    };
    for (const auto& c : cases) {
        // The handler refers to this string, so it must be declared before the server and outlive
        // it.
        const std::string body(c.size, 'x');
        LoopbackTlsServer server(pki(), [&](const std::string&) {
            return c.chunked ? testing::chunked_answer(body) : http_answer(200, "OK", body);
        });
        auto client = trusting_client();
        if (c.accepted) {
            EXPECT_EQ(client->get(request_to(server.base() + "/")).body.size(), c.size) << c.name;
        } else {
            EXPECT_EQ(failure_of(*client, request_to(server.base() + "/")), HttpErrorKind::too_large) << c.name;
        }
    }
}

TEST(HttpsClient, CertificatesAreChecked) {
    LoopbackTlsServer server(pki(), [](const std::string&) { return http_answer(200, "OK", "{}"); });
    // The system's store alone does not know the test's authority.
    auto plain = make_https_client();
    EXPECT_EQ(failure_of(*plain, request_to(server.base() + "/")), HttpErrorKind::tls);
    // The certificate names 127.0.0.1, not localhost.
    auto trusting = trusting_client();
    EXPECT_EQ(failure_of(*trusting, request_to("https://localhost:" + std::to_string(server.port()) + "/")),
              HttpErrorKind::tls);
    EXPECT_TRUE(server.requests().empty()) << "nothing was sent over an unchecked connection";
    // The same server and client work once the name matches, so the two refusals came from the
    // certificate and not from a server that was down.
    EXPECT_EQ(trusting->get(request_to(server.base() + "/")).status, 200);
}

TEST(HttpsClient, ASilentServerTimesOut) {
    // The handler returns nothing to send, so the client waits until its own limit of 0.3 seconds
    // ends the request.
    LoopbackTlsServer server(pki(), [](const std::string&) { return std::string(); });
    auto client = trusting_client();
    EXPECT_EQ(failure_of(*client, request_to(server.base() + "/", 65536, 0.3)), HttpErrorKind::timeout);
    // A step limit ends the silence long before a generous whole.
    HttpRequest streamed = request_to(server.base() + "/", 65536, 3600.0);
    // The whole request may take an hour, so only this limit of 0.3 seconds per step can end it in
    // time for the test.
    streamed.step_timeout_seconds = 0.3;
    streamed.on_body = [](std::string_view) {};
    EXPECT_EQ(failure_of(*client, streamed), HttpErrorKind::timeout);
}

TEST(HttpsClient, NetworkAndProtocolFailuresAreKeptApart) {
    // The inner block ends the server before the port is used, so nothing listens there and the
    // connection itself fails.
    unsigned short closed_port = 0;
    {
        LoopbackTlsServer gone(pki(), [](const std::string&) { return std::string(); });
        closed_port = gone.port();
    }
    auto client = trusting_client();
    EXPECT_EQ(failure_of(*client, request_to("https://127.0.0.1:" + std::to_string(closed_port) + "/")),
              HttpErrorKind::network);

    // The connection works but the status line is not valid HTTP, which must be told apart from a
    // network failure.
    LoopbackTlsServer garbage(pki(), [](const std::string&) { return std::string("HTTP/9 oops\r\n\r\n"); });
    EXPECT_EQ(failure_of(*client, request_to(garbage.base() + "/")), HttpErrorKind::protocol);

    // The header promises 100 bytes and only 5 arrive. A body cut short counts as a network
    // failure, because what did arrive was well formed.
    LoopbackTlsServer cut(pki(), [](const std::string&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    });
    EXPECT_EQ(failure_of(*client, request_to(cut.base() + "/")), HttpErrorKind::network);
}

// Time moves only when a test changes now, so the counter's waiting time can be tested without
// sleeping.
class StillClock : public Clock {
public:
    double now = 50.0;
    double monotonic() override { return now; }
    std::chrono::system_clock::time_point utc_now() override { return {}; }
};

TEST(HttpsClient, TheCommunityCounterOverTheRealClient) {
    // The handler captures this string by reference and reads it on each request, so changing it
    // later changes the next answer.
    std::string body = R"({"guild":{"id":"1"},"approximate_member_count":4821,"approximate_presence_count":377})";
    LoopbackTlsServer server(pki(), [&](const std::string&) { return http_answer(200, "OK", body); });
    auto client = trusting_client();
    StillClock clock;
    services::DiscordCommunity community(*client, clock, "https://discord.gg/velqora", server.base());
    const Json answer = community.stats();
    EXPECT_EQ(answer["available"], true);
    EXPECT_EQ(answer["members"], 4821);
    EXPECT_EQ(answer["online"], 377);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].rfind("GET /api/v10/invites/velqora?with_counts=true HTTP/1.1\r\n", 0), 0u);

    // 65537 bytes: unavailable, and the next query waits its 5 minutes.
    body += std::string(65537 - body.size(), ' ');
    // The added spaces leave the JSON valid, so only its size makes the answer fail. Moving the
    // clock by 300 seconds lets the counter ask again, which is request 2. The call after that
    // comes with the clock unmoved and must not cause request 3, even though the last answer was a
    // failure.
    clock.now += 300;
    EXPECT_EQ(community.stats()["available"], false);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(community.stats()["available"], false);
    EXPECT_EQ(server.requests().size(), 2u);
}

#else

// A build without the library still hands out a client, and the error comes only from get(). The
// skip at the end makes the missing loopback tests visible in the report, and a failed check above
// it still counts as a failure.
TEST(HttpsClient, ThisBuildHasNoTlsLibrary) {
    auto client = make_https_client();
    HttpRequest r;
    r.url = "https://127.0.0.1:9/";
    try {
        (void)client->get(r);
        ADD_FAILURE() << "answered without a TLS library";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::unavailable);
    }
    GTEST_SKIP() << "built without VELQORA_HTTPS_OPENSSL (libssl not linked): loopback TLS tests not built";
}

#endif

}  // namespace
}  // namespace velqora::platform
