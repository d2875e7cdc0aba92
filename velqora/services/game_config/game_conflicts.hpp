#pragma once
// GameConflicts: the keys of the game adapters' records that were changed again after the
// program's own change (by the game, its launcher or the user), which ordinary restoration
// refuses to overwrite. A review lists them with their original, applied and current values and
// leaves one 120-s offer whose rows are bound to the game, the key, the journal record's id and
// the SHA-256 of the file reviewed; a forced restoration of chosen rows writes their originals
// through the adapter's own restore, only while the game is closed and the file still has that
// hash.
//
// Each adapter is seen through a `Service`: the review reads and compares, the adapter writes.
// The service order is fixed by the caller (Minecraft, Sodium, Roblox, then the INI games).
// Holds no lock: every call comes under the bridge's action lock.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::minecraft_options {
class MinecraftOptions;
}
namespace velqora::services::game_ini_options {
class GameIniOptions;
}
namespace velqora::services::roblox_options {
class RobloxOptions;
}
namespace velqora::services::sodium_options {
class SodiumOptions;
}

namespace velqora::services::game_conflicts {

inline constexpr double OFFER_SECONDS = 120.0;

// What the review asks of one adapter. Every member is required but `added_original`.
struct Service {
    std::string id;    // the game identifier
    std::string name;  // the display name of its rows and pending entries
    // An INI game: a key deleted from its file is closed through Restauração's package.
    bool ini = false;
    // The validated journal record, or nothing.
    std::function<std::optional<Json>()> read;
    // Whether the game or its launcher runs.
    std::function<bool()> running;
    // The bytes of the settings file the record belongs to, after the adapter's own checks.
    std::function<std::string()> bytes;
    // A file's values by key, parsed by the adapter's own parser.
    std::function<Json(std::string_view bytes)> values;
    // Whether two values of a key are the same to the adapter.
    std::function<bool(const std::string& key, const Json& left, const Json& right)> equivalent;
    std::function<std::string(const std::string& key)> title;
    // The forced restoration of the keys (conflicts overridden) while the file has `hash`; the
    // adapter's result rows, never a raised refusal.
    std::function<Json(const Json& keys, const std::string& hash)> restore;
    // The original shown for a key the apply added (absent from the original file); such a key
    // conflicts only when its value is no longer the applied one. Empty: the adapter never adds one.
    std::string added_original;
};

// The Minecraft Java options adapter, its Sodium options, Roblox's saved preferences and an INI
// game's adapter as services.
Service minecraft_service(platform::Platform& platform, minecraft_options::MinecraftOptions& adapter);
Service sodium_service(platform::Platform& platform, sodium_options::SodiumOptions& adapter);
Service roblox_service(platform::Platform& platform, roblox_options::RobloxOptions& adapter);
Service ini_service(platform::Platform& platform, game_ini_options::GameIniOptions& adapter);

struct Row {
    std::string game;     // identifier
    std::string key;
    std::string journal;  // the record's id
    std::string hash;     // of the file's bytes at review time
};

struct Offer {
    std::string id;
    double at = 0.0;  // monotonic seconds
    std::map<std::string, Row> rows;
};

class GameConflicts {
public:
    GameConflicts(platform::Platform& platform, std::vector<Service> services);

    // The services in their order; open to tests, which may add one.
    const std::vector<Service>& services() const { return services_; }
    std::vector<Service>& services() { return services_; }

    // A new offer and the review {id, rows, warnings, pending, missing}; with a game (a text
    // naming one of the services) only that game, and Sodium beside Minecraft. Refuses
    // (AdjustmentError) any other selection before the previous offer is dropped.
    Json review(const Json& selected_game = nullptr);
    // Writes back the originals of the chosen rows of the current offer; the adapters' rows.
    // Refusals leave the offer in place and write nothing.
    Json restore(const Json& token, const Json& selected, const Json& consent);

    // The current offer, in memory only; open to tests.
    std::optional<Offer> offer;

private:
    const Service* service(const std::string& id) const;
    void review_game(const Service& service, Json& reply, std::map<std::string, Row>& rows);

    platform::Platform& platform_;
    std::vector<Service> services_;
};

}  // namespace velqora::services::game_conflicts
