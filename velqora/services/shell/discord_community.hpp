#pragma once
// Approximate member and online counts of the program's community server, from Discord's public
// invite endpoint, at most once every 5 minutes and without any account or token.
#include <limits>
#include <mutex>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/clock.hpp"
#include "velqora/platform/http.hpp"

namespace velqora::services {

class DiscordCommunity {
public:
    static constexpr double SPACING_S = 300.0;
    static constexpr double TIMEOUT_S = 5.0;
    static constexpr std::size_t MAX_BODY_BYTES = 65536;
    static constexpr const char* API_BASE = "https://discord.com";

    // `invite_link` defaults to the publisher's build-time link (empty: not configured);
    // `api_base` is where the invite endpoint lives.
    DiscordCommunity(platform::Http& http, platform::Clock& clock, std::string invite_link = default_invite_link(),
                     std::string api_base = API_BASE);

    // {"available", "members", "online", "message"}. Never fails: every problem answers the
    // unavailable counts, and failed queries are spaced like successful ones. While another
    // query runs, the last answer comes back at once.
    Json stats();

    static std::string default_invite_link();
    // The invite code of an https://discord.gg/<code> link, or empty when the link is not one.
    static std::string invite_code(const std::string& link);

private:
    Json query(const std::string& code);

    platform::Http& http_;
    platform::Clock& clock_;
    const std::string invite_link_;
    const std::string api_base_;

    std::mutex query_lock_;  // only tried
    std::mutex state_lock_;  // guards the two below, held briefly
    Json last_;
    double next_query_ = -std::numeric_limits<double>::infinity();
};

}  // namespace velqora::services
