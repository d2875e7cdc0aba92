#pragma once
// The network options: a bounded set of browser and delivery-optimisation preferences (user
// adjustments) and four adapter and TCP experiments (session experiments), offered for one
// reviewed, protected and consented apply, and restored. It keeps no journal: every change goes
// through the profile owner, whose journals record the originals first and restore them. It sets
// no QoS policy, replaces no DNS server, resets no TCP stack and disables no firewall.
//
// The offer and its protection proof live in memory only, at most one of each, for 300 s; the
// apply consumes both.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"

namespace velqora::services::network_preparation {

// The user-adjustment ids offered, in this order; a build whose catalogue lacks one offers the
// others.
inline constexpr std::array<std::string_view, 18> BASE = {
    "chrome_network_prediction", "edge_network_prediction", "firefox_network_prediction", "brave_prediction",
    "chrome_background",         "edge_background",         "brave_background",           "edge_newtab_preload",
    "delivery_bandwidth",        "delivery_peers",          "edge_startup_boost",         "chrome_search_suggestions",
    "edge_search_suggestions",   "firefox_search_suggestions", "brave_search_suggestions", "chrome_autoplay",
    "edge_autoplay",             "brave_autoplay",
};
// The session-experiment keys offered; all four take effect only after a restart.
inline constexpr std::array<std::string_view, 4> NATIVE = {"nic_interrupt_moderation", "nic_eee", "nagle", "nic_msi"};
inline constexpr std::string_view SESSION_PREFIX = "session:";

inline constexpr double OFFER_SECONDS = 300.0;
inline constexpr std::size_t OFFER_BYTES = 24;

// The BASE ids and "session:" + each NATIVE key: the only ids an offer may hold and a selection
// may name.
bool allowed(std::string_view id);

class NetworkPreparation {
public:
    using Authorize = gaming_adjustments::GamingAdjustments::Authorize;

    NetworkPreparation(platform::Platform& platform, gaming_adjustments::GamingAdjustments& owner);

    // A new offer of the owner's rows, none pre-selected: {"id", "rows", "valid_seconds"}. Drops
    // the previous offer and proof first.
    Json analyze();
    // The current offer when `offer_id` is its id and it is less than 300 s old.
    Json validate(const Json& offer_id);
    // Records that the offer is protected by `mode` ("point" or "backups"); the bridge has
    // secured the restore point of "point" before.
    Json protect(const Json& offer_id, const Json& mode);
    // The owner's result rows of the selection, done rows of restart-bound offers marked.
    Json apply(const Json& offer_id, const Json& selected, const Json& consent, const Authorize& authorize = {});
    // The owner's restoration of its pending rows of these ids (an empty list without any).
    Json restore(const Json& consent);

private:
    struct Offer {
        std::string id;
        double at = 0;
        Json rows;
    };
    struct Proof {
        std::string id;
        double at = 0;
        std::string mode;
    };

    double now();
    void drop();

    platform::Platform& platform_;
    gaming_adjustments::GamingAdjustments& owner_;
    std::optional<Offer> offer_;
    std::optional<Proof> proof_;
};

}  // namespace velqora::services::network_preparation
