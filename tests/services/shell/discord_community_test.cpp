/*
 * Tests DiscordCommunity, which turns an invite link into a request for member and online counts
 * and answers with a JSON object that holds both counts or is marked unavailable. A fake HTTP
 * client records each request and gives a scripted answer, and a clock moved only by hand makes
 * the waiting time exact. The number of recorded requests shows whether an answer came from a new
 * query or from the last result. One test also holds a query open on a second thread to see what
 * another caller gets meanwhile.
 */
#include "velqora/services/shell/discord_community.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "velqora/services/shell/publisher_links.hpp"

namespace velqora::services {
namespace {

using platform::HttpError;
using platform::HttpErrorKind;
using platform::HttpRequest;
using platform::HttpResponse;

constexpr const char* LINK = "https://discord.gg/velqora-Test_1";
constexpr const char* UNAVAILABLE = "Contagens indisponíveis agora. Você ainda pode entrar no Discord.";
constexpr const char* AVAILABLE =
    "Contagens aproximadas do Discord · consulta ao abrir esta tela, com intervalo mínimo de 5 minutos.";

// Starts at 10.0, less than the 300 seconds of spacing. The first call must query all the same, so
// having no earlier query cannot be treated as a query at time zero.
class StillClock : public platform::Clock {
public:
    double now = 10.0;
    double monotonic() override { return now; }
    std::chrono::system_clock::time_point utc_now() override { return {}; }
};

class FakeHttp : public platform::Http {
public:
    std::function<HttpResponse(const HttpRequest&)> answer = [](const HttpRequest&) { return ok_counts(1234, 56); };
    std::vector<HttpRequest> requests;

    HttpResponse get(const HttpRequest& request) override {
        // Recorded before answering, so a request whose answer throws is counted too.
        requests.push_back(request);
        return answer(request);
    }
    static HttpResponse body(int status, std::string text) {
        HttpResponse r;
        r.status = status;
        r.body = std::move(text);
        return r;
    }
    static HttpResponse ok_counts(long long members, long long online) {
        return body(200, R"({"code":"velqora","guild":{"id":"1","name":"Velqora"},"approximate_member_count":)" +
                             std::to_string(members) + R"(,"approximate_presence_count":)" + std::to_string(online) +
                             "}");
    }
};

Json counts(long long members, long long online) {
    return Json{{"available", true}, {"members", members}, {"online", online}, {"message", AVAILABLE}};
}
// The counts are null and not 0, since 0 online is a valid count.
Json unavailable(const char* message = UNAVAILABLE) {
    return Json{{"available", false}, {"members", nullptr}, {"online", nullptr}, {"message", message}};
}

TEST(DiscordCommunity, AsksTheInviteEndpointAndAnswersTheCounts) {
    FakeHttp http;
    StillClock clock;
    DiscordCommunity community(http, clock, LINK);
    EXPECT_EQ(community.stats(), counts(1234, 56));
    ASSERT_EQ(http.requests.size(), 1u);
    const auto& r = http.requests[0];
    EXPECT_EQ(r.url, "https://discord.com/api/v10/invites/velqora-Test_1?with_counts=true");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"},
                                                                             {"User-Agent", "Velqora-Desktop"}}));
    EXPECT_EQ(r.timeout_seconds, 5.0);
    EXPECT_EQ(r.max_body_bytes, 65536u);
}

// The clock runs 10, 309.9, 310, 430 and 610. Queries happen at 10, 310 and 610: each one starts a
// new wait of 300 seconds, whether it succeeds or throws.
TEST(DiscordCommunity, QueriesAreSpacedByFiveMinutesEvenWhenTheyFail) {
    FakeHttp http;
    StillClock clock;
    DiscordCommunity community(http, clock, LINK);
    EXPECT_EQ(community.stats(), counts(1234, 56));
    clock.now += 299.9;
    http.answer = [](const HttpRequest&) { return FakeHttp::ok_counts(9, 9); };
    EXPECT_EQ(community.stats(), counts(1234, 56)) << "the cached answer";
    EXPECT_EQ(http.requests.size(), 1u);

    clock.now += 0.1;
    http.answer = [](const HttpRequest&) -> HttpResponse { throw HttpError(HttpErrorKind::network, "down"); };
    EXPECT_EQ(community.stats(), unavailable()) << "a failure does not keep stale counts";
    EXPECT_EQ(http.requests.size(), 2u);

    clock.now += 120;
    http.answer = [](const HttpRequest&) { return FakeHttp::ok_counts(9, 9); };
    EXPECT_EQ(community.stats(), unavailable()) << "a failed query is not retried before 300 s";
    EXPECT_EQ(http.requests.size(), 2u);

    clock.now += 180;
    EXPECT_EQ(community.stats(), counts(9, 9));
    EXPECT_EQ(http.requests.size(), 3u);
}

TEST(DiscordCommunity, AnUnconfiguredOrInvalidInviteLinkMakesNoRequest) {
    // Only an https link to exactly discord.gg passes, with no user, port (not even 443), query or
    // fragment, followed by one code of 2 to 100 characters. A slash, a percent sign or a letter
    // such as ç in the code refuses the link.
    const std::vector<std::string> links = {
        "",                                       // not configured (the default of a build)
        "http://discord.gg/velqora",              // not https
        "https://discord.com/invite/velqora",     // not the invite host
        "https://discord.gg.evil.example/velqora",
        "https://evil.example/discord.gg/velqora",
        "https://user@discord.gg/velqora",
        "https://discord.gg:443/velqora",
        "https://discord.gg/velqora?x=1",
        "https://discord.gg/velqora#top",
        "https://discord.gg/v",                   // one character
        "https://discord.gg/" + std::string(101, 'a'),
        "https://discord.gg/velq/ora",
        "https://discord.gg/velq%20ora",
        "https://discord.gg/velqoraç",
        "https://discord.gg/",
        "https://discord.gg",
    };
    for (const auto& link : links) {
        FakeHttp http;
        StillClock clock;
        DiscordCommunity community(http, clock, link);
        EXPECT_EQ(community.stats(), unavailable()) << link;
        EXPECT_TRUE(http.requests.empty()) << link;
    }
    // Scheme and host are matched without regard to case, and codes of 2 and of 100 characters are
    // the accepted ends of the range.
    for (const std::string& link : std::vector<std::string>{"https://discord.gg/ab", "HTTPS://DISCORD.GG/ab",
                                                            "https://discord.gg/" + std::string(100, 'Z')}) {
        FakeHttp http;
        StillClock clock;
        DiscordCommunity community(http, clock, link);
        EXPECT_EQ(community.stats()["available"], true) << link;
    }
}

TEST(DiscordCommunity, TheBuildDefaultIsNotConfigured) {
    EXPECT_EQ(DiscordCommunity::default_invite_link(), std::string(publisher_links::DISCORD_URL));
    FakeHttp http;
    StillClock clock;
    DiscordCommunity community(http, clock);
    // The default link depends on the build. With one set, the test stops at comparing the two
    // defaults and sends nothing.
    if (publisher_links::DISCORD_URL.empty()) {
        EXPECT_EQ(community.stats(), unavailable());
        EXPECT_TRUE(http.requests.empty());
    }
}

TEST(DiscordCommunity, AnswersOutsideTheExpectedFormAreUnavailable) {
    // Takes text and not numbers, so a row can put true, null or a quoted 5 where a count belongs.
    const auto with_counts = [](const std::string& members, const std::string& online) {
        return R"({"guild":{},"approximate_member_count":)" + members + R"(,"approximate_presence_count":)" + online +
               "}";
    };
    struct Case {
        const char* name;
        HttpResponse response;
    };
    // 201 and 301 carry valid counts, so the status alone refuses them. The 65537-byte body is
    // valid JSON padded with spaces, so only its size counts against it. 1000.0 is refused
    // although it is whole, and a repeated key is refused instead of letting one of its values
    // win.
    const std::vector<Case> cases = {
        {"created", FakeHttp::body(201, with_counts("1", "1"))},
        {"redirect", FakeHttp::body(301, with_counts("1", "1"))},
        {"not found", FakeHttp::body(404, R"({"message":"Unknown Invite","code":10006})")},
        {"server error", FakeHttp::body(500, "")},
        {"65537 bytes", FakeHttp::body(200, with_counts("1", "1") + std::string(65537 - with_counts("1", "1").size(), ' '))},
        {"not JSON", FakeHttp::body(200, "<html>")},
        {"byte-order mark", FakeHttp::body(200, "\xEF\xBB\xBF" + with_counts("1", "1"))},
        {"array", FakeHttp::body(200, "[" + with_counts("1", "1") + "]")},
        {"no guild", FakeHttp::body(200, R"({"approximate_member_count":1,"approximate_presence_count":1})")},
        {"guild null", FakeHttp::body(200, R"({"guild":null,"approximate_member_count":1,"approximate_presence_count":1})")},
        {"guild text", FakeHttp::body(200, R"({"guild":"x","approximate_member_count":1,"approximate_presence_count":1})")},
        {"members 2147483648", FakeHttp::body(200, with_counts("2147483648", "1"))},
        {"online 2147483648", FakeHttp::body(200, with_counts("1", "2147483648"))},
        {"negative", FakeHttp::body(200, with_counts("-1", "1"))},
        {"fraction", FakeHttp::body(200, with_counts("1.5", "1"))},
        {"whole fraction", FakeHttp::body(200, with_counts("1000.0", "1"))},
        {"boolean", FakeHttp::body(200, with_counts("true", "1"))},
        {"text", FakeHttp::body(200, with_counts("\"5\"", "1"))},
        {"null", FakeHttp::body(200, with_counts("null", "1"))},
        {"huge", FakeHttp::body(200, with_counts("18446744073709551615", "1"))},
        {"no online count", FakeHttp::body(200, R"({"guild":{},"approximate_member_count":1})")},
        {"duplicate key", FakeHttp::body(200, R"({"guild":{},"approximate_member_count":1,"approximate_member_count":2,"approximate_presence_count":1})")},
    };
    for (const auto& c : cases) {
        FakeHttp http;
        http.answer = [&](const HttpRequest&) { return c.response; };
        StillClock clock;
        DiscordCommunity community(http, clock, LINK);
        EXPECT_EQ(community.stats(), unavailable()) << c.name;
    }
    // The bounds themselves are counts.
    FakeHttp http;
    http.answer = [&](const HttpRequest&) { return FakeHttp::body(200, with_counts("2147483647", "0")); };
    StillClock clock;
    DiscordCommunity community(http, clock, LINK);
    // 2147483647 is 2^31 − 1, the highest count accepted; the table above refuses one more. 0
    // online is a count, not a missing value.
    EXPECT_EQ(community.stats(), counts(2147483647, 0));
}

// The last entry throws a plain runtime_error, so catching HttpError alone would not be enough.
// The kind of failure does not show in the answer.
TEST(DiscordCommunity, FailuresOfTheClientNeverEscape) {
    const std::vector<std::function<HttpResponse(const HttpRequest&)>> failures = {
        [](const HttpRequest&) -> HttpResponse { throw HttpError(HttpErrorKind::timeout, "slow"); },
        [](const HttpRequest&) -> HttpResponse { throw HttpError(HttpErrorKind::tls, "certificate"); },
        [](const HttpRequest&) -> HttpResponse { throw HttpError(HttpErrorKind::too_large, "body"); },
        [](const HttpRequest&) -> HttpResponse { throw HttpError(HttpErrorKind::unavailable, "no client"); },
        [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("anything else"); },
    };
    for (const auto& f : failures) {
        FakeHttp http;
        http.answer = f;
        StillClock clock;
        DiscordCommunity community(http, clock, LINK);
        EXPECT_EQ(community.stats(), unavailable());
    }
}

// A caller that meets a running query gets the last result at once instead of waiting. Here there
// is none yet, so it gets the initial answer, which has its own shorter message.
TEST(DiscordCommunity, AConcurrentCallerGetsTheLastAnswerWithoutWaiting) {
    FakeHttp http;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    // Runs on the query thread. It reports that it has started, then waits; the wait releases m,
    // so the test can take the lock and set release.
    http.answer = [&](const HttpRequest&) {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return FakeHttp::ok_counts(7, 3);
    };
    StillClock clock;
    DiscordCommunity community(http, clock, LINK);
    Json first;
    std::thread query([&] { first = community.stats(); });
    {
        // Without this wait the call below could come first and send the query itself, then block
        // in the fake client with nobody left to release it.
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return entered; });
    }
    // The query is still running: the initial answer comes back at once.
    EXPECT_EQ(community.stats(), unavailable("Contagens indisponíveis agora."));
    {
        // Set under the lock, so the waiting thread cannot check the old value and then miss the
        // notification.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    query.join();
    EXPECT_EQ(first, counts(7, 3));
    EXPECT_EQ(community.stats(), counts(7, 3));
    EXPECT_EQ(http.requests.size(), 1u);
}

}  // namespace
}  // namespace velqora::services
