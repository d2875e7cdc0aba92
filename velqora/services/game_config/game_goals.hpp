#pragma once
// The user's visual goal for a game proposal: the validation of the preference record every game
// analysis receives, the goal plan resolved from the hardware tier, and the adjustment of a
// format's proposed targets by that plan (the only place where values are raised, and the
// neutralising of an auxiliary proposal). Pure: never reads or writes a file.
#include <optional>
#include <span>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::game_goals {

// Goal id → the title shown to the user.
inline constexpr FixedMap<std::string_view, 4> GOALS = {{{
    {"auto", "Pelo diagnóstico"},
    {"performance", "Desempenho / competitivo"},
    {"balanced", "Equilíbrio"},
    {"quality", "Qualidade visual"},
}}};
// The plan's internal goal when the hardware classification is incomplete.
inline constexpr std::string_view PRESERVE = "preserve";
inline constexpr std::string_view PRESERVE_TITLE = "Preferências preservadas";

// The games for which "auto" on a strong PC means performance.
inline constexpr FixedSet<10> COMPETITIVE = {{
    "fortnite", "valorant", "cs2", "apex", "warzone", "rocket", "pubg", "dbd", "lol", "overwatch",
}};

// Keys of a personal choice (frame-rate limits, V-Sync, full screen, window mode): a goal never
// lowers or raises them on its own.
inline constexpr FixedSet<23> PERSONAL = {{
    "EAresBoolSettingName::LimitFramerateAlways",
    "EAresBoolSettingName::LimitFramerateOnBattery",
    "EAresBoolSettingName::LimitFramerateInMenu",
    "EAresBoolSettingName::LimitFramerateInBackground",
    "EAresFloatSettingName::MaxFramerateAlways",
    "Fullscreen",
    "FullscreenMode",
    "fullscreen",
    "enableVsync",
    "UseVSync",
    "bUseVSync",
    "gfx_vsync",
    "setting.mat_vsync",
    "setting.mat_vsync_mode",
    "VerticalSyncEnabled",
    "WaitForVerticalSync",
    "FrameRateLimit",
    "maxFps",
    "gfx_max_framerate",
    "setting.fullscreen",
    "WindowMode",
    "verticalsync",
    "frameratelimit",
}};

// A copy of the preference record (an empty one when it is absent): a mapping of `goal` and
// true/false flags named in `boolean_keys`. AdjustmentError with the sentence the user sees.
Json validate(const Json& preferences, std::span<const std::string_view> boolean_keys);

// The goal plan {requested, goal, title, proposal_tier, raise_quality, complete, gpu_ambiguous,
// message} for the game on the tier record of hardware_profile; null when no goal was requested.
Json resolve(std::string_view game, const Json& hardware, const Json& requested);

// The targets adjusted by the plan (a new mapping); without a plan, the targets themselves.
Json adjust(std::string_view game, const Json& values, const Json& targets, const Json& plan);

// An auxiliary proposal's result (a mod's options, an advanced group) neutralised under the
// quality and preserve goals: no offer, no rows, every checked row unchanged.
Json auxiliary(const Json& data, const Json& plan);

}  // namespace velqora::services::game_goals
