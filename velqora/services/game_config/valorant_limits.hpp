#pragma once
// VALORANT's Riot frame-rate limits: RiotUserSettings.ini in the folder of the selected account
// holds Riot's own limiters beside GameUserSettings.ini. When the user asks to limit or to lift
// the frame rate, its rows are reviewed through a second INI adapter (riot_fps) and merged into
// the one VALORANT review under ids that begin with "riot:"; an apply splits the selection
// between the two adapters. This module writes no file itself: the adapters read, write and
// restore, each on its own journal.
//
// It is handed the two adapters and the Riot review (kept by the bridge, in memory); every call
// comes under the bridge's action lock.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"

namespace velqora::services::valorant_limits {

inline constexpr std::string_view PREFIX = "riot:";
inline constexpr double REVIEW_SECONDS = 300.0;

class ValorantLimits {
public:
    // `review` is the Riot review {id: the VALORANT offer it belongs to, riot_id: the Riot
    // offer's token or null, at: monotonic seconds}, or nothing. `authorize` is the hook both
    // applies call before each write.
    ValorantLimits(platform::Platform& platform, game_ini_options::GameIniOptions& primary,
                   game_ini_options::GameIniOptions& riot, std::optional<Json>& review,
                   std::function<void()> authorize = [] {});

    // Zero or one absolute path of RiotUserSettings.ini for the account of the primary adapter's
    // file (its folder, and the sibling Windows/WindowsClient one); two are refused.
    std::vector<std::string> candidate_files();
    // The VALORANT analysis `data` with the Riot rows merged in when a frame-rate preference is
    // asked for; a Riot problem only becomes its message.
    Json analyze(const Json& data, const Json& hardware, const Json& preferences);
    // Refuses unless `adapter`'s offer is live and still matches its record and file.
    void preflight(game_ini_options::GameIniOptions& adapter);
    // The VALORANT rows, then the Riot rows.
    Json apply(const Json& token, const Json& selected, const Json& consent);
    // A restore point made for the VALORANT offer `offer_id`: the review that belongs to it and
    // the Riot offer it names count from `at` too.
    void renew(const std::string& offer_id, double at);

private:
    // The Riot adapter's selected file, made absolute; empty when none is selected.
    std::string riot_file();
    Json with_riot_problem(const Json& data, const std::string& sentence);

    platform::Platform& platform_;
    game_ini_options::GameIniOptions& primary_;
    game_ini_options::GameIniOptions& riot_;
    std::optional<Json>& review_;
    std::function<void()> authorize_;
};

}  // namespace velqora::services::valorant_limits
