#pragma once
// The INI adapter catalogue's rules: the folder shape each id's settings file must sit in, the
// user's preferences of a game analysis, the targets the INI ids propose on the hardware and
// proposal tiers, and the texts that label values and describe proposed rows. Pure.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::game_ini_rules {

// The preference keys of a game analysis, besides `goal`.
inline constexpr std::string_view PREFERENCE_KEYS[] = {"limit_fps",   "fullscreen",  "low_latency",
                                                       "reduce_vram", "unlimit_fps", "disable_vsync"};

// The preferences (nothing gives an empty mapping) validated into a new mapping; low_latency
// true also sets disable_vsync. AdjustmentError with the sentence the user sees.
Json validate_preferences(const Json& preferences);

// The file's parent folder names, nearest first, checked against the id's folder rule (the Riot
// limits adapter takes VALORANT's). The names are case-folded here. Refuses with the rule's
// sentence.
void check_folders(std::string_view id, const std::vector<std::string>& parents);

// The tier caps ("fraco", "medio", "forte").
std::uint32_t frame_rate_cap(std::string_view tier);
std::uint32_t resolution_cap(std::string_view tier);
std::uint32_t anisotropy_cap(std::string_view tier);
std::uint32_t level_limit(std::string_view tier);
// The highest sg.TextureQuality for the dedicated graphics memory: nothing (no limit) when it is
// unknown or above 4 GiB, 0 up to 2 GiB, else 1.
std::optional<std::uint32_t> texture_limit(std::optional<std::uint64_t> budget);

// The Riot frame-rate limiter keys of VALORANT's RiotUserSettings.ini.
bool riot_limiter(std::string_view id, std::string_view key);

// The targets of an INI id (rocket, valorant, fortnite, the Unreal ids) for its parsed values,
// in file order: caps by the hardware tier, levels by the proposal tier, textures by the budget,
// choices by the validated preferences.
game_proposal::Targets ini_targets(std::string_view id, const Json& values, std::string_view hardware_tier,
                                   std::string_view proposal_tier, std::optional<std::uint64_t> budget,
                                   const Json& preferences);

// The text shown for a value of the id's key.
std::string label(std::string_view id, std::string_view key, std::string_view value);

// The sentence shown under a proposed row of the id's key.
std::string_view proposal_description(std::string_view id, std::string_view key);

}  // namespace velqora::services::game_ini_rules
