/*
 * Answers a Discord invite's approximate member and online counts as JSON that keeps the same four
 * keys whether or not the query worked. stats() decides if a request may go out now, query() sends
 * it and checks the reply, and the result replaces the stored answer. Two mutexes split the work:
 * one spans the whole request and is only tried, the other covers just the stored answer and the
 * next allowed time, so a caller never waits for another caller's network request.
 */
#include "velqora/services/shell/discord_community.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/shell/publisher_links.hpp"

namespace velqora::services {

namespace {

constexpr const char* INITIAL = "Contagens indisponíveis agora.";
constexpr const char* UNAVAILABLE = "Contagens indisponíveis agora. Você ainda pode entrar no Discord.";
constexpr const char* AVAILABLE =
    "Contagens aproximadas do Discord · consulta ao abrir esta tela, com intervalo mínimo de 5 minutos.";
constexpr const char* INVITE_PREFIX = "https://discord.gg/";
// Largest signed 32-bit value; a single count above it makes query() turn down the whole reply.
constexpr std::int64_t MAX_COUNT = 2147483647;

// The counts are null rather than 0, so a reader can tell an unknown count from an empty server.
Json unavailable(const char* message) {
    return Json{{"available", false}, {"members", nullptr}, {"online", nullptr}, {"message", message}};
}

// Writes `out` only when it returns true; a missing key, a value that is not whole or one out of
// range leaves it untouched.
bool count_in_range(const Json& object, const char* name, std::int64_t& out) {
    const auto it = object.find(name);
    if (it == object.end() || !jsonutil::is_whole(*it)) return false;
    // Compared while still unsigned: 18446744073709551615 read as a signed 64-bit number would
    // become -1, and casting before the check would hide how large it was.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(MAX_COUNT)) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }
    const auto v = it->get<std::int64_t>();
    if (v < 0 || v > MAX_COUNT) return false;
    out = v;
    return true;
}

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.community"); }

}  // namespace

DiscordCommunity::DiscordCommunity(platform::Http& http, platform::Clock& clock, std::string invite_link,
                                   std::string api_base)
    : http_(http),
      clock_(clock),
      invite_link_(std::move(invite_link)),
      api_base_(std::move(api_base)),
      last_(unavailable(INITIAL)) {}

std::string DiscordCommunity::default_invite_link() { return std::string(publisher_links::DISCORD_URL); }

std::string DiscordCommunity::invite_code(const std::string& link) {
    const std::string prefix = INVITE_PREFIX;
    if (link.size() <= prefix.size()) return {};
    if (!text::equal_fold_ascii(std::string_view(link).substr(0, prefix.size()), prefix)) return {};
    const std::string code = link.substr(prefix.size());
    if (code.size() < 2 || code.size() > 100) return {};
    const bool plain = std::all_of(code.begin(), code.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return plain ? code : std::string();
}

Json DiscordCommunity::stats() {
    // Held until the function returns, request included. A caller that finds it taken gets the
    // previous answer, which is the initial text while the very first query runs.
    std::unique_lock<std::mutex> running(query_lock_, std::try_to_lock);
    if (!running.owns_lock()) {
        std::lock_guard<std::mutex> guard(state_lock_);
        return last_;
    }
    {
        // The next slot is booked before the request starts, so a query that fails uses it up too.
        // With a query at 1000 s, a call at 1299 s gets the stored answer and one at 1300 s asks
        // again; the starting value of minus infinity lets the first call through.
        std::lock_guard<std::mutex> guard(state_lock_);
        const double now = clock_.monotonic();
        if (now < next_query_) return last_;
        next_query_ = now + SPACING_S;
    }
    // Without a usable invite code no request is sent, yet the slot is spent and this answer
    // replaces the initial one.
    Json answer = unavailable(UNAVAILABLE);
    const std::string code = invite_code(invite_link_);
    if (!code.empty()) answer = query(code);
    std::lock_guard<std::mutex> guard(state_lock_);
    last_ = answer;
    return last_;
}

// `answer` starts as unavailable and is replaced at one point only, after every check has passed,
// so the early returns and the handlers below need not build a result of their own.
Json DiscordCommunity::query(const std::string& code) {
    Json answer = unavailable(UNAVAILABLE);
    try {
        platform::HttpRequest request;
        request.url = api_base_ + "/api/v10/invites/" + code + "?with_counts=true";
        request.headers = {{"Accept", "application/json"}, {"User-Agent", "Velqora-Desktop"}};
        request.timeout_seconds = TIMEOUT_S;
        request.max_body_bytes = MAX_BODY_BYTES;
        const platform::HttpResponse response = http_.get(request);
        if (response.status != 200) {
            log()->info("Contagens do Discord indisponíveis: HTTP {}.", response.status);
            return answer;
        }
        if (response.body.size() > MAX_BODY_BYTES) {
            log()->info("Contagens do Discord indisponíveis: resposta grande demais.");
            return answer;
        }
        jsonutil::ParseOptions options;
        options.max_bytes = MAX_BODY_BYTES;
        const Json body = jsonutil::parse(response.body, options);
        std::int64_t members = 0;
        std::int64_t online = 0;
        // The order matters: `body` is const, and reading a missing key of a const object with []
        // is undefined, so contains() must come before body["guild"].
        const bool valid = body.is_object() && body.contains("guild") && body["guild"].is_object() &&
                           count_in_range(body, "approximate_member_count", members) &&
                           count_in_range(body, "approximate_presence_count", online);
        if (!valid) {
            log()->info("Contagens do Discord indisponíveis: resposta fora do formato.");
            return answer;
        }
        answer = Json{{"available", true}, {"members", members}, {"online", online}, {"message", AVAILABLE}};
    } catch (const platform::HttpError& e) {
        log()->info("Contagens do Discord indisponíveis: {}.", e.what());
    } catch (const jsonutil::ParseError& e) {
        log()->info("Contagens do Discord indisponíveis: JSON inválido ({}).", e.what());
    } catch (const std::exception& e) {
        log()->warn("Contagens do Discord indisponíveis: {}.", e.what());
    }
    return answer;
}

}  // namespace velqora::services
