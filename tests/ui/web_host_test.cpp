// The loopback web host on real sockets: the launch exchange, the checks every request passes,
// the page's calls, the event stream and scripts run in the page; and the browser choice.
#include "velqora/ui/web_host.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_client.hpp"
#include "memory_platform.hpp"

namespace velqora {
namespace {

using testing::exchange;
using testing::MemoryPlatform;
using testing::parse_response;
using testing::RawConnection;
using testing::Response;

class WebHostTest : public ::testing::Test {
protected:
    void SetUp() override { make({"http://127.0.0.1:5555"}); }

    void make(std::vector<std::string> media) {
        WebHostOptions o;
        o.page = "<!doctype html><title>Velqora</title>";
        o.media_origins = std::move(media);
        o.on_call = [this](const std::string& name, const Json& args) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(name + " " + args.dump());
            if (name == "explode") throw std::runtime_error("boom");
            return Json{{"ok", true}, {"data", {{"name", name}, {"args", args}, {"texto", "Início"}}}};
        };
        o.on_loaded = [this]() { ++loaded; };
        o.on_visibility = [this](bool v) {
            std::lock_guard<std::mutex> lock(mutex);
            visibility.push_back(v);
        };
        host = std::make_unique<WebHost>(p.random(), p.clock(), std::move(o));
    }

    std::string own() const { return "127.0.0.1:" + std::to_string(host->port()); }

    // The launch exchange as the browser makes it; answers the cookie's value.
    std::string session() {
        const std::string address = host->launch_address();
        const std::string target = address.substr(host->origin().size());
        const Response r = exchange(host->port(), "GET " + target + " HTTP/1.1\r\nHost: " + own() +
                                                      "\r\nSec-Fetch-Site: none\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(r.status, 303);
        std::smatch m;
        const std::string cookie = r.headers.count("set-cookie") ? r.headers.at("set-cookie") : "";
        EXPECT_TRUE(std::regex_match(cookie, m, std::regex("velqora_session=([A-Za-z0-9_-]{43}); Path=/; HttpOnly; SameSite=Strict")))
            << cookie;
        return m.size() > 1 ? m[1].str() : std::string();
    }

    std::string request(const std::string& method, const std::string& target, const std::string& cookie,
                        const std::string& extra = "", const std::string& body = "") {
        std::string r = method + " " + target + " HTTP/1.1\r\nHost: " + own() + "\r\nConnection: close\r\n";
        if (!cookie.empty()) r += "Cookie: velqora_session=" + cookie + "\r\n";
        r += extra;
        if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    Response post_json(const std::string& target, const std::string& cookie, const std::string& body) {
        return exchange(host->port(), request("POST", target, cookie,
                                              "Origin: " + host->origin() + "\r\nContent-Type: application/json\r\n", body));
    }

    // An event stream held open by the test, as the page holds it.
    std::unique_ptr<RawConnection> stream(const std::string& cookie) {
        auto c = std::make_unique<RawConnection>(host->port());
        c->send("GET /events HTTP/1.1\r\nHost: " + own() + "\r\nCookie: velqora_session=" + cookie + "\r\n\r\n");
        auto head = c->read_until("retry: 1000\n\n");
        EXPECT_TRUE(head);
        if (head) {
            EXPECT_NE(head->find("text/event-stream"), std::string::npos);
        }
        return c;
    }
    static std::optional<Json> next_frame(RawConnection& c, const std::string& event) {
        for (;;) {
            const auto frame = c.read_until("\n\n");
            if (!frame) return std::nullopt;
            if (frame->rfind(": ping", 0) == 0) continue;
            const std::string prefix = "event: " + event + "\ndata: ";
            if (frame->rfind(prefix, 0) != 0) {
                ADD_FAILURE() << "unexpected frame " << *frame;
                return std::nullopt;
            }
            return jsonutil::parse(frame->substr(prefix.size(), frame->size() - prefix.size() - 2));
        }
    }

    MemoryPlatform p;
    std::unique_ptr<WebHost> host;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<bool> visibility;
    std::atomic<int> loaded{0};
};

TEST_F(WebHostTest, TheLaunchCodeIsExchangedOnceForAnHttpOnlyStrictCookie) {
    EXPECT_FALSE(host->has_session());
    const std::string address = host->launch_address();
    EXPECT_TRUE(std::regex_match(address, std::regex(R"(http://127\.0\.0\.1:[0-9]+/launch\?code=[A-Za-z0-9_-]{43})")))
        << address;
    const std::string target = address.substr(host->origin().size());
    const std::string launch = "GET " + target + " HTTP/1.1\r\nHost: " + own() + "\r\nConnection: close\r\n\r\n";
    Response r = exchange(host->port(), launch);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers["location"], "/");
    EXPECT_EQ(r.headers["cache-control"], "no-store");
    EXPECT_EQ(r.headers["referrer-policy"], "no-referrer");
    EXPECT_TRUE(host->has_session());
    EXPECT_EQ(r.headers["set-cookie"].find(address.substr(address.find("code=") + 5)), std::string::npos)
        << "the session is not the code";

    r = exchange(host->port(), launch);
    EXPECT_EQ(r.status, 403) << "the code died at its exchange";
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
}

TEST_F(WebHostTest, ACodeExpiresIsReplacedAndSurvivesWrongGuesses) {
    auto target = [&](const std::string& address) { return address.substr(host->origin().size()); };
    auto launch = [&](const std::string& t) {
        return exchange(host->port(), "GET " + t + " HTTP/1.1\r\nHost: " + own() + "\r\nConnection: close\r\n\r\n").status;
    };
    // A newer address replaces an unused older one.
    const std::string older = host->launch_address();
    const std::string newer = host->launch_address();
    EXPECT_EQ(launch(target(older)), 403);
    // Wrong codes, no code, a code of another length: refused, and the right one still works.
    EXPECT_EQ(launch("/launch?code=" + std::string(43, 'A')), 403);
    EXPECT_EQ(launch("/launch"), 403);
    EXPECT_EQ(launch("/launch?code="), 403);
    EXPECT_EQ(launch(target(newer)), 303);

    // Valid for ten minutes on the monotonic clock, not a moment longer.
    std::string address = host->launch_address();
    p.fixed_clock().mono += web_host::LAUNCH_CODE_TTL_S;
    EXPECT_EQ(launch(target(address)), 303);
    address = host->launch_address();
    p.fixed_clock().mono += web_host::LAUNCH_CODE_TTL_S + 0.001;
    EXPECT_EQ(launch(target(address)), 403);
}

TEST_F(WebHostTest, EveryRequestNeedsItsSessionItsOwnHostAndItsOwnOrigin) {
    const std::string cookie = session();
    const std::string port = std::to_string(host->port());
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    const auto page = [&](const std::string& headers) {
        return "GET / HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
    };
    const std::string good_cookie = "Cookie: velqora_session=" + cookie + "\r\n";
    const std::string good_host = "Host: " + own() + "\r\n";
    const std::vector<Case> cases = {
        {"all good", page(good_host + good_cookie), 200},
        {"navigation typed by the user", page(good_host + good_cookie + "Sec-Fetch-Site: none\r\n"), 200},
        {"from the page itself", page(good_host + good_cookie + "Sec-Fetch-Site: same-origin\r\n"), 200},
        {"among other cookies", page(good_host + "Cookie: a=1; velqora_session=" + cookie + "; b=2\r\n"), 200},
        {"no cookie", page(good_host), 403},
        {"other cookie", page(good_host + "Cookie: velqora_session=" + cookie.substr(1) + "x\r\n"), 403},
        {"empty session", page(good_host + "Cookie: velqora_session=\r\n"), 403},
        {"foreign host", page("Host: evil.example:" + port + "\r\n" + good_cookie), 403},
        {"localhost by name", page("Host: localhost:" + port + "\r\n" + good_cookie), 403},
        {"another port", page("Host: 127.0.0.1:" + std::to_string(host->port() + 1) + "\r\n" + good_cookie), 403},
        {"no port", page("Host: 127.0.0.1\r\n" + good_cookie), 403},
        {"two hosts", page(good_host + good_host + good_cookie), 403},
        {"no host", page(good_cookie), 403},
        {"own origin", page(good_host + good_cookie + "Origin: " + host->origin() + "\r\n"), 200},
        {"foreign origin", page(good_host + good_cookie + "Origin: http://evil.example\r\n"), 403},
        {"opaque origin", page(good_host + good_cookie + "Origin: null\r\n"), 403},
        {"another local port as origin", page(good_host + good_cookie + "Origin: http://127.0.0.1:" + std::to_string(host->port() + 1) + "\r\n"), 403},
        {"another site's page", page(good_host + good_cookie + "Sec-Fetch-Site: same-site\r\n"), 403},
        {"a cross-site embed", page(good_host + good_cookie + "Sec-Fetch-Site: cross-site\r\n"), 403},
    };
    for (const auto& c : cases) {
        const Response r = exchange(host->port(), c.request);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "<!doctype html><title>Velqora</title>") << c.name;
        } else {
            EXPECT_EQ(r.body.find("Velqora</title>"), std::string::npos) << c.name;
        }
    }
    // A call that a typed navigation cannot make: Sec-Fetch-Site "none" is for the page only.
    const Response r = exchange(host->port(),
                                request("POST", "/call", cookie, "Sec-Fetch-Site: none\r\nContent-Type: application/json\r\n",
                                        R"({"name": "x"})"));
    EXPECT_EQ(r.status, 403);
    EXPECT_TRUE(calls.empty()) << "no refused request reached the bridge";
}

TEST_F(WebHostTest, ANewLaunchEndsTheEarlierSession) {
    const std::string first = session();
    const std::string second = session();
    EXPECT_NE(first, second);
    EXPECT_EQ(exchange(host->port(), request("GET", "/", first)).status, 403);
    EXPECT_EQ(exchange(host->port(), request("GET", "/", second)).status, 200);
}

TEST_F(WebHostTest, ThePageComesWithItsPolicyAndCountsAsLoaded) {
    const std::string cookie = session();
    Response r = exchange(host->port(), request("GET", "/", cookie));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(r.headers["content-security-policy"],
              "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: "
              "blob:; font-src data:; media-src http://127.0.0.1:5555; connect-src 'self'; base-uri 'none'; "
              "form-action 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r.headers["x-frame-options"], "DENY");
    EXPECT_EQ(r.headers["cross-origin-resource-policy"], "same-origin");
    EXPECT_EQ(loaded.load(), 1);
    r = exchange(host->port(), request("HEAD", "/", cookie));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(loaded.load(), 1) << "a HEAD is no navigation";
    EXPECT_EQ(exchange(host->port(), request("POST", "/", cookie)).status, 405);
    EXPECT_EQ(exchange(host->port(), request("GET", "/app.js", cookie)).status, 404);
}

TEST_F(WebHostTest, NoMediaOriginMeansNoMedia) {
    host->close();
    make({});
    const std::string cookie = session();
    Response r = exchange(host->port(), request("GET", "/", cookie));
    EXPECT_NE(r.headers["content-security-policy"].find("media-src 'none';"), std::string::npos);
}

TEST_F(WebHostTest, KeepAliveServesSeveralRequestsOnOneConnection) {
    const std::string cookie = session();
    RawConnection c(host->port());
    const std::string req = "GET / HTTP/1.1\r\nHost: " + own() + "\r\nCookie: velqora_session=" + cookie + "\r\n\r\n";
    c.send(req + req);
    for (int i = 0; i < 2; ++i) {
        const auto head = c.read_until("\r\n\r\n");
        ASSERT_TRUE(head) << i;
        EXPECT_EQ(head->substr(0, 15), "HTTP/1.1 200 OK");
        EXPECT_NE(head->find("Connection: keep-alive"), std::string::npos);
        ASSERT_TRUE(c.read_until("</title>"));
    }
}

TEST_F(WebHostTest, CallsReachTheHandlerAndAnswerItsEnvelope) {
    const std::string cookie = session();
    Response r = post_json("/call", cookie, R"({"name": "frontend_event", "args": ["script_ready", 2, {"a": true}]})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    EXPECT_EQ(jsonutil::parse(r.body),
              Json({{"ok", true}, {"data", {{"name", "frontend_event"}, {"args", {"script_ready", 2, {{"a", true}}}},
                                            {"texto", "Início"}}}}));
    EXPECT_EQ(r.body.find("Início"), std::string::npos) << "non-ASCII travels escaped";

    r = post_json("/call", cookie, R"({"name": "overview"})");
    EXPECT_EQ(jsonutil::parse(r.body)["data"]["args"], Json::array()) << "no args: none";

    r = post_json("/call", cookie, R"({"name": "explode", "args": []})");
    EXPECT_EQ(jsonutil::parse(r.body), Json({{"ok", false}, {"error", std::string(web_host::GENERIC_FAILURE)}}));

    const std::vector<std::string> invalid = {"", "not json", "[]", R"({"args": []})", R"({"name": 1})",
                                              R"({"name": "x", "args": {}})", R"({"name": "x", "name": "y"})"};
    for (const auto& body : invalid) {
        r = post_json("/call", cookie, body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(jsonutil::parse(r.body), Json({{"ok", false}, {"error", "Pedido inválido."}})) << body;
    }
    r = exchange(host->port(), request("POST", "/call", cookie, "Content-Type: text/plain\r\n", R"({"name": "x"})"));
    EXPECT_EQ(r.status, 415) << "a form or a plain text post is no call";
    r = exchange(host->port(), request("GET", "/call", cookie));
    EXPECT_EQ(r.status, 405);
    {
        // Over the body limit: the connection ends before the body was read, without an answer.
        const std::string big = R"({"name": "big", "args": [")" + std::string(web_host::MAX_BODY_BYTES, 'x') + "\"]}";
        std::string raw;
        try {
            RawConnection c(host->port());
            c.send(request("POST", "/call", cookie, "Origin: " + host->origin() + "\r\nContent-Type: application/json\r\n", big));
            raw = c.read_all();
        } catch (const std::runtime_error&) {
            raw.clear();  // the server closed while the body was still being sent
        }
        EXPECT_EQ(raw, "");
    }

    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{R"(frontend_event ["script_ready",2,{"a":true}])", "overview []",
                                               "explode []"}));
}

TEST_F(WebHostTest, CallsRunAtTheSameTime) {
    host->close();
    WebHostOptions o;
    std::promise<void> both;
    std::atomic<int> inside{0};
    auto together = both.get_future().share();
    o.on_call = [&](const std::string&, const Json&) {
        if (++inside == 2) both.set_value();
        together.wait_for(std::chrono::seconds(10));
        return Json{{"ok", true}, {"data", inside.load()}};
    };
    host = std::make_unique<WebHost>(p.random(), p.clock(), std::move(o));
    const std::string cookie = session();
    auto a = std::async(std::launch::async, [&]() { return post_json("/call", cookie, R"({"name": "a"})"); });
    auto b = std::async(std::launch::async, [&]() { return post_json("/call", cookie, R"({"name": "b"})"); });
    EXPECT_EQ(jsonutil::parse(a.get().body)["data"], 2);
    EXPECT_EQ(jsonutil::parse(b.get().body)["data"], 2);
}

TEST_F(WebHostTest, WindowEventsTravelOverTheOneStream) {
    const std::string cookie = session();
    EXPECT_TRUE(host->dispatch("velqora-background", true)) << "queued until a page connects";
    auto s = stream(cookie);
    EXPECT_TRUE(host->page_connected());
    auto frame = next_frame(*s, "window");
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, Json({{"name", "velqora-background"}, {"detail", true}}));
    host->dispatch("velqora-restoration", {{"título", "</script><b>x</b>"}, {"n", 2}});
    frame = next_frame(*s, "window");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["detail"]["título"], "</script><b>x</b>") << "detail as JSON, never as script";

    // A second stream replaces the first, which ends.
    auto again = stream(cookie);
    EXPECT_EQ(s->read_all(), "");
    host->dispatch("velqora-video-ready", nullptr);
    frame = next_frame(*again, "window");
    ASSERT_TRUE(frame);
    EXPECT_EQ((*frame)["name"], "velqora-video-ready");
}

TEST_F(WebHostTest, ScriptsRunInThePageAndAnswerTheirResult) {
    const std::string cookie = session();
    auto s = stream(cookie);
    auto answer = [&](const Json& result_of) {
        const auto frame = next_frame(*s, "script");
        EXPECT_TRUE(frame);
        if (!frame) return std::string();
        const Json body = result_of.is_null() ? Json{{"id", (*frame)["id"]}, {"ok", false}, {"error", "boom"}}
                                              : Json{{"id", (*frame)["id"]}, {"ok", true}, {"value", result_of}};
        EXPECT_EQ(post_json("/result", cookie, body.dump()).status, 204);
        return (*frame)["script"].get<std::string>();
    };
    auto value = std::async(std::launch::async, [&]() { return host->evaluate("window.__velqoraExitReady === true", 10); });
    EXPECT_EQ(answer(Json{{"ready", true}}), "window.__velqoraExitReady === true");
    EXPECT_EQ(value.get(), Json({{"ready", true}}));

    auto failing = std::async(std::launch::async, [&]() { return host->evaluate("throw new Error('boom')", 10); });
    answer(Json());
    try {
        failing.get();
        ADD_FAILURE() << "the page's exception";
    } catch (const web_host::ScriptError& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // A result for no waiting script, or malformed, changes nothing.
    EXPECT_EQ(post_json("/result", cookie, R"({"id": "999", "ok": true, "value": 1})").status, 204);
    EXPECT_EQ(post_json("/result", cookie, R"({"id": 5, "ok": true})").status, 400);
}

TEST_F(WebHostTest, AScriptWithoutAPageFailsAtItsTimeOutAndIsNotSentLater) {
    const std::string cookie = session();
    EXPECT_THROW(host->evaluate("1 + 1", 0.01), web_host::ScriptError);
    auto s = stream(cookie);
    host->dispatch("velqora-marker", 1);
    const auto frame = next_frame(*s, "window");
    ASSERT_TRUE(frame) << "the stale script was dropped, the event comes first";
    EXPECT_EQ((*frame)["name"], "velqora-marker");
}

TEST_F(WebHostTest, ThePageReportsItsVisibility) {
    const std::string cookie = session();
    EXPECT_EQ(post_json("/window", cookie, R"({"visible": false})").status, 204);
    EXPECT_EQ(post_json("/window", cookie, R"({"visible": true})").status, 204);
    EXPECT_EQ(post_json("/window", cookie, R"({"visible": 0})").status, 400);
    EXPECT_EQ(post_json("/window", cookie, R"({})").status, 400);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(visibility, (std::vector<bool>{false, true}));
}

TEST_F(WebHostTest, CloseEndsTheStreamTheWaitingScriptAndTheServer) {
    const std::string cookie = session();
    auto s = stream(cookie);
    auto waiting = std::async(std::launch::async, [&]() { return host->evaluate("1", 30); });
    ASSERT_TRUE(next_frame(*s, "script"));
    const auto port = host->port();
    host->close();
    EXPECT_THROW(waiting.get(), web_host::ScriptError);
    EXPECT_EQ(s->read_all(), "");
    EXPECT_FALSE(host->dispatch("velqora-background", false));
    EXPECT_THROW(RawConnection c(port), std::runtime_error);
    host->close();
}

TEST(WebHostParts, SecretsCompareWholeAndCookiesAreFoundByName) {
    EXPECT_TRUE(web_host::same_secret("abc", "abc"));
    EXPECT_FALSE(web_host::same_secret("abc", "abd"));
    EXPECT_FALSE(web_host::same_secret("abc", "ab"));
    EXPECT_TRUE(web_host::same_secret("", ""));
    const std::vector<std::tuple<std::string, std::optional<std::string>>> cases = {
        {"velqora_session=x", "x"},
        {"a=1; velqora_session=x; b=2", "x"},
        {"a=1;velqora_session=x", "x"},
        {"xvelqora_session=y", std::nullopt},
        {"velqora_session", std::nullopt},
        {"velqora_session=", ""},
        {"", std::nullopt},
    };
    for (const auto& [header, value] : cases) EXPECT_EQ(web_host::cookie_value(header, "velqora_session"), value) << header;
}

TEST(BrowserChoice, FollowsVelqoraBrowserThenChromiumThenTheDefaultOpener) {
    using browser::Mode;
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
        if (c.mode == Mode::print) {
            EXPECT_FALSE(choice.reason.empty()) << c.name;
        }
    }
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
    const std::vector<Case> cases = {
        {"the system's Edge", std::nullopt, edge, Mode::app, edge},
        {"a path in the variable is ignored", "C:\\x\\evil.exe", edge, Mode::app, edge},
        {"a name in the variable is ignored", "chromium", edge, Mode::app, edge},
        {"empty variable", "", edge, Mode::app, edge},
        {"none prints", "none", edge, Mode::print, ""},
        {"none prints without a browser too", "none", std::nullopt, Mode::print, ""},
        {"no browser", std::nullopt, std::nullopt, Mode::missing, ""},
        {"no browser, whatever the variable names", "C:\\x\\evil.exe", std::nullopt, Mode::missing, ""},
    };
    for (const auto& c : cases) {
        const auto choice = browser::choose_system(c.variable, c.system);
        EXPECT_EQ(choice.mode, c.mode) << c.name;
        EXPECT_EQ(choice.program, c.program) << c.name;
        if (c.mode != Mode::app) {
            EXPECT_FALSE(choice.reason.empty()) << c.name;
        }
    }
}

TEST(BrowserChoice, AppModeArgumentsKeepTheNetworkClosedAndTheSandboxOnUnlessRoot) {
    const browser::Choice app{browser::Mode::app, "/usr/bin/chromium", ""};
    const std::string address = "http://127.0.0.1:1/launch?code=abc";
    auto args = browser::arguments(app, address, "/data/web-profile-x", {1440, 900, 240, 90}, false);
    EXPECT_EQ(args, (std::vector<std::string>{"--app=" + address, "--user-data-dir=/data/web-profile-x", "--no-first-run",
                                              "--no-default-browser-check", "--disable-background-networking",
                                              "--disable-component-update", "--disable-sync", "--disable-quic",
                                              "--window-size=1440,900", "--window-position=240,90"}));
    args = browser::arguments(app, address, "/p", {1280, 820, std::nullopt, std::nullopt}, true);
    EXPECT_EQ(args.back(), "--no-sandbox");
    EXPECT_EQ(std::count(args.begin(), args.end(), "--window-position=240,90"), 0);
    const browser::Choice plain{browser::Mode::plain, "/usr/bin/xdg-open", ""};
    EXPECT_EQ(browser::arguments(plain, address, "", {}, true), std::vector<std::string>{address});
}

TEST(BrowserProcess, ReportsItsOwnEndAndIsEndedWhenAsked) {
    // /bin/sh stands in for a browser: one that ends by itself, and one that waits.
    std::promise<void> ended;
    browser::Process quick("/bin/sh", {"-c", "exit 0"}, [&]() { ended.set_value(); });
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(quick.running());

    std::atomic<bool> reported{false};
    browser::Process slow("/bin/sh", {"-c", "sleep 60"}, [&]() { reported = true; });
    EXPECT_TRUE(slow.running());
    slow.terminate();
    EXPECT_FALSE(slow.running());
    EXPECT_FALSE(reported.load()) << "an end we asked for is no window closing";
    EXPECT_THROW(browser::Process("/nonexistent/browser", {}, nullptr), std::runtime_error);
}

}  // namespace
}  // namespace velqora
