#pragma once
// Game identities: the short lower-case ids every part of the program names a game by, with the
// title shown for each, the guided profile it uses and the executable names that identify a
// running copy; and the recognition of a running game, including the test that tells a Minecraft
// Java client apart from every other Java process. Beside them, GameMarks: which Windows
// adjustments were applied for a game, and whether they still hold.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora::services::game_marks {

struct GameIdentity {
    std::string_view id;
    std::string_view title;
    std::string_view profile;                      // balanced, story or competitive
    std::span<const std::string_view> processes;   // base names with ".exe", lower case
};

namespace detail {
namespace unreal = unreal_game_catalog;

inline constexpr std::string_view MINECRAFT[] = {"java.exe", "javaw.exe"};
inline constexpr std::string_view FORTNITE[] = {"fortniteclient-win64-shipping.exe",
                                                "fortniteclient-win64-shipping_eac_eos.exe"};
inline constexpr std::string_view VALORANT[] = {"valorant.exe", "valorant-win64-shipping.exe"};
inline constexpr std::string_view SIMS4[] = {"ts4.exe", "ts4_x64.exe"};
inline constexpr std::string_view ROBLOX[] = {"robloxplayerbeta.exe"};
inline constexpr std::string_view ROCKET[] = {"rocketleague.exe"};
inline constexpr std::string_view CS2[] = {"cs2.exe"};
inline constexpr std::string_view APEX[] = {"r5apex.exe", "r5apex_dx12.exe"};
inline constexpr std::string_view WARZONE[] = {"cod.exe", "cod22-cod.exe"};
inline constexpr std::string_view GTA[] = {"gta5.exe", "gta5_enhanced.exe"};
inline constexpr std::string_view OVERWATCH[] = {"overwatch.exe"};
inline constexpr std::string_view LOL[] = {"league of legends.exe"};
inline constexpr std::string_view RAINBOW6[] = {"rainbowsix.exe", "rainbowsix_dx11.exe", "rainbowsix_dx12.exe",
                                                "rainbowsix_vulkan.exe"};

constexpr GameIdentity from_unreal(std::string_view id) {
    const auto& row = unreal::GAMES.at(id);
    return {id, row.title, row.profile, row.processes};
}

// In this order; where a caller takes the first id that matches, the order decides.
inline constexpr std::array<GameIdentity, 21> ROWS = {{
    {"minecraft", "Minecraft Java", "balanced", MINECRAFT},
    {"fortnite", "Fortnite", "competitive", FORTNITE},
    {"valorant", "VALORANT", "competitive", VALORANT},
    {"sims4", "The Sims 4", "balanced", SIMS4},
    {"roblox", "Roblox", "balanced", ROBLOX},
    {"rocket", "Rocket League", "competitive", ROCKET},
    {"cs2", "Counter-Strike 2", "competitive", CS2},
    {"apex", "Apex Legends", "competitive", APEX},
    {"warzone", "Warzone", "competitive", WARZONE},
    {"gta", "GTA V", "story", GTA},
    // The Unreal titles take every value from their catalogue.
    from_unreal("pubg"),
    from_unreal("palworld"),
    from_unreal("dbd"),
    from_unreal("ark"),
    from_unreal("hogwarts"),
    from_unreal("satisfactory"),
    from_unreal("borderlands3"),
    from_unreal("conan"),
    {"overwatch", "Overwatch 2", "competitive", OVERWATCH},
    {"lol", "League of Legends", "competitive", LOL},
    {"rainbow6", "Rainbow Six Siege", "competitive", RAINBOW6},
}};

template <class V, class F>
consteval FixedMap<V, ROWS.size()> column(F field) {
    FixedMap<V, ROWS.size()> out{};
    for (std::size_t i = 0; i < ROWS.size(); ++i) out.entries[i] = {ROWS[i].id, field(ROWS[i])};
    return out;
}
}  // namespace detail

// Three maps over the same ids, in the same order.
inline constexpr auto GAMES = detail::column<std::string_view>([](const GameIdentity& g) { return g.title; });
inline constexpr auto GAME_PROFILES = detail::column<std::string_view>([](const GameIdentity& g) { return g.profile; });
inline constexpr auto GAME_PROCESSES =
    detail::column<std::span<const std::string_view>>([](const GameIdentity& g) { return g.processes; });

// Ids of earlier versions, accepted only where their stored data is read; never an id of the
// tables above, and refused by every entry point that starts new work.
inline constexpr FixedMap<std::string_view, 1> LEGACY_GAMES = {{{{"bedrock", "Minecraft Bedrock"}}}};

// What the recogniser reads at most; a longer list or argument is never a client.
inline constexpr std::size_t MAX_ARGUMENTS = 512;
inline constexpr std::size_t MAX_ARGUMENT_CHARACTERS = 32768;

// A running process as a caller describes it.
struct ProcessTarget {
    std::string name;                  // the executable's base name
    std::optional<std::uint32_t> pid;  // needed to recognise minecraft
    std::string title;                 // the window title; empty when unknown
};

// Whether `arguments` (the program name first, as the command line splits), with the window
// `title`, launch a Minecraft Java client: never a server, never a mere mention of the game in a
// class path or a user name. Pure.
bool minecraft_client(std::span<const std::string> arguments, std::string_view title = {});

// Whether `target` is a running copy of `game`: its name (in any case) is one of the game's
// process names and, for minecraft only, the process's command line passes minecraft_client with
// the target's title. The command line is read once to recognise the process and is never kept,
// logged or answered: it can hold account tokens. False for an unknown id, a missing name, a
// process that is gone or cannot be read; never throws.
bool matches(platform::Platform& platform, std::string_view game, const ProcessTarget& target) noexcept;

// ---- game marks ----

// The marks file in the data folder; GameMarks is its only writer.
inline constexpr const char* MARKS_FILE = "game_windows_marks.json";
// The reader accepts at most this many marks for one game.
inline constexpr std::size_t MAX_MARKS = 100;

// Per game, one mark {id, name} per adjustment requested in its last apply: `name` the row id of
// the analysis, `id` the user-adjustment record that applied it or "" when none did. Each call
// reads the file afresh; an invalid file is refused (RefusalError) and never rewritten.
class GameMarks {
public:
    using Manager = user_adjustment_journal::UserAdjustments;
    using Catalogue = user_adjustment_journal::CatalogueView;

    // `catalogue`: where the adjustments' targets come from (the catalogue itself by default).
    GameMarks(platform::Platform& platform, std::string path, std::shared_ptr<const Catalogue> catalogue = nullptr);

    // The marks by game id; empty without a file.
    Json read();
    // Replaces the game's marks with one per requested name (or, without `names`, per record, in
    // order), each with the id of the last record of that name. Only the first MAX_MARKS names are
    // kept, since a longer list would make the file unreadable. Refuses a game outside GAMES.
    void mark(const std::string& game, const Json& records, const std::optional<Json>& names = std::nullopt);
    // "available", "partial", "optimized" or "review" from the marks and the manager's live values.
    std::string status(const std::string& game, Manager& manager);
    // For every guided profile, whether each of its settings holds its target now (Game Mode and
    // window animation included, whatever the profile's list).
    Json completed_profiles(Manager& manager);

    const std::string& path() const { return path_; }

private:
    platform::Platform& platform_;
    std::string path_;
    std::shared_ptr<const Catalogue> catalogue_;
};

}  // namespace velqora::services::game_marks
