// The loopback web host on real sockets: the launch exchange, the session that only the page's
// own origin can present, the checks every request passes, the bodies' limits, the page's calls,
// the event stream and scripts run in the page; and the browser choice.
#include "velqora/ui/web_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "memory_platform.hpp"
#include "support/window_event_text.hpp"
#include "velqora/app/logging_setup.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/window_event.hpp"
#include "velqora/ui/loopback_http.hpp"

namespace velqora {
namespace {

using testing::exchange;
using testing::MemoryPlatform;
using testing::parse_response;
using testing::RawConnection;
using testing::Response;

// Two inline scripts with a paragraph between them, so tests can see that both tags receive the
// nonce. The text window.a also serves as a tell-tale: a refused answer whose body contains it has
// given the page away.
const std::string PAGE = "<!doctype html><html><head><title>Velqora</title></head><body><script>window.a = 1;</script>"
                         "<p>x</p><script>window.b = 2;</script></body></html>";

// The page as served under `nonce`: each script carries it.
std::string page_under(const std::string& nonce) {
    // regex_replace changes each match, so both script tags get the nonce. It goes into a
    // replacement pattern, where a dollar sign would be special; the nonces used here are letters,
    // digits, hyphens and underscores, so they come through literally.
    return std::regex_replace(PAGE, std::regex("<script>"), "<script nonce=\"" + nonce + "\">");
}

// Reads the nonce out of a Content-Security-Policy header. The closing quote and semicolon in the
// pattern demand that the nonce be the sole source of script-src; a second source there gives an
// empty string, which valid_nonce then rejects in the tests.
std::string nonce_of_policy(const std::string& policy) {
    std::smatch m;
    if (!std::regex_search(policy, m, std::regex("script-src 'nonce-([A-Za-z0-9_-]+)';"))) return {};
    return m[1].str();
}

// Fixture that runs a real WebHost on a loopback port and records what its callbacks receive.
// Tests speak raw HTTP to it, usually starting with session() to obtain the token that the other
// helpers send. The callbacks run on threads other than the test's, hence the mutex and the
// atomics.
class WebHostTest : public ::testing::Test {
protected:
    // This media origin is the one that reappears as media-src in the policy test. Tests that need
    // other options close this host and build another.
    void SetUp() override { make({"http://127.0.0.1:5555"}); }

    // Builds the host and puts it in place of the one before. The recorded calls and counters
    // carry over from one host to the next, so a test that rebuilds must compare against values
    // read afterwards.
    void make(std::vector<std::string> media, std::function<web_host::BodyLimit(const std::string&)> limit = {}) {
        WebHostOptions o;
        o.page = PAGE;
        o.media_origins = std::move(media);
        // Stands in for the bridge: it writes the call down as its name and compact JSON
        // arguments, for example "overview [1]", then answers an envelope that echoes both.
        o.on_call = [this](const std::string& name, const Json& args) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(name + " " + args.dump());
            // Thrown after the call has been recorded, so "explode []" still shows in calls while
            // the client sees the host's generic failure.
            if (name == "explode") throw std::runtime_error("boom");
            // The accented text is there for the test that checks how non-ASCII characters are
            // written in the answer.
            return Json{{"ok", true}, {"data", {{"name", name}, {"args", args}, {"texto", "Início"}}}};
        };
        o.on_loaded = [this]() { ++loaded; };
        o.on_launched = [this]() { ++launched; };
        // Runs while the test thread is blocked in its request, so it is on another thread and
        // takes the mutex that readers of visibility also take.
        o.on_visibility = [this](bool v) {
            std::lock_guard<std::mutex> lock(mutex);
            visibility.push_back(v);
        };
        o.call_limit = std::move(limit);
        host = std::make_unique<WebHost>(p.random(), p.clock(), std::move(o));
    }

    // The Host value the host accepts as its own. The port is read from the current host each
    // time, so the value follows a rebuilt host.
    std::string own() const { return "127.0.0.1:" + std::to_string(host->port()); }

    // The launch exchange as the browser makes it: the page arrives with the session handed to
    // its sessionStorage. Answers the session.
    std::string session(Response* launch_response = nullptr) {
        // Each call asks for a new code and exchanges it, which ends the session handed out before
        // and raises both loaded and launched by one. Tests that count page loads therefore read
        // loaded after calling this.
        const std::string address = host->launch_address();
        // The address begins with the origin; cutting that off leaves the request target,
        // "/launch?code=" and the code.
        const std::string target = address.substr(host->origin().size());
        const Response r = exchange(host->port(), "GET " + target + " HTTP/1.1\r\nHost: " + own() +
                                                      "\r\nSec-Fetch-Site: none\r\nConnection: close\r\n\r\n");
        // Checked with EXPECT rather than ASSERT because a fatal assertion returns without a
        // value, which a function that returns a string cannot do.
        EXPECT_EQ(r.status, 200);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.body, m, std::regex(R"re(sessionStorage\.setItem\("velqora\.session", "([A-Za-z0-9_-]{43})"\))re")))
            << r.body;
        if (launch_response) *launch_response = r;
        // Without a match m is empty and m[1] holds nothing useful, so the answer is an empty
        // string; the failure has already been recorded above.
        return m.size() > 1 ? m[1].str() : std::string();
    }

    // Composes a raw request. An empty token leaves the session header out altogether, which is
    // how tests ask without a session. Anything in extra must consist of whole header lines, each
    // ending in \r\n, since it is pasted in as it stands.
    std::string request(const std::string& method, const std::string& target, const std::string& token,
                        const std::string& extra = "", const std::string& body = "") {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + own() + "\r\nConnection: close\r\n";
        if (!token.empty()) r += "X-Velqora-Session: " + token + "\r\n";
        r += extra;
        // A POST states its length even when the body is empty, as "Content-Length: 0", so that an
        // empty body is a complete request and not one still awaited.
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    // A call as the page makes it: session, own origin and JSON content type together. Tests that
    // want one of these wrong compose the request themselves.
    Response post_json(const std::string& target, const std::string& token, const std::string& body) {
        return exchange(host->port(), request("POST", target, token,
                                              "Origin: " + host->origin() + "\r\nContent-Type: application/json\r\n", body));
    }
    // The page again, as the reload document fetches it.
    Response page_again(const std::string& token, const std::string& nonce = "abcdefghijklmnop0123") {
        // The default nonce has 20 characters, inside the 16 to 64 that valid_nonce accepts. The
        // host serves the page under the nonce sent here, so the caller knows in advance what the
        // body must look like.
        return exchange(host->port(), request("GET", "/", token, "X-Velqora-Nonce: " + nonce + "\r\n"));
    }

    // An event stream held open by the test, as the page holds it.
    std::unique_ptr<RawConnection> stream(const std::string& token) {
        // Opens the stream and returns once the host has answered. Reading up to the retry line
        // consumes the response head and the first block, so the next read starts exactly at a
        // frame; skipping this would make next_frame see the head as an unexpected frame.
        auto c = std::make_unique<RawConnection>(host->port());
        c->send("GET /events HTTP/1.1\r\nHost: " + own() + "\r\nX-Velqora-Session: " + token + "\r\n\r\n");
        auto head = c->read_until("retry: 1000\n\n");
        EXPECT_TRUE(head);
        if (head) {
            EXPECT_NE(head->find("text/event-stream"), std::string::npos);
        }
        return c;
    }
    // Returns the JSON of the next frame of the given event, passing over heartbeats. Gives
    // nothing when the read ends without a frame, and also fails the test when a frame of another
    // event comes first, so frames cannot be skipped unnoticed.
    static std::optional<Json> next_frame(RawConnection& c, const std::string& event) {
        for (;;) {
            const auto frame = c.read_until("\n\n");
            if (!frame) return std::nullopt;
            // A line that begins with a colon is a comment in an event stream. Heartbeats may fall
            // between any two frames, depending on timing, so they must not count as one.
            if (frame->rfind(": ping", 0) == 0) continue;
            const std::string prefix = "event: " + event + "\ndata: ";
            if (frame->rfind(prefix, 0) != 0) {
                ADD_FAILURE() << "unexpected frame " << *frame;
                return std::nullopt;
            }
            // Cuts the prefix off the front and the two closing newlines off the end. For "script"
            // the prefix is 20 characters, so a frame of 50 leaves 50 - 20 - 2 = 28 characters of
            // JSON.
            return jsonutil::parse(frame->substr(prefix.size(), frame->size() - prefix.size() - 2));
        }
    }

    // The next window event of the stream, read back from its statement.
    static std::optional<testing::EventStatement> next_event(RawConnection& c) {
        // An event and a script to evaluate travel under the same event name; the id tells them
        // apart. A frame with an id expects a result, so it is turned down here, and a test that
        // waits for an event fails if a script comes instead.
        const auto frame = next_frame(c, "script");
        if (!frame || frame->contains("id") || !(*frame)["script"].is_string()) return std::nullopt;
        return testing::read_event_statement((*frame)["script"].get<std::string>());
    }

    // Supplies the randomness and the clock. The monotonic time stands still until a test moves
    // it, which makes expiry and log windows exact. Declared before host, so it is destroyed after
    // the host that uses it.
    MemoryPlatform p;
    std::unique_ptr<WebHost> host;
    // Guards calls and visibility, which the host's callbacks fill from their own threads.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<bool> visibility;
    // Counts pages sent whole, both at a launch and at a later fetch; launched counts code
    // exchanges alone. Atomic because the callbacks raise them outside the mutex.
    std::atomic<int> loaded{0};
    std::atomic<int> launched{0};
};

// Follows one launch from start to end: the form of the address, the headers, the script put into
// the page, and the refusal of the same code the second time.
TEST_F(WebHostTest, TheLaunchCodeIsExchangedOnceForThePageWithItsSession) {
    EXPECT_FALSE(host->has_session());
    const std::string address = host->launch_address();
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:[0-9]+/launch\?code=[A-Za-z0-9_-]{43})")))
        << address;
    // The 5 is the length of "code=", so what remains is the bare code, kept to show later that
    // the session differs from it.
    const std::string code = address.substr(address.find("code=") + 5);
    const std::string target = address.substr(host->origin().size());
    const std::string launch = "GET " + target + " HTTP/1.1\r\nHost: " + own() + "\r\nConnection: close\r\n\r\n";
    Response r = exchange(host->port(), launch);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    EXPECT_EQ(r.headers.count("set-cookie"), 0u) << "no cookie: it would reach every local port";
    EXPECT_TRUE(host->has_session());
    EXPECT_EQ(launched.load(), 1);
    EXPECT_EQ(loaded.load(), 1) << "the page came whole";
    // The session goes into the page's own storage first thing, and the address bar forgets the
    // code; the page follows under the same nonce.
    const std::string nonce = nonce_of_policy(r.headers["content-security-policy"]);
    // Fatal, because the steps below compare the page against this nonce and an empty one would
    // make their failures misleading.
    ASSERT_TRUE(web_host::valid_nonce(nonce)) << r.headers["content-security-policy"];
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.body, m, std::regex(R"re(<script nonce="([^"]+)">sessionStorage\.setItem\("velqora\.session", "([A-Za-z0-9_-]{43})"\);history\.replaceState\(null, "", "/"\);</script>)re")));
    EXPECT_EQ(m[1].str(), nonce);
    EXPECT_NE(m[2].str(), code) << "the session is not the code";
    std::string page = r.body;
    // With the inserted script cut out, what remains must equal the plain page under the same
    // nonce. This shows that the host adds that one script and alters nothing else.
    page.erase(static_cast<std::size_t>(m.position(0)), static_cast<std::size_t>(m.length(0)));
    EXPECT_EQ(page, page_under(nonce));
    // "<!doctype html>" is 15 characters and "<html>" 6, so the head must begin at 21 with the
    // script right behind it. Standing first, it stores the session before the page's own scripts
    // run and ask for it.
    EXPECT_EQ(r.body.find("<head><script nonce"), std::string("<!doctype html><html>").size()) << "first in the head";

    // The very same bytes again. The refusal must neither hand out a session nor count as a
    // launch, so launched stays at 1.
    r = exchange(host->port(), launch);
    EXPECT_EQ(r.status, 403) << "the code died at its exchange";
    EXPECT_EQ(r.body.find("sessionStorage"), std::string::npos);
    EXPECT_EQ(launched.load(), 1);
}

// The order matters: each launch_address() call makes the code before it useless, so every part
// here issues the address it is about to use and does not return to an older one.
TEST_F(WebHostTest, ACodeExpiresIsReplacedAndSurvivesWrongGuesses) {
    auto target = [&](const std::string& address) { return address.substr(host->origin().size()); };
    auto launch = [&](const std::string& t) {
        return exchange(host->port(), "GET " + t + " HTTP/1.1\r\nHost: " + own() + "\r\nConnection: close\r\n\r\n").status;
    };
    // A newer address replaces an unused older one.
    const std::string older = host->launch_address();
    const std::string newer = host->launch_address();
    // The replaced code is refused although it was never used and its time has not run out.
    EXPECT_EQ(launch(target(older)), 403);
    // Wrong codes, no code, a code of another length: refused, and the right one still works.
    EXPECT_EQ(launch("/launch?code=" + std::string(43, 'A')), 403);
    // Together with the replaced code these make four refusals before the right one is tried, so a
    // wrong guess must not use up or cancel the code that is waiting.
    EXPECT_EQ(launch("/launch"), 403);
    EXPECT_EQ(launch("/launch?code="), 403);
    EXPECT_EQ(launch(target(newer)), 200);

    // Valid for ten minutes on the monotonic clock, not a moment longer.
    std::string address = host->launch_address();
    // The limit itself still counts as valid: at exactly LAUNCH_CODE_TTL_S after issue the launch
    // succeeds. The second address is issued after this step, so its own time starts from the
    // moved clock and one thousandth of a second more is enough to refuse it.
    p.fixed_clock().mono += web_host::LAUNCH_CODE_TTL_S;
    EXPECT_EQ(launch(target(address)), 200);
    address = host->launch_address();
    p.fixed_clock().mono += web_host::LAUNCH_CODE_TTL_S + 0.001;
    EXPECT_EQ(launch(target(address)), 403);
}

TEST_F(WebHostTest, TheLaunchAddressMayComeFromTheLaunchFileButNotFromAnotherLocalPage) {
    // Takes a fresh address for each try, since a successful launch spends its code. The header
    // alone therefore decides between 200 and 403.
    auto launch = [&](const std::string& site) {
        const std::string address = host->launch_address();
        return exchange(host->port(), "GET " + address.substr(host->origin().size()) + " HTTP/1.1\r\nHost: " + own() +
                                          "\r\nSec-Fetch-Site: " + site + "\r\nConnection: close\r\n\r\n")
            .status;
    };
    EXPECT_EQ(launch("none"), 200) << "typed, or the browser's command line";
    EXPECT_EQ(launch("cross-site"), 200) << "the launch file is a page of no site";
    EXPECT_EQ(launch("same-site"), 403) << "a page on another port of 127.0.0.1";
    EXPECT_EQ(launch("same-origin"), 200);
}

// Each row changes one thing about a request that would otherwise get the page, so a wrong status
// points to the check concerned. Rows that repeat a header matter as much as the foreign ones: a
// host that looked at the first or last copy alone would let one order through.
TEST_F(WebHostTest, EveryRequestNeedsItsSessionItsOwnHostAndItsOwnOrigin) {
    const std::string token = session();
    const std::string port = std::to_string(host->port());
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const std::string nonce = "abcdefghijklmnop0123";
    // Leaves Host and the session to the caller, so a row can omit, repeat or reorder them. The
    // nonce is supplied for every row, because its absence would itself be a refusal and hide the
    // reason under test.
    const auto page = [&](const std::string& headers) {
        return "GET / HTTP/1.1\r\n" + headers + "X-Velqora-Nonce: " + nonce + "\r\nConnection: close\r\n\r\n";
    };
    const std::string good_session = "X-Velqora-Session: " + token + "\r\n";
    const std::string good_host = "Host: " + own() + "\r\n";
    const std::string good_origin = "Origin: " + host->origin() + "\r\n";
    const std::string foreign_origin = "Origin: http://evil.example\r\n";
    // The "other session" row drops the first character and appends one, which keeps the length of
    // 43 and so reaches the comparison of the content. The last row expects 400, not 403: a target
    // naming another host is a malformed request here, not a refused one.
    const std::vector<Case> cases = {
        {"all good", page(good_host + good_session), 200},
        {"navigation typed by the user", page(good_host + good_session + "Sec-Fetch-Site: none\r\n"), 200},
        {"from the page itself", page(good_host + good_session + "Sec-Fetch-Site: same-origin\r\n"), 200},
        {"no session", page(good_host), 403},
        {"other session", page(good_host + "X-Velqora-Session: " + token.substr(1) + "x\r\n"), 403},
        {"empty session", page(good_host + "X-Velqora-Session: \r\n"), 403},
        {"the session twice", page(good_host + good_session + good_session), 403},
        {"the session as a cookie", page(good_host + "Cookie: velqora_session=" + token + "\r\n"), 403},
        {"foreign host", page("Host: evil.example:" + port + "\r\n" + good_session), 403},
        {"localhost by name", page("Host: localhost:" + port + "\r\n" + good_session), 403},
        {"another port", page("Host: 127.0.0.1:" + std::to_string(host->port() + 1) + "\r\n" + good_session), 403},
        {"no port", page("Host: 127.0.0.1\r\n" + good_session), 403},
        {"no host", page(good_session), 403},
        // Twice: refused whether the copies agree or which one is foreign.
        {"two hosts, both own", page(good_host + good_host + good_session), 403},
        {"own host, then a foreign one", page(good_host + "Host: evil.example\r\n" + good_session), 403},
        {"a foreign host, then the own one", page("Host: evil.example\r\n" + good_host + good_session), 403},
        {"own origin", page(good_host + good_session + good_origin), 200},
        {"two origins, both own", page(good_host + good_session + good_origin + good_origin), 403},
        {"own origin, then a foreign one", page(good_host + good_session + good_origin + foreign_origin), 403},
        {"a foreign origin, then the own one", page(good_host + good_session + foreign_origin + good_origin), 403},
        {"two origins in one header", page(good_host + good_session + "Origin: " + host->origin() + ", " + host->origin() + "\r\n"), 403},
        {"foreign origin", page(good_host + good_session + foreign_origin), 403},
        {"opaque origin", page(good_host + good_session + "Origin: null\r\n"), 403},
        {"another local port as origin", page(good_host + good_session + "Origin: http://127.0.0.1:" + std::to_string(host->port() + 1) + "\r\n"), 403},
        {"another site's page", page(good_host + good_session + "Sec-Fetch-Site: same-site\r\n"), 403},
        {"a cross-site embed", page(good_host + good_session + "Sec-Fetch-Site: cross-site\r\n"), 403},
        {"two fetch sites", page(good_host + good_session + "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: same-origin\r\n"), 403},
        {"another host in the target", "GET http://evil.example/ HTTP/1.1\r\n" + good_host + good_session + "X-Velqora-Nonce: " + nonce + "\r\nConnection: close\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        const Response r = exchange(host->port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Accepted answers must be the page exactly, whereas refused ones must contain neither a
        // piece of the page nor the token that was sent.
        if (c.status == 200) {
            EXPECT_EQ(r.body, page_under(nonce)) << c.name;
        } else {
            EXPECT_EQ(r.body.find("window.a"), std::string::npos) << c.name;
            EXPECT_EQ(r.body.find(token), std::string::npos) << c.name;
        }
    }
    // A call that a typed navigation cannot make: Sec-Fetch-Site "none" is for the page only.
    Response r = exchange(host->port(), request("POST", "/call/x", token,
                                                "Sec-Fetch-Site: none\r\nContent-Type: application/json\r\n", "{}"));
    // The same header value let the page through in the table above, so the rule depends on the
    // route and not just on the header.
    EXPECT_EQ(r.status, 403);
    // Two origins on a call: refused before the bridge, whichever is first.
    for (const auto& origins : {good_origin + foreign_origin, foreign_origin + good_origin, good_origin + good_origin}) {
        r = exchange(host->port(), request("POST", "/call/x", token, origins + "Content-Type: application/json\r\n", "{}"));
        EXPECT_EQ(r.status, 403) << origins;
    }
    EXPECT_TRUE(calls.empty()) << "no refused request reached the bridge";
}

// A local process can send refused requests as fast as it likes: a few are logged a minute and
// the rest counted, so the lines of the start-up stay in velqora.log instead of being rotated out.
TEST_F(WebHostTest, AFloodOfRefusedRequestsLeavesTheStartUpLinesInTheLog) {
    // A random suffix keeps runs that overlap from sharing a directory, whose contents are deleted
    // at the end.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("velqora-flood-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    // The logging setup is shared by the whole process, so it is saved here and put back once the
    // host has written its last line.
    const auto saved_sinks = logging::current_sinks();
    const auto saved_level = logging::current_level();
    {
        // Created inside this block so that the test's own reference ends with it; the file is
        // read and the directory removed only afterwards.
        auto sink = std::make_shared<logging::RotatingFileSink>((dir / "velqora.log").string());
        logging::set_sinks({sink}, spdlog::level::info);
        // Stands for the start-up lines. It is written before the flood, so it would be the first
        // to go if the log rotated.
        logging::get(logging::LOGGER_NAME)->info("Versão Windows do processo: 10.0 build 19045; início do teste");
        const std::string port = std::to_string(host->port());
        // The clock does not move during the loop, so all 10000 refusals fall into one window
        // however long the run takes: five are logged and the others counted.
        for (int i = 0; i < 10000; ++i) {
            const Response r = exchange(host->port(), "GET /call/x HTTP/1.1\r\nHost: evil.example:" + port +
                                                          "\r\nConnection: close\r\n\r\n");
            ASSERT_EQ(r.status, 403) << i;
        }
        // Wrong launch codes count as refusals too.
        EXPECT_EQ(exchange(host->port(), "GET /launch?code=x HTTP/1.1\r\nHost: " + own() +
                                             "\r\nConnection: close\r\n\r\n")
                      .status,
                  403);
        // A minute later the next refusal is logged again, after the count of those held back.
        p.fixed_clock().mono += web_host::REFUSAL_WINDOW_S;
        // This refusal opens a new window. The count for the old one is written first: 10000
        // requests and one wrong code are 10001, less the 5 logged, which gives 9996.
        EXPECT_EQ(exchange(host->port(), "GET / HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n").status, 403);
        // More than a burst in the new window: the rest is said when the host closes.
        for (int i = 0; i < 10; ++i) {
            // With the request that opened the window these make 11 refusals; 5 are logged and 6
            // remain to be counted.
            EXPECT_EQ(exchange(host->port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n").status, 403);
        }
        // No further refusal comes to bring out the last count, so closing writes it. This has to
        // happen before the sinks are restored, or the line would go to another log.
        host->close();
        logging::set_sinks(saved_sinks, saved_level);
    }
    std::ifstream in(dir / "velqora.log", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    // Looked up before the directory is removed; afterwards the file would be missing in either
    // case.
    const bool rotated = std::filesystem::exists(dir / "velqora.log.1");
    std::filesystem::remove_all(dir, ec);
    EXPECT_FALSE(rotated);
    EXPECT_NE(log.find("INFO velqora: Versão Windows do processo: 10.0 build 19045; início do teste\n"), std::string::npos);
    std::vector<std::string> warnings;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto at = line.find("WARNING velqora.web: ");
        // "WARNING velqora.web: " is 21 characters long, so this keeps the message and drops the
        // timestamp, level and logger name, which vary or are known already.
        if (at != std::string::npos) warnings.push_back(line.substr(at + 21));
    }
    const std::string refused = "Pedido local recusado (Host): ";
    // The whole sequence is compared, so the place of each count matters: after its own five lines
    // and before those of the next window. The wrong launch code has no line of its own, as it
    // came when the burst was already spent.
    const std::vector<std::string> expected = {
        refused + "GET /call/x", refused + "GET /call/x", refused + "GET /call/x", refused + "GET /call/x",
        refused + "GET /call/x", "Outros 9996 pedidos locais recusados não foram registrados um a um.",
        refused + "GET /",       refused + "GET /",       refused + "GET /",       refused + "GET /",
        refused + "GET /",       "Outros 6 pedidos locais recusados não foram registrados um a um.",
    };
    EXPECT_EQ(warnings, expected) << log;
}

TEST_F(WebHostTest, ACookieAloneOpensNothing) {
    const std::string token = session();
    // The token is the right one and the origin is the host's own, so the place where the token
    // travels is the only thing wrong with these requests.
    const std::string cookie = "Cookie: velqora_session=" + token + "\r\nOrigin: " + host->origin() + "\r\n";
    const std::string json = "Content-Type: application/json\r\n";
    struct Case {
        std::string method, target, extra, body;
    };
    // Goes through the routes with headers and bodies they would otherwise take, so that the
    // missing session is what refuses them. A launch with the session token in place of a code is
    // among them: the two secrets are not interchangeable.
    const std::vector<Case> routes = {
        {"GET", "/", cookie + "X-Velqora-Nonce: abcdefghijklmnop0123\r\n", ""},
        {"HEAD", "/", cookie, ""},
        {"GET", "/launch", cookie, ""},
        {"GET", "/launch?code=" + token, cookie, ""},
        {"POST", "/call/frontend_event", cookie + json, R"({"args": ["menu_slow"]})"},
        {"GET", "/events", cookie, ""},
        {"POST", "/result", cookie + json, R"({"id": "1", "ok": true})"},
        {"POST", "/window", cookie + json, R"({"visible": true})"},
        {"GET", "/favicon.ico", cookie, ""},
    };
    for (const auto& route : routes) {
        // The empty token makes request() leave the session header out; the cookie in extra is
        // then the one carrier.
        const Response r = exchange(host->port(), request(route.method, route.target, "", route.extra, route.body));
        EXPECT_EQ(r.status, 403) << route.method << " " << route.target;
        EXPECT_EQ(r.body.find("window.a"), std::string::npos) << route.target;
        EXPECT_EQ(r.body.find(token), std::string::npos) << route.target;
    }
    EXPECT_TRUE(calls.empty());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(visibility.empty());
}

// Plays the two steps of a reload: a navigation without a session, answered with a small document,
// and then that document's own fetch of the page with the session and the nonce it was given.
TEST_F(WebHostTest, AReloadFetchesThePageWithTheSessionOfItsTab) {
    const std::string token = session();
    // The reload's navigation carries no session: it gets a document that holds nothing but the
    // fetch of the page with the session of its tab, under its own nonce.
    Response r = exchange(host->port(), request("GET", "/", "", "Sec-Fetch-Site: none\r\n"));
    // The status remains a refusal although the body is a working document, since nothing of the
    // page is handed over at this point.
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    const std::string nonce = nonce_of_policy(r.headers["content-security-policy"]);
    ASSERT_TRUE(web_host::valid_nonce(nonce));
    // The nonce must appear twice: on the script, so that the policy lets it run, and in the
    // header it sends, so that the page comes back under the nonce already in force in that
    // document. With different nonces the written page's scripts would be blocked.
    for (const std::string& part : {"<script nonce=\"" + nonce + "\">", std::string("sessionStorage.getItem(\"velqora.session\")"),
                                    std::string("fetch(\"/\""), "\"X-Velqora-Nonce\": \"" + nonce + "\"",
                                    std::string("document.write(page)"),
                                    std::string("Sem conexão com o Velqora. Feche esta janela e abra o programa de novo.")}) {
        EXPECT_NE(r.body.find(part), std::string::npos) << part;
    }
    EXPECT_EQ(r.body.find("window.a"), std::string::npos);
    EXPECT_NE(nonce_of_policy(exchange(host->port(), request("GET", "/", "")).headers["content-security-policy"]), nonce)
        << "a nonce for each document";

    // Read after the reload documents were served, so the rise by one below belongs to the page
    // fetch alone.
    const int before = loaded.load();
    r = page_again(token, nonce);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, page_under(nonce)) << "the page under the nonce of the document that writes it";
    EXPECT_EQ(nonce_of_policy(r.headers["content-security-policy"]), nonce);
    EXPECT_EQ(r.body.find("sessionStorage.setItem"), std::string::npos) << "the tab holds its session already";
    EXPECT_EQ(loaded.load(), before + 1);
    // A nonce that could not stand in a policy is no nonce.
    for (const std::string bad : {"short", "abcdefghijklmnop0123'; script-src *", "abcdefghijklmnop\"0123", ""}) {
        // The first and last are too short; the others hold a quote, with which a nonce could end
        // its place in the policy or in the script tag early and add text of its own.
        EXPECT_EQ(page_again(token, bad).status, 403) << bad;
    }
    EXPECT_EQ(exchange(host->port(), request("GET", "/", token)).status, 403) << "no nonce";
}

TEST_F(WebHostTest, ANewLaunchEndsTheEarlierSession) {
    // The second call replaces the session the first one obtained, so the first token is refused
    // from then on while the second works.
    const std::string first = session();
    const std::string second = session();
    EXPECT_NE(first, second);
    EXPECT_EQ(page_again(first).status, 403);
    EXPECT_EQ(page_again(second).status, 200);
}

TEST_F(WebHostTest, ThePageComesWithItsPolicyAndCountsAsLoaded) {
    const std::string token = session();
    // The launch inside session() has already counted one load, so the test compares with this
    // value and not with zero.
    const int before = loaded.load();
    Response r = page_again(token);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    // Scripts only by nonce: no inline script of any other source and no eval.
    EXPECT_EQ(r.headers["content-security-policy"],
              "default-src 'none'; script-src 'nonce-abcdefghijklmnop0123'; style-src 'unsafe-inline'; img-src data: "
              "blob:; font-src data:; media-src http://127.0.0.1:5555; connect-src 'self' data:; base-uri 'none'; "
              "form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["cross-origin-resource-policy"], "same-origin");
    EXPECT_EQ(loaded.load(), before + 1);
    // A HEAD passes the same checks as the GET, nonce included, but brings no body and leaves
    // loaded unchanged.
    r = exchange(host->port(), request("HEAD", "/", token, "X-Velqora-Nonce: abcdefghijklmnop0123\r\n"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(loaded.load(), before + 1) << "a HEAD is no navigation";
    // The session is valid in these two requests, so they get past the refusals and are told what
    // is really wrong: the method, and then the path.
    EXPECT_EQ(exchange(host->port(), request("POST", "/", token)).status, 405);
    EXPECT_EQ(exchange(host->port(), request("GET", "/app.js", token)).status, 404);
}

TEST_F(WebHostTest, NoMediaOriginMeansNoMedia) {
    host->close();
    // An empty list must give 'none' as the source and not an empty media-src, so the directive is
    // always stated.
    make({});
    const std::string token = session();
    Response r = page_again(token);
    EXPECT_NE(r.headers["content-security-policy"].find("media-src 'none';"), std::string::npos);
}

TEST_F(WebHostTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    const std::string token = session();
    RawConnection c(host->port());
    const std::string req = "GET / HTTP/1.1\r\nHost: " + own() + "\r\nX-Velqora-Session: " + token +
                            "\r\nX-Velqora-Nonce: abcdefghijklmnop0123\r\n\r\n";
    // Both requests leave in one write, so the second is already waiting while the first is
    // answered. A host that threw away bytes read beyond the first request would leave the second
    // round without an answer.
    c.send(req + req);
    for (int i = 0; i < 2; ++i) {
        const auto head = c.read_until("\r\n\r\n");
        ASSERT_TRUE(head) << i;
        // "HTTP/1.1 200 OK" is 15 characters.
        EXPECT_EQ(head->substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_NE(head->find("Connection: keep-alive"), std::string::npos);
        // Reads the body to its end, so that the next round starts at the second answer's status
        // line.
        ASSERT_TRUE(c.read_until("</html>"));
    }
}

TEST_F(WebHostTest, CallsReachTheHandlerAndAnswerItsEnvelope) {
    const std::string token = session();
    Response r = post_json("/call/frontend_event", token, R"({"args": ["script_ready", 2, {"a": true}]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // Compared as parsed JSON, so the order of keys and the spacing do not matter. The arguments
    // come back with their types intact: a string, a number and an object.
    EXPECT_EQ(jsonutil::parse(r.body),
              Json({{"ok", true}, {"data", {{"name", "frontend_event"}, {"args", {"script_ready", 2, {{"a", true}}}},
                                            {"texto", "Início"}}}}));
    // Looks at the raw text, because parsing would turn the escape back into the letter and hide
    // the difference.
    EXPECT_EQ(r.body.find("Início"), std::string::npos) << "non-ASCII travels escaped";

    r = post_json("/call/overview", token, R"({})");
    EXPECT_EQ(jsonutil::parse(r.body)["data"]["args"], Json::array()) << "no args: none";
    r = post_json("/call/overview", token, R"({"name": "overview", "args": [1]})");
    EXPECT_EQ(jsonutil::parse(r.body)["data"]["args"], Json::array({1})) << "the name may come again, the same";

    r = post_json("/call/explode", token, R"({"args": []})");
    // The handler's own message, "boom", must not reach the client; the answer carries the general
    // text instead.
    EXPECT_EQ(jsonutil::parse(r.body), Json({{"ok", false}, {"error", std::string(web_host::GENERIC_FAILURE)}}));

    // The cases cover the body (empty, not JSON, not an object), its keys (args of the wrong type,
    // a repeated key, a name that differs from the path or is no string, an unknown key) and the
    // name in the path (empty, with capitals, with a slash, 65 characters long).
    const std::vector<std::pair<std::string, std::string>> invalid = {
        {"/call/x", ""},
        {"/call/x", "not json"},
        {"/call/x", "[]"},
        {"/call/x", R"({"args": {}})"},
        {"/call/x", R"({"args": [], "args": []})"},
        {"/call/x", R"({"name": "y", "args": []})"},
        {"/call/x", R"({"name": 1})"},
        {"/call/x", R"({"args": [], "extra": 1})"},
        {"/call/", R"({})"},
        {"/call/Maiusculas", R"({})"},
        {"/call/a/b", R"({})"},
        {"/call/" + std::string(65, 'a'), R"({})"},
    };
    for (const auto& [target, body] : invalid) {
        r = post_json(target, token, body);
        EXPECT_EQ(r.status, 400) << target << " " << body;
        EXPECT_EQ(jsonutil::parse(r.body), Json({{"ok", false}, {"error", "Pedido inválido."}})) << body;
    }
    r = exchange(host->port(), request("POST", "/call/x", token, "Content-Type: text/plain\r\n", R"({})"));
    EXPECT_EQ(r.status, 415) << "a form or a plain text post is no call";
    r = exchange(host->port(), request("GET", "/call/x", token));
    EXPECT_EQ(r.status, 405);

    std::lock_guard<std::mutex> lock(mutex);
    // Four entries, in order: none of the invalid requests above got as far as the handler, while
    // the one that threw did.
    EXPECT_EQ(calls, (std::vector<std::string>{R"(frontend_event ["script_ready",2,{"a":true}])", "overview []",
                                               "overview [1]", "explode []"}));
}

// A limit has two parts, bytes and number of JSON values, and is chosen by the name of the call.
// Each part is tried on both sides for the default, and /result and /window are shown to have
// limits of their own.
TEST_F(WebHostTest, EachCallHasTheBodyLimitOfItsRequest) {
    host->close();
    make({}, [](const std::string& name) {
        // The first number bounds the bytes and the second the values, so "big" may carry 65536
        // bytes and 4096 values while other names keep the default.
        return name == "big" ? web_host::BodyLimit{65536, 4096} : web_host::DEFAULT_CALL_LIMIT;
    });
    const std::string token = session();
    const Json too_large = {{"ok", false}, {"error", "Pedido grande demais."}};
    // The wrapping adds 14 bytes to the filler: args_of(16000) is 16014 bytes and passes the
    // default, args_of(16384) is 16398 and does not, and args_of(65536) is 65550, just over what
    // "big" allows.
    const auto args_of = [](std::size_t bytes) { return R"({"args": [")" + std::string(bytes, 'x') + "\"]}"; };
    // Writes n empty arrays in 3n + 11 bytes. With n = 511 that is 1544 bytes, far below the 16014
    // that the default accepts, so the refusal can come from the number of values alone.
    const auto many_values = [](std::size_t n) {
        std::string out = R"({"args": [)";
        for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "[]" : ",[]";
        return out + "]}";
    };
    struct Case {
        const char* name;
        std::string target, body;
        int status;
    };
    const std::vector<Case> cases = {
        {"within the default", "/call/small", args_of(16000), 200},
        {"over the default", "/call/small", args_of(16384), 413},
        {"within its own", "/call/big", args_of(60000), 200},
        {"over its own", "/call/big", args_of(65536), 413},
        // Few bytes, many values: refused by their count, before they cost their memory.
        {"values within the default", "/call/small", many_values(500), 200},
        {"values over the default", "/call/small", many_values(511), 413},
        {"values within its own", "/call/big", many_values(4000), 200},
        {"a result over its limit", "/result", R"({"id": "1", "ok": true, "value": ")" + std::string(web_host::RESULT_LIMIT.bytes, 'x') + "\"}", 413},
        {"a window report over its limit", "/window", R"({"visible": true, "x": ")" + std::string(300, 'x') + "\"}", 413},
    };
    for (const auto& c : cases) {
        Response r = post_json(c.target, token, c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        // A refusal for size still answers in the JSON envelope, so the caller in the page can
        // read it like any other failed call.
        if (c.status == 413) {
            EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
            EXPECT_EQ(jsonutil::parse(r.body), too_large) << c.name;
        }
    }
}

TEST_F(WebHostTest, AnOversizedBodyIsAnsweredWithoutBeingReadWhateverItsFraming) {
    const std::string token = session();
    const Json too_large = {{"ok", false}, {"error", "Pedido grande demais."}};
    // Ends after the content type without the blank line, so each block below can add its own
    // framing and finish the head itself.
    const std::string head = "POST /call/x HTTP/1.1\r\nHost: " + own() + "\r\nX-Velqora-Session: " + token +
                             "\r\nOrigin: " + host->origin() + "\r\nContent-Type: application/json\r\n";
    {
        // A length no memory could take: the answer comes at once, nothing of the body needed.
        RawConnection c(host->port());
        // No byte of the body follows. If the host waited for it, read_all would not get its
        // answer.
        c.send(head + "Content-Length: 99999999999\r\n\r\n");
        const Response r = parse_response(c.read_all());
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(jsonutil::parse(r.body), too_large);
    }
    {
        // A client that waits for leave to send is not invited.
        RawConnection c(host->port());
        c.send(head + "Expect: 100-continue\r\nContent-Length: 5000000\r\n\r\n");
        // The first status line to arrive has to be 413; an interim "100 Continue" would be parsed
        // here instead.
        const Response r = parse_response(c.read_all());
        EXPECT_EQ(r.status, 413);
    }
    {
        // Chunks without a length: refused when they pass the limit.
        RawConnection c(host->port());
        std::string chunks;
        // The chunk size is hexadecimal: 400 is 1024 bytes, so twenty chunks carry 20480. The
        // closing chunk of size zero is never sent, so the refusal must come while the body is
        // still open.
        for (int i = 0; i < 20; ++i) chunks += "400\r\n" + std::string(1024, 'x') + "\r\n";
        c.send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunks);
        const Response r = parse_response(c.read_all());
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(jsonutil::parse(r.body), too_large);
    }
    // Sent whole while the host answers: the answer still arrives, the connection is not reset
    // under it.
    const std::string body = R"({"args": [")" + std::string(4u << 20, 'x') + "\"]}";
    RawConnection c(host->port());
    // Writes about 4 MiB without reading in between. If the host closed with those bytes unread,
    // the reset could discard its answer before the client sees it, so the test requires the
    // answer to arrive.
    c.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(parse_response(c.read_all()).status, 413);
    EXPECT_TRUE(calls.empty());
}

TEST_F(WebHostTest, SixteenOversizedBodiesAtOnceAreEachRefusedAndTheHostGoesOn) {
    const std::string token = session();
    // Just under the old 4 MiB limit of every body, in the costliest form: empty arrays.
    std::string body = R"({"args": [)";
    while (body.size() < (4u << 20) - 16) body += body.size() == 10 ? "[]" : ",[]";
    // The list has stopped at 4194288 bytes; with these two the body is 4194290, which is 14 below
    // 4 MiB, and holds 1398093 empty arrays. The comparison with 10 in the loop is the length of
    // the opening text, so the first array gets no comma.
    body += "]}";
    const std::string raw = "POST /call/x HTTP/1.1\r\nHost: " + own() + "\r\nX-Velqora-Session: " + token +
                            "\r\nOrigin: " + host->origin() + "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    std::vector<std::future<Response>> sent;
    for (int i = 0; i < 16; ++i) {
        // std::launch::async gives each request a thread of its own; with the default policy they
        // might run one after another inside get().
        sent.push_back(std::async(std::launch::async, [&]() {
            RawConnection c(host->port(), 30);
            c.send(raw);
            return parse_response(c.read_all());
        }));
    }
    for (auto& s : sent) {
        const Response r = s.get();
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(jsonutil::parse(r.body), Json({{"ok", false}, {"error", "Pedido grande demais."}}));
    }
    // An ordinary call afterwards shows that the refused bodies have not left the host short of
    // connections.
    const Response r = post_json("/call/frontend_event", token, R"({"args": ["ok"]})");
    EXPECT_EQ(r.status, 200) << "still serving";
}

TEST_F(WebHostTest, IdleAndTricklingSocketsNeverLockThePageOut) {
    const std::string token = session();
    // Twenty connections that say nothing, or one byte now and then: more than every slot.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawConnection>(host->port()));
        // Half of them send the first letter of a request and then stall, the other half stay
        // silent, so both kinds of unfinished connection are present.
        if (i % 2 == 0) idle.back()->send("P");
    }
    // The page's call gets through at once, with no slot freed by anyone.
    RawConnection c(host->port(), static_cast<int>(web_host::HEAD_TIMEOUT_S) + 1);
    c.send(request("POST", "/call/frontend_event", token,
                   "Origin: " + host->origin() + "\r\nContent-Type: application/json\r\n", R"({"args": []})"));
    bool timed_out = false;
    // read_all reports through timed_out whether it gave up waiting. Its limit is one second above
    // HEAD_TIMEOUT_S.
    const Response r = parse_response(c.read_all(&timed_out));
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(r.status, 200);
    // The event stream of the page holds its slot while newcomers come and go.
    auto s = stream(token);
    // A second wave after the stream is open: making room for these must not end the page's
    // stream.
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawConnection>(host->port()));
    // Sent through the host while the newcomers are connected; its arrival on the stream shows
    // that the stream is still attached.
    host->dispatch("velqora-background", false);
    const auto event = next_event(*s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->detail, false);
}

TEST_F(WebHostTest, CallsRunAtTheSameTime) {
    host->close();
    WebHostOptions o;
    // Fulfilled when the second handler has entered. It becomes a shared future because both
    // handlers wait on it, which a plain future does not allow.
    std::promise<void> both;
    std::atomic<int> inside{0};
    auto together = both.get_future().share();
    o.on_call = [&](const std::string&, const Json&) {
        // The count is never lowered, so it equals 2 for one of the two calls and the promise is
        // fulfilled once; fulfilling it again would throw. Were the calls run in turn, the first
        // would wait out its ten seconds and answer 1, and the checks below would fail.
        if (++inside == 2) both.set_value();
        together.wait_for(std::chrono::seconds(10));
        return Json{{"ok", true}, {"data", inside.load()}};
    };
    host = std::make_unique<WebHost>(p.random(), p.clock(), std::move(o));
    const std::string token = session();
    auto a = std::async(std::launch::async, [&]() { return post_json("/call/a", token, R"({})"); });
    auto b = std::async(std::launch::async, [&]() { return post_json("/call/b", token, R"({})"); });
    EXPECT_EQ(jsonutil::parse(a.get().body)["data"], 2);
    EXPECT_EQ(jsonutil::parse(b.get().body)["data"], 2);
}

TEST_F(WebHostTest, WindowEventsTravelOverTheOneStream) {
    const std::string token = session();
    // No stream is open yet, so true means accepted, not delivered; the frame is read after the
    // stream connects.
    EXPECT_TRUE(host->dispatch("velqora-background", true)) << "queued until a page connects";
    auto s = stream(token);
    EXPECT_TRUE(host->page_connected());
    auto frame = next_frame(*s, "script");
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->contains("id")) << "an event answers nothing";
    EXPECT_EQ((*frame)["script"], window_event::statement("velqora-background", true));
    // The key has an accent and the value contains markup that would close a script element. Both
    // must come back unchanged from the statement the page would run.
    host->dispatch("velqora-restoration", {{"título", "</script><b>x</b>"}, {"n", 2}});
    auto event = next_event(*s);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "velqora-restoration");
    EXPECT_EQ(event->detail["título"], "</script><b>x</b>") << "detail as a JSON literal, never as script";
    // The name would end the string literal in the statement and append code. It is refused with
    // false, and the next frame the test reads is a later event, so nothing of it was sent.
    EXPECT_FALSE(host->dispatch("velqora-x\")); alert(1); (\"", nullptr)) << "no name outside the fixed form";

    // A second stream replaces the first, which ends.
    auto again = stream(token);
    // The old stream's frames have all been read, so an empty remainder means it was closed
    // without a further word.
    EXPECT_EQ(s->read_all(), "");
    host->dispatch("velqora-video-ready", nullptr);
    event = next_event(*again);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->name, "velqora-video-ready");

    // Without the session there is no stream.
    RawConnection foreign(host->port());
    foreign.send("GET /events HTTP/1.1\r\nHost: " + own() + "\r\nCookie: velqora_session=" + token + "\r\n\r\n");
    EXPECT_EQ(parse_response(foreign.read_all()).status, 403);
}

TEST_F(WebHostTest, ScriptsRunInThePageAndAnswerTheirResult) {
    const std::string token = session();
    auto s = stream(token);
    // Plays the page's side of one script: takes the frame, posts a result under the frame's id
    // and returns the script's text. A null argument stands for a script that threw.
    auto answer = [&](const Json& result_of) {
        const auto frame = next_frame(*s, "script");
        EXPECT_TRUE(frame);
        if (!frame) return std::string();
        const Json body = result_of.is_null() ? Json{{"id", (*frame)["id"]}, {"ok", false}, {"error", "boom"}}
                                              : Json{{"id", (*frame)["id"]}, {"ok", true}, {"value", result_of}};
        // The id ties the result to the evaluate() call that is waiting for it, so it is copied
        // from the frame and not made up.
        EXPECT_EQ(post_json("/result", token, body.dump()).status, 204);
        return (*frame)["script"].get<std::string>();
    };
    // evaluate() blocks until the result is posted, so it runs on another thread while the test
    // thread answers as the page.
    auto value = std::async(std::launch::async, [&]() { return host->evaluate("window.__velqoraExitReady === true", 10); });
    EXPECT_EQ(answer(Json{{"ready", true}}), "window.__velqoraExitReady === true");
    EXPECT_EQ(value.get(), Json({{"ready", true}}));

    auto failing = std::async(std::launch::async, [&]() { return host->evaluate("Promise.reject(new Error('boom'))", 10); });
    answer(Json());
    try {
        failing.get();
        ADD_FAILURE() << "the page's exception";
    } catch (const web_host::ScriptError& e) {
        // The text the page reported comes through as the exception's message.
        EXPECT_STREQ(e.what(), "boom");
    }
    // A result for no waiting script, or malformed, changes nothing.
    EXPECT_EQ(post_json("/result", token, R"({"id": "999", "ok": true, "value": 1})").status, 204);
    // An id must be a string. A well-formed result that nobody waits for is accepted and ignored,
    // whereas this one is malformed and told so.
    EXPECT_EQ(post_json("/result", token, R"({"id": 5, "ok": true})").status, 400);
}

TEST_F(WebHostTest, AScriptWithoutAPageFailsAtItsTimeOutAndIsNotSentLater) {
    const std::string token = session();
    // No stream is connected, so no result can come and the short wait of 0.01 seconds ends in the
    // exception.
    EXPECT_THROW(host->evaluate("1 + 1", 0.01), web_host::ScriptError);
    auto s = stream(token);
    host->dispatch("velqora-marker", 1);
    const auto event = next_event(*s);
    // next_event gives nothing for a frame with an id, so a leftover script arriving first would
    // fail here.
    ASSERT_TRUE(event) << "the stale script was dropped, the event comes first";
    EXPECT_EQ(event->name, "velqora-marker");
}

TEST_F(WebHostTest, ThePageReportsItsVisibility) {
    const std::string token = session();
    EXPECT_EQ(post_json("/window", token, R"({"visible": false})").status, 204);
    EXPECT_EQ(post_json("/window", token, R"({"visible": true})").status, 204);
    // Zero is a number and not a boolean, and is not converted. Neither this report nor the empty
    // one reaches the callback, which has seen two values at the end.
    EXPECT_EQ(post_json("/window", token, R"({"visible": 0})").status, 400);
    EXPECT_EQ(post_json("/window", token, R"({})").status, 400);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(visibility, (std::vector<bool>{false, true}));
}

TEST_F(WebHostTest, CloseEndsTheStreamTheWaitingScriptAndTheServer) {
    const std::string token = session();
    auto s = stream(token);
    auto waiting = std::async(std::launch::async, [&]() { return host->evaluate("1", 30); });
    // Receiving the frame proves that evaluate() has sent its script and is waiting. Closing
    // without this step could come before the call and test something else.
    ASSERT_TRUE(next_frame(*s, "script"));
    // Taken before the close, for the connection attempt below.
    const auto port = host->port();
    host->close();
    // The script had 30 seconds, but closing ends the wait with an error instead of leaving the
    // caller blocked.
    EXPECT_THROW(waiting.get(), web_host::ScriptError);
    EXPECT_EQ(s->read_all(), "");
    EXPECT_FALSE(host->dispatch("velqora-background", false));
    EXPECT_THROW(RawConnection c(port), std::runtime_error);
    // A second close must simply return, since the host's owner may close it again.
    host->close();
}

TEST(WebHostServe, AConnectionGivenToItIsHandledWithoutASocket) {
    // What the fuzzing target drives: the same handling over bytes in memory.
    MemoryPlatform p;
    WebHostOptions o;
    o.page = PAGE;
    o.listen = false;
    o.heartbeat_s = 0.001;
    WebHost host(p.random(), p.clock(), o);
    EXPECT_EQ(host.host(), "127.0.0.1:0");
    const std::string address = host.launch_address();
    // Holds the whole request in memory and collects the answer; serve() handles it on the calling
    // thread, so the output can be read as soon as it returns.
    loopback_http::MemoryConnection launch("GET " + address.substr(host.origin().size()) +
                                           " HTTP/1.1\r\nHost: 127.0.0.1:0\r\n\r\n");
    host.serve(launch);
    EXPECT_EQ(parse_response(launch.output()).status, 200);
    EXPECT_TRUE(host.has_session());
    EXPECT_TRUE(launch.trusted()) << "the page's connection, kept when the host is full";
    loopback_http::MemoryConnection stranger("POST /call/x HTTP/1.1\r\nHost: 127.0.0.1:0\r\nContent-Length: 2\r\n\r\n{}");
    host.serve(stranger);
    EXPECT_EQ(parse_response(stranger.output()).status, 403);
    // A refused request must not earn its connection the mark that the launch received above.
    EXPECT_FALSE(stranger.trusted());
}

// The window's address may be out while its page is still being built: the launch waits for the
// build and then gets the page; a build that failed answers 503, spends no code and loads nothing.
TEST(WebHostServe, ALaunchWaitsForAPageStillBeingBuiltAndABuildThatFailedIsAnswered503) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed build" : "build in progress");
        MemoryPlatform p;
        std::promise<std::string> build;
        std::atomic<int> loaded{0}, launched{0};
        WebHostOptions o;
        // Given in place of a ready page: the host receives a future and can hand out an address
        // before the build has finished.
        o.building = build.get_future().share();
        o.on_loaded = [&]() { ++loaded; };
        o.on_launched = [&]() { ++launched; };
        WebHost host(p.random(), p.clock(), o);
        const std::string own = "127.0.0.1:" + std::to_string(host.port());
        const std::string target = host.launch_address().substr(host.origin().size());
        // The launch may block until the build ends, so it runs on its own thread. Whether it
        // arrives before or after the build is settled is left to chance, and the answer must be
        // the same.
        auto answer = std::async(std::launch::async, [&]() {
            return exchange(host.port(), "GET " + target + " HTTP/1.1\r\nHost: " + own +
                                             "\r\nSec-Fetch-Site: none\r\nConnection: close\r\n\r\n");
        });
        if (fails) {
            // The build's error text, "missing asset", is not shown to the client; the body below
            // is the generic message followed by a newline.
            build.set_exception(std::make_exception_ptr(std::runtime_error("missing asset")));
        } else {
            build.set_value(PAGE);
        }
        const Response r = answer.get();
        if (fails) {
            EXPECT_EQ(r.status, 503);
            EXPECT_EQ(r.body, std::string(web_host::GENERIC_FAILURE) + "\n");
            EXPECT_FALSE(host.has_session()) << "the code is not spent";
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_NE(r.body.find("<p>x</p>"), std::string::npos) << r.body;
            EXPECT_TRUE(host.has_session());
        }
        // One load and one launch for the page that arrived, none for the failed build.
        EXPECT_EQ(loaded.load(), fails ? 0 : 1);
        EXPECT_EQ(launched.load(), fails ? 0 : 1);
        host.close();
    }
}

TEST(WebHostParts, SecretsCompareWholeAndNoncesAreKeptToSafeCharacters) {
    EXPECT_TRUE(web_host::same_secret("abc", "abc"));
    EXPECT_FALSE(web_host::same_secret("abc", "abd"));
    EXPECT_FALSE(web_host::same_secret("abc", "ab"));
    // Two empty strings compare as equal, so this comparison alone does not tell whether a secret
    // has been set at all.
    EXPECT_TRUE(web_host::same_secret("", ""));
    // The accepted lengths run from 16 to 64, shown by 15 and 16 at one end and 64 and 65 at the
    // other. Plus and slash are refused while hyphen and underscore pass, so an ordinary base64
    // value is not always a nonce.
    const std::vector<std::pair<std::string, bool>> nonces = {
        {"abcdefghijklmnop", true},
        {std::string(64, 'A'), true},
        {"abcdefghijklmno", false},
        {std::string(65, 'A'), false},
        {"abcdefgh-_ijklmn0129", true},
        {"abcdefghijklmnop+/", false},
        {"abcdefghijklmnop'", false},
        {"abcdefghijklmnop ", false},
    };
    for (const auto& [text, valid] : nonces) EXPECT_EQ(web_host::valid_nonce(text), valid) << text;
}

TEST(BrowserChoice, FollowsVelqoraBrowserThenChromiumThenTheDefaultOpener) {
    using browser::Mode;
    // Replaces the search for programs on the system: a name is found when it is in the list and
    // then lies in /usr/bin. The list is copied into the returned function, which outlives the
    // call.
    const auto finder = [](std::vector<std::string> present) {
        return [present](const std::string& name) -> std::optional<std::string> {
            for (const auto& p : present) {
                if (p == name) return "/usr/bin/" + name;
            }
            return std::nullopt;
        };
    };
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        bool desktop;
        std::vector<std::string> present;
        Mode mode;
        std::string program;
    };
    // Rows that leave the variable unset show the order of preference, whatever the order of the
    // list. A named browser is taken even without a desktop, and a path is used as it stands
    // without a search. A named one that is not found is not replaced by another, even though
    // chromium is there.
    const std::vector<Case> cases = {
        {"none prints", "none", true, {"chromium"}, Mode::print, ""},
        {"chromium first", std::nullopt, true, {"xdg-open", "google-chrome", "chromium"}, Mode::app, "/usr/bin/chromium"},
        {"then chrome", std::nullopt, true, {"xdg-open", "google-chrome"}, Mode::app, "/usr/bin/google-chrome"},
        {"empty variable is unset", "", true, {"chromium"}, Mode::app, "/usr/bin/chromium"},
        {"the default browser", std::nullopt, true, {"xdg-open"}, Mode::plain, "/usr/bin/xdg-open"},
        {"nothing found", std::nullopt, true, {}, Mode::print, ""},
        {"no display", std::nullopt, false, {"chromium"}, Mode::print, ""},
        {"named by path", "/opt/brave/brave", false, {}, Mode::app, "/opt/brave/brave"},
        {"named firefox", "firefox", true, {"firefox", "chromium"}, Mode::plain, "/usr/bin/firefox"},
        {"named chromium", "chromium", false, {"chromium"}, Mode::app, "/usr/bin/chromium"},
        {"named but missing", "epiphany", true, {"chromium"}, Mode::print, ""},
    };
    for (const auto& c : cases) {
        const auto choice = browser::choose(c.variable, c.desktop, finder(c.present));
        EXPECT_EQ(choice.mode, c.mode) << c.name;
        EXPECT_EQ(choice.program, c.program) << c.name;
        // With no browser started, the reason is what can be told to the user, so it must not be
        // empty.
        if (c.mode == Mode::print) {
            EXPECT_FALSE(choice.reason.empty()) << c.name;
        }
    }
    // The family is judged by the file name without its folder and .exe, and in any case of
    // letters. It must match as a whole: "chromium-wrapper" begins like a known name and is still
    // none of them.
    EXPECT_TRUE(browser::chromium_family("C:\\Program Files\\Microsoft\\Edge\\Application\\MSEDGE.EXE"));
    EXPECT_FALSE(browser::chromium_family("/usr/bin/chromium-wrapper"));
}

// Where only the system's own browser may show the window (Windows): the variable is read only
// as "none", and without that browser there is none.
TEST(BrowserChoice, FromTheSystemOnlyTheVariableCountsOnlyAsNone) {
    using browser::Mode;
    const std::string edge = "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe";
    struct Case {
        const char* name;
        std::optional<std::string> variable;
        std::optional<std::string> system;
        Mode mode;
        std::string program;
    };
    // The program is either the system's browser or nothing: no text in the variable turns up as
    // the program to run. Of the values tried, "none" alone changes the outcome.
    const std::vector<Case> cases = {
        {"the system's Edge", std::nullopt, edge, Mode::app, edge},
        {"a path in the variable is ignored", "C:\\x\\evil.exe", edge, Mode::app, edge},
        {"a name in the variable is ignored", "chromium", edge, Mode::app, edge},
        {"empty variable", "", edge, Mode::app, edge},
        // Never printed there: the address would end in the user's own, unelevated browser.
        {"none prints nothing", "none", edge, Mode::missing, ""},
        {"none prints nothing without a browser either", "none", std::nullopt, Mode::missing, ""},
        {"no browser", std::nullopt, std::nullopt, Mode::missing, ""},
        {"no browser, whatever the variable names", "C:\\x\\evil.exe", std::nullopt, Mode::missing, ""},
    };
    for (const auto& c : cases) {
        const auto choice = browser::choose_system(c.variable, c.system);
        EXPECT_EQ(choice.mode, c.mode) << c.name;
        EXPECT_EQ(choice.program, c.program) << c.name;
        // Like printing in the other choice, a missing browser has to come with a reason to show.
        if (c.mode != Mode::app) {
            EXPECT_FALSE(choice.reason.empty()) << c.name;
        }
    }
}

TEST(BrowserChoice, AppModeArgumentsKeepTheNetworkClosedAndTheSandboxOnUnlessRoot) {
    const browser::Choice app{browser::Mode::app, "/usr/bin/chromium", ""};
    const std::string address = "http://127.0.0.1:1/launch?code=abc";
    // The four numbers are width, height, left and top, as the last two arguments expected below
    // show. The final flag says whether the process runs as root.
    auto args = browser::arguments(app, address, "/data/web-profile-x", {1440, 900, 240, 90}, false);
    EXPECT_EQ(args, (std::vector<std::string>{"--app=" + address, "--user-data-dir=/data/web-profile-x", "--no-first-run",
                                              "--no-default-browser-check", "--disable-background-networking",
                                              "--disable-component-update", "--disable-sync", "--disable-quic",
                                              "--window-size=1440,900", "--window-position=240,90"}));
    // Without a position no such argument is given and the placing is left to the browser. As root
    // the sandbox argument is added at the end.
    args = browser::arguments(app, address, "/p", {1280, 820, std::nullopt, std::nullopt}, true);
    EXPECT_EQ(args.back(), "--no-sandbox");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--window-position=240,90"), 0);
    const browser::Choice plain{browser::Mode::plain, "/usr/bin/xdg-open", ""};
    // The default opener receives the address and nothing else, even as root, because the other
    // arguments are meant for Chromium and would mean nothing to it.
    EXPECT_EQ(browser::arguments(plain, address, "", {}, true), std::vector<std::string>{address});
}

TEST(BrowserProcess, ReportsItsOwnEndAndIsEndedWhenAsked) {
    // /bin/sh stands in for a browser: one that ends by itself, and one that waits.
    std::promise<void> ended;
    browser::Process quick("/bin/sh", {"-c", "exit 0"}, [&]() { ended.set_value(); });
    // Waits for the report with a limit, so a missing callback fails the test instead of hanging
    // it.
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(quick.running());

    std::atomic<bool> reported{false};
    browser::Process slow("/bin/sh", {"-c", "sleep 60"}, [&]() { reported = true; });
    EXPECT_TRUE(slow.running());
    slow.terminate();
    // terminate() returns only once the process has ended, so this can be asked straight away,
    // without waiting.
    EXPECT_FALSE(slow.running());
    EXPECT_FALSE(reported.load()) << "an end we asked for is no window closing";
    // A program that cannot be started is reported by the constructor itself, so no object is left
    // whose end would have to be awaited.
    EXPECT_THROW(browser::Process("/nonexistent/browser", {}, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace velqora
