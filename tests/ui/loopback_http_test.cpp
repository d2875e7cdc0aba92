// The HTTP layer under the loopback servers: heads and bodies as they arrive (in any pieces),
// their limits, and on real sockets the head's deadline and which connection gives its place
// when every slot is taken.
#include "velqora/ui/loopback_http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"

namespace velqora::loopback_http {
namespace {

using velqora::testing::parse_response;
using velqora::testing::RawConnection;

// ---- parsing, on bytes in memory ----

TEST(RequestHead, IsTheSameWhereverTheBytesAreCut) {
    const std::string raw =
        "POST /call/x?y=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nOrigin: http://127.0.0.1:9\r\nX-A: 1\r\nx-a: 2\r\n"
        "Content-Length: 7\r\n\r\n{\"a\":1}";
    for (std::size_t piece : {0u, 1u, 2u, 3u, 7u, 64u}) {
        MemoryConnection c(raw, piece);
        auto r = c.read_head(1.0);
        ASSERT_TRUE(r) << piece;
        EXPECT_EQ(r->method, "POST");
        EXPECT_EQ(r->target, "/call/x?y=1");
        EXPECT_EQ(r->path(), "/call/x");
        EXPECT_EQ(r->query("y"), "1");
        EXPECT_EQ(r->version, 11u);
        EXPECT_EQ(r->values("x-a"), (std::vector<std::string>{"1", "2"})) << "every value, names without case";
        EXPECT_EQ(r->single("X-A"), std::nullopt) << "a repeated header is no single value";
        EXPECT_EQ(r->single("host"), "127.0.0.1:9");
        EXPECT_EQ(r->content_length, 7u);
        EXPECT_TRUE(r->has_body);
        EXPECT_TRUE(r->body.empty()) << "the body waits for read_body";
        EXPECT_EQ(c.read_body(*r, 7, 1.0), BodyRead::ok) << piece;
        EXPECT_EQ(r->body, "{\"a\":1}");
        EXPECT_FALSE(c.read_head(1.0)) << "the input ended";
    }
}

TEST(RequestHead, MalformedOrOversizedHeadsAreNoRequest) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const std::vector<Case> cases = {
        {"cut short", "GET / HTTP/1.1\r\nHost: a"},
        {"no version", "GET /\r\n\r\n"},
        {"bad version", "GET / HTTP/9.1\r\n\r\n"},
        {"space in the name", "GET / HTTP/1.1\r\nHo st: a\r\n\r\n"},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx"},
        {"length and chunks", "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
        {"not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n"},
        {"a head over the limit", "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n"},
        {"a head that never ends", "GET / HTTP/1.1\r\nX: " + std::string(200000, 'a')},
        {"nothing", ""},
    };
    for (const auto& c : cases) {
        MemoryConnection conn(c.raw, 5);
        EXPECT_FALSE(conn.read_head(1.0)) << c.name;
    }
    MemoryConnection wide("GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(wide.read_head(1.0, 16384)) << "the limit is the caller's";
}

TEST(RequestBody, ItsLimitIsTheCallersAndChunksCountToo) {
    const auto post = [](const std::string& headers, const std::string& body) {
        return "POST / HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n" + body;
    };
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    struct Case {
        const char* name;
        std::string raw;
        std::size_t limit;
        BodyRead read;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"within", post("Content-Length: 5\r\n", "12345"), 5, BodyRead::ok, "12345"},
        {"declared over the limit", post("Content-Length: 6\r\n", "123456"), 5, BodyRead::too_large, ""},
        // Nothing of the body needs to come for the refusal: the length says it all.
        {"declared huge", post("Content-Length: 99999999999\r\n", ""), 5, BodyRead::too_large, ""},
        {"cut short", post("Content-Length: 6\r\n", "123"), 10, BodyRead::failed, ""},
        {"chunks within", post(chunked, "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"), 5, BodyRead::ok, "abcde"},
        {"chunks over", post(chunked, "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"), 5, BodyRead::too_large, ""},
        {"a chunk line that never ends", post(chunked, "3;" + std::string(200000, 'x')), 5, BodyRead::failed, ""},
        {"no body at all", post("", ""), 0, BodyRead::ok, ""},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {0u, 1u, 4u}) {
            MemoryConnection conn(c.raw, piece);
            auto r = conn.read_head(1.0);
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(conn.read_body(*r, c.limit, 1.0), c.read) << c.name << " " << piece;
            if (c.read == BodyRead::ok) {
                EXPECT_EQ(r->body, c.body) << c.name;
            }
        }
    }
}

TEST(RequestBody, ARequestThatWaitsForLeaveIsToldToGoOnOnlyWithinTheLimit) {
    const std::string head = "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n";
    MemoryConnection within(head + "abc");
    // The body is already here (the memory client sent it at once): no interim answer.
    auto r = within.read_head(1.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(within.read_body(*r, 3, 1.0), BodyRead::ok);
    EXPECT_EQ(within.output(), "");

    MemoryConnection waiting(head, 0);
    r = waiting.read_head(1.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(waiting.read_body(*r, 3, 1.0), BodyRead::failed) << "the body never came";
    EXPECT_EQ(waiting.output(), "HTTP/1.1 100 Continue\r\n\r\n");

    MemoryConnection over(head, 0);
    r = over.read_head(1.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(over.read_body(*r, 2, 1.0), BodyRead::too_large);
    EXPECT_EQ(over.output(), "") << "never invited to send what is refused";
}

TEST(RequestHead, KeepAliveRequestsFollowEachOtherOnOneConnection) {
    const std::string one = "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nhi";
    const std::string two = "GET /b HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
    MemoryConnection c(one + two, 3);
    auto r = c.read_head(1.0);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->keep_alive);
    ASSERT_EQ(c.read_body(*r, 10, 1.0), BodyRead::ok);
    EXPECT_EQ(r->body, "hi");
    r = c.read_head(1.0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path(), "/b");
    EXPECT_FALSE(r->keep_alive);
    EXPECT_FALSE(r->has_body);
}

// ---- the server, on real sockets ----

// A server whose handler answers each request with its path and, for "/trust", vouches for the
// client; "/hold" stays inside the request until released.
class ServerTest : public ::testing::Test {
protected:
    void start(std::size_t slots, double head_timeout_s = 30.0) {
        ServerOptions o;
        o.accept_thread_name = "test-accept";
        o.connection_thread_name = "test-conn";
        o.max_connections = slots;
        o.handler = [this, head_timeout_s](Connection& c) {
            for (;;) {
                auto r = c.read_head(head_timeout_s);
                if (!r) return;
                if (r->path() == "/trust") c.trust();
                if (r->path() == "/hold") {
                    std::unique_lock<std::mutex> lock(mutex);
                    ++held;
                    cv.notify_all();
                    cv.wait_for(lock, std::chrono::seconds(20), [this]() { return released; });
                }
                const std::string body = r->path();
                if (!c.write(response_head(11, 200, {{"Content-Length", std::to_string(body.size())}}) + body, 5)) {
                    return;
                }
                if (r->path() == "/linger") {
                    // As after refusing a body unread: what the client still sends is read away.
                    c.linger(20.0, 1u << 20);
                    return;
                }
                if (!r->keep_alive) return;
            }
        };
        server = std::make_unique<Server>(std::move(o));
        server->start();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            cv.notify_all();
        }
        if (server) server->close(5.0);
    }
    static std::string get(const std::string& path, bool keep = false) {
        return "GET " + path + " HTTP/1.1\r\nHost: h\r\n" + (keep ? "" : "Connection: close\r\n") + "\r\n";
    }
    // The server has taken `n` connections into its slots.
    void wait_active(std::size_t n) {
        for (int i = 0; i < 2000 && server->active() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server->active(), n);
    }
    // `n` of them are between requests: a client has its answer before the server's thread has
    // turned back to waiting, and a busy connection never gives its place.
    void wait_idle(std::size_t n) {
        for (int i = 0; i < 2000 && server->idle() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(server->idle(), n);
    }

    std::unique_ptr<Server> server;
    std::mutex mutex;
    std::condition_variable cv;
    int held = 0;
    bool released = false;
};

TEST_F(ServerTest, AHeadThatDoesNotArriveWholeInTimeEndsItsConnection) {
    start(4, 0.5);
    RawConnection slow(server->port());
    // One byte now and then, as a client that wants to hold the slot would send.
    slow.send("G");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    slow.send("E");
    bool timed_out = true;
    EXPECT_EQ(slow.read_all(&timed_out), "");
    EXPECT_FALSE(timed_out) << "the server closed it (the client's own time-out is 10 s)";
    wait_active(0);
}

TEST_F(ServerTest, WhenFullTheOldestIdleConnectionGivesItsPlace) {
    start(3);
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server->port()));
        wait_active(static_cast<std::size_t>(i + 1));
    }
    // Twenty more, each served while the oldest waiting one goes.
    for (int i = 0; i < 20; ++i) {
        RawConnection c(server->port());
        c.send(get("/served"));
        EXPECT_EQ(parse_response(c.read_all()).body, "/served") << i;
    }
    bool timed_out = true;
    EXPECT_EQ(idle[0]->read_all(&timed_out), "");
    EXPECT_FALSE(timed_out) << "the oldest idle connection was closed";
}

TEST_F(ServerTest, AConnectionThatProvedItselfGivesWayOnlyAfterTheUntrustedOnes) {
    start(2);
    RawConnection page(server->port());
    page.send(get("/trust", /*keep=*/true));
    ASSERT_TRUE(page.read_until("/trust"));
    RawConnection stranger(server->port());
    wait_active(2);
    // The trusted connection is older, but the stranger goes first.
    {
        RawConnection c(server->port());
        c.send(get("/one"));
        EXPECT_EQ(parse_response(c.read_all()).body, "/one");
    }
    bool timed_out = true;
    EXPECT_EQ(stranger.read_all(&timed_out), "");
    EXPECT_FALSE(timed_out);
    page.send(get("/again", true));
    EXPECT_TRUE(page.read_until("/again")) << "the page's connection is still there";
    wait_idle(1);
    // When only trusted connections wait, the oldest of them gives way rather than a newcomer
    // being turned away.
    RawConnection second(server->port());
    second.send(get("/trust", true));
    ASSERT_TRUE(second.read_until("/trust"));
    wait_active(2);
    wait_idle(2);
    {
        RawConnection c(server->port());
        c.send(get("/two"));
        EXPECT_EQ(parse_response(c.read_all()).body, "/two");
    }
    EXPECT_EQ(page.read_all(&timed_out), "") << "the older of the two went";
    EXPECT_FALSE(timed_out);
    second.send(get("/still", true));
    EXPECT_TRUE(second.read_until("/still"));
}

TEST_F(ServerTest, AConnectionThatOnlyReadsAwayWhatFollowsItsAnswerGivesWayFirst) {
    start(2);
    RawConnection page(server->port());
    page.send(get("/trust", true));
    ASSERT_TRUE(page.read_until("/trust"));
    // A client that got its answer and keeps sending (or simply never closes).
    RawConnection refused(server->port());
    refused.send(get("/linger", true));
    ASSERT_TRUE(refused.read_until("/linger"));
    // The server ends its side only once it reads away what follows: from then on this is the
    // connection that gives way (the answer alone may arrive before the server turned to that).
    bool timed_out = true;
    EXPECT_EQ(refused.read_all(&timed_out), "");
    ASSERT_FALSE(timed_out);
    refused.send("more of a body nobody reads");
    wait_active(2);
    RawConnection c(server->port());
    c.send(get("/next"));
    EXPECT_EQ(parse_response(c.read_all()).body, "/next");
    page.send(get("/again", true));
    EXPECT_TRUE(page.read_until("/again")) << "the lingering one went, not the page's";
}

TEST_F(ServerTest, ConnectionsInsideARequestAreNeverTakenAway) {
    start(2);
    auto holder = [this]() {
        RawConnection c(server->port());
        c.send(get("/hold"));
        return parse_response(c.read_all()).body;
    };
    auto a = std::async(std::launch::async, holder);
    auto b = std::async(std::launch::async, holder);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this]() { return held == 2; }));
    }
    RawConnection third(server->port());
    third.send(get("/third"));
    bool timed_out = true;
    EXPECT_EQ(third.read_all(&timed_out), "") << "closed without an answer, never queued";
    EXPECT_FALSE(timed_out);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    EXPECT_EQ(a.get(), "/hold");
    EXPECT_EQ(b.get(), "/hold");
}

TEST_F(ServerTest, ClosingLetsTheAnswerInsideARequestOutAndEndsTheWaitingOnesAtOnce) {
    start(4);
    RawConnection idle(server->port());
    idle.send(get("/first", true));
    ASSERT_TRUE(idle.read_until("/first"));
    // A keep-alive request still inside the handler when the server closes, as the exit's is.
    RawConnection last(server->port());
    last.send(get("/hold", true));
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [this]() { return held == 1; }));
    }
    auto closing = std::async(std::launch::async, [this]() { server->close(10.0); });
    bool timed_out = true;
    EXPECT_EQ(idle.read_all(&timed_out), "") << "a connection between requests goes right away";
    EXPECT_FALSE(timed_out);
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    const std::string answer = last.read_all(&timed_out);
    EXPECT_FALSE(timed_out) << "and the answered one ends after its answer, keep-alive or not";
    EXPECT_EQ(parse_response(answer).body, "/hold");
    closing.get();
    EXPECT_EQ(server->active(), 0u);
}

}  // namespace
}  // namespace velqora::loopback_http
