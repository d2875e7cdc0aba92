#pragma once
// The running games and applications of the user's own account that a feature acting on one of
// them (capture, QoS marking, the game session, profile automation, a work program's priority)
// lets the user pick: a list of rows, each behind an opaque token, and the way back from a token
// to the exact process the user saw. A process is the one listed only while its id, creation
// time, executable and user are all still the same; nothing here starts or changes a process.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_targets {

// Never offered: browsers, launchers, chat and the shell's own helpers (compared folded).
inline constexpr FixedSet<19> NON_GAME = {{
    "brave.exe", "opera.exe", "steam.exe", "chrome.exe", "msedge.exe", "discord.exe", "firefox.exe", "onedrive.exe",
    "trayicon.exe", "riotclientux.exe", "epicwebhelper.exe", "textinputhost.exe", "steamwebhelper.exe",
    "systemsettings.exe", "epicgameslauncher.exe", "riotclientservices.exe", "riotclientuxrender.exe",
    "phoneexperiencehost.exe", "applicationframehost.exe",
}};

// Programs that host many others: another process with their name and path is never the same
// program relaunched.
inline constexpr FixedSet<6> HOST_EXECUTABLES = {{
    "java.exe", "javaw.exe", "dotnet.exe", "python.exe", "pythonw.exe", "electron.exe",
}};

inline constexpr std::size_t MAX_OFFERS = 120;
inline constexpr std::size_t MAX_ROWS = 40;
inline constexpr std::size_t TITLE_CHARACTERS = 160;
inline constexpr std::size_t TOKEN_BYTES = 24;
inline constexpr std::size_t PROCESS_WALK = 2048;
inline constexpr double SCAN_WALK_SECONDS = 0.4;
inline constexpr double RUNNING_WALK_SECONDS = 1.0;

inline constexpr std::string_view JAVA_LABEL = "Jogo Java (ex.: Minecraft)";
inline constexpr std::string_view NOT_OFFERED = "Selecione o jogo aberto. A seleção anterior não está disponível.";
inline constexpr std::string_view CHANGED = "O jogo mudou. Atualize a lista.";
inline constexpr std::string_view CLOSED = "O jogo fechou. Atualize a lista.";
inline constexpr std::string_view INVALID_TARGET = "Selecione uma janela de jogo válida desta conta.";

// A listed process as it was when the list was made.
struct Target {
    std::uint32_t pid = 0;
    std::string name;   // the executable's base name as the system reports it
    std::string exe;    // the executable's full path
    std::string user;   // DOMAIN\user
    double created = 0.0;  // seconds since the Unix epoch
    double at = 0.0;       // the monotonic time it was listed
    std::string title;     // at most TITLE_CHARACTERS; empty when listed without a window

    bool operator==(const Target&) const = default;
    // {pid, name, exe, user, created, at, title}: what the services that act on it receive.
    Json to_json() const;
};

class GameTargets {
public:
    // `process_listing` false: only the windows are considered (a machine whose processes cannot
    // be listed for us).
    explicit GameTargets(platform::Platform& platform, bool process_listing = true)
        : platform_(platform), process_listing_(process_listing) {}

    // The current targets, sorted by name: rows {id, name, pid, created, label}, at most
    // MAX_ROWS. The same process keeps its token across listings while it is among the
    // MAX_OFFERS newest offers.
    Json scan();

    // A copy of the token's target when the process it names is still that process. A token
    // never issued or trimmed, a changed process and an ended one are each a RefusalError with
    // the user's sentence.
    Target resolve(const Json& token);

    // Whether the program of `target` still runs: that process, or, unless it is a host
    // executable, the same executable started again by the same user.
    bool running(const Target& target);

    std::size_t offer_count();

private:
    struct Offer {
        std::string token;
        Target target;
    };

    platform::Platform& platform_;
    bool process_listing_;
    std::mutex mutex_;          // over offers_
    std::deque<Offer> offers_;  // in the order the tokens were created
};

// Whether `target` (a target's JSON as a service receives it) may be acted on: a positive
// integer `pid`, a numeric `created`, non-empty `name`, `exe` and `user`, a name in neither
// NON_GAME nor the protected names and an executable ending in ".exe". Otherwise an
// AdjustmentError INVALID_TARGET.
void validate_selected_target(const Json& target);

}  // namespace velqora::services::game_targets
