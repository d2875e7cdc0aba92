#pragma once
// Whether each game of the identity table is installed on this PC, and where: folders the user
// chose before, a running Fortnite client, the Epic, Steam and Riot launchers' own records, the
// uninstall registry, the Roblox versions folder, Minecraft game folders and a few conventional
// paths, each read within fixed bounds. A game counts only when its executable (for Minecraft, its
// client files) is on disk at the folder the evidence names; nothing is ever started or changed.
// A bound that is hit never becomes absence: the scan says `limited` and every game it did not
// confirm is "unknown". Every folder comes from the system's known folders, never from the
// environment an unelevated process may set. One object serves the program; one lock serialises
// its operations, and each call keeps its own budget and `limited` flag.
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_installations {

inline constexpr std::string_view RECORD_NAME = "game_installation_locations.json";
inline constexpr std::size_t MAX_RECORD_BYTES = 32768;
inline constexpr std::size_t MAX_FOLDER_CHARACTERS = 2048;
inline constexpr std::size_t MAX_EVIDENCE_BYTES = 262144;
inline constexpr std::size_t DEFAULT_ENTRIES = 100;
inline constexpr double STAGE_SECONDS = 3.0;
inline constexpr double CACHE_SECONDS = 20.0;
inline constexpr std::size_t MAX_UNINSTALL_SUBKEYS = 512;
inline constexpr std::size_t MAX_STEAM_ROOTS = 4;
inline constexpr std::size_t MAX_STEAM_LIBRARIES = 20;  // besides the root itself
inline constexpr std::size_t MAX_STEAM_PATH_CHARACTERS = 1024;
inline constexpr std::size_t MAX_INSTALLDIR_CHARACTERS = 200;
inline constexpr std::size_t MAX_ROBLOX_VERSIONS = 100;
inline constexpr std::size_t MAX_MINECRAFT_VERSIONS = 80;
inline constexpr std::size_t MAX_SCAN_MANIFESTS = 100;
inline constexpr std::size_t MAX_CANDIDATE_MANIFESTS = 400;
inline constexpr std::size_t MAX_SCAN_ROWS = 100;
inline constexpr std::size_t MAX_CANDIDATE_ROWS = 200;
inline constexpr std::size_t MAX_FORTNITE_CANDIDATES = 256;
inline constexpr std::size_t MAX_DRIVES = 16;
inline constexpr std::size_t MAX_PROCESSES = 512;
inline constexpr double PROCESS_SECONDS = 2.5;
inline constexpr std::size_t MAX_RIOT_PATH_CHARACTERS = 2048;
inline constexpr std::size_t MAX_VERSION_ID_CHARACTERS = 120;

inline constexpr std::string_view INSTALLED = "installed";
inline constexpr std::string_view NOT_DETECTED = "not_detected";
inline constexpr std::string_view UNKNOWN = "unknown";

// Game id → executables relative to the installation root ("/" between names), any one of which
// proves an installation; minecraft has its own test and no row.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& executables();
// Steam app id → game id, in the order the libraries are read.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> STEAM = {{
    {"730", "cs2"},       {"1172470", "apex"},     {"1938090", "warzone"},     {"252950", "rocket"},
    {"1222670", "sims4"}, {"271590", "gta"},       {"3240220", "gta"},         {"578080", "pubg"},
    {"1623730", "palworld"}, {"381210", "dbd"},    {"346110", "ark"},          {"990080", "hogwarts"},
    {"526870", "satisfactory"}, {"397540", "borderlands3"}, {"440900", "conan"}, {"2357570", "overwatch"},
    {"359550", "rainbow6"},
}};
// Game id → lower-case texts that name the game inside a launcher's or the registry's display
// name, tried in this order.
const std::vector<std::pair<std::string_view, std::vector<std::string>>>& aliases();

// A folder as the system names it, when it names an absolute one; nothing otherwise. Every folder
// of the detection comes through here, never from the environment an unelevated process may set.
std::optional<std::string> system_folder(platform::Platform& platform, platform::KnownFolder folder);

// A version folder name a launcher may use: 1 to 120 ASCII letters, digits, "_", ".", "+", "-",
// never "..".
bool safe_version_id(std::string_view name);

struct Options {
    // Whether the machine is Windows; off Windows nothing is scanned. Both backends are.
    bool windows = true;
    // (display name, folder) pairs that replace the uninstall-registry read; they also switch off
    // the Steam and Epic registry lookups.
    std::optional<std::vector<std::pair<std::string, std::string>>> uninstall;
    // The user's home folder; the profile known folder when absent.
    std::optional<std::string> home;
    // The record of registered folders; without one nothing is read or kept.
    std::optional<std::string> record;
    // Seconds of the platform's monotonic clock, unless a test gives its own.
    std::function<double()> monotonic;
};

class GameInstallations {
public:
    explicit GameInstallations(platform::Platform& platform, Options options = {});

    // {games: id → "installed" | "not_detected" | "unknown" in table order, limited, message}.
    // `known`: id → a folder or file the caller already knows. Never raises for evidence; a record
    // that cannot be written raises.
    Json scan(const std::map<std::string, std::string>& known = {}, bool force = false);
    // True, or AdjustmentError with the sentence for an unknown id, an absent game or one that
    // could not be confirmed.
    bool require(std::string_view id, const std::map<std::string, std::string>& known = {});
    // Remembers a folder the user chose when it holds the game; false (nothing changed) when it
    // does not. AdjustmentError for an id without executables.
    bool register_folder(std::string_view id, const std::string& folder);
    // The installation test of one folder; on success the (corrected) folder is its location.
    bool installed(std::string_view id, const std::string& folder);

    // Game id → the folder where it was last confirmed.
    std::map<std::string, std::string> locations() const;
    // Game id → registered folder, as read from the record and changed since.
    std::map<std::string, std::string> registered() const;

private:
    struct Call {
        double stage = 0.0;
        bool limited = false;
    };
    struct Cached {
        Json result;
        double at = 0.0;
        std::vector<std::pair<std::string, std::string>> key;
    };

    double now() const;
    void restart(Call& call) const;
    bool spent(Call& call) const;
    bool file(Call& call, const std::string& path) const;
    bool folder(Call& call, const std::string& path) const;
    std::optional<std::string> text(Call& call, const std::string& path) const;
    std::vector<platform::DirEntry> entries(Call& call, const std::string& path, std::size_t limit = DEFAULT_ENTRIES) const;
    std::optional<std::string> known_folder(platform::KnownFolder folder) const;

    bool test(Call& call, std::string_view id, const std::string& folder);
    bool minecraft_instance(Call& call, const std::string& root) const;
    bool client_version(Call& call, const std::string& root, const std::string& name) const;
    std::optional<std::string> running_fortnite(Call& call);
    std::vector<std::string> fortnite_candidates(Call& call) const;
    std::vector<std::pair<std::string, std::string>> uninstall_rows(Call& call) const;
    std::vector<std::string> steam_roots(Call& call) const;
    std::vector<std::string> system_drives() const;

    Json scan_locked(const std::map<std::string, std::string>& known, bool force);
    void remember(std::string_view id, const std::string& folder);
    void load_record();

    platform::Platform& platform_;
    Options options_;
    mutable std::mutex lock_;  // every operation, from start to end
    std::map<std::string, std::string> registered_;
    std::map<std::string, std::string> locations_;
    std::optional<Cached> cache_;
    // Why the record could not be read; it is then never written over.
    std::exception_ptr unreadable_;
};

}  // namespace velqora::services::game_installations
