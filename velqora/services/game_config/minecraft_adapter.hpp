#pragma once
// MinecraftOptions, the settings adapter of Minecraft Java's options.txt in one game folder: it
// proposes lighter graphics scaled by the hardware tier and the user's preferences, writes the
// consented options under compare-and-swap behind a one-object journal that holds the whole
// original file, checks that no launcher rewrote them right after, verifies the saved values on
// request and restores option by option, with a review of the options changed afterwards.
//
// It differs from the INI adapter where the game does: a game folder instead of a file (the
// running client's, the launcher's or one the user chose), no second proposal while a record is
// pending, an optional selection, a launcher-rewrite check, and an option the user deleted stays
// a conflict instead of being closed. It holds no lock: every changing call reaches it under the
// bridge's action lock.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/game_config/proposal.hpp"
#include "velqora/state/journal.hpp"

namespace velqora::services::minecraft_options {

inline constexpr std::string_view JOURNAL_FILE = "minecraft_options.json";
inline constexpr std::size_t MAX_JOURNAL_BYTES = 800000;
inline constexpr std::size_t MAX_LOCATION_BYTES = 8192;
inline constexpr std::size_t MAX_ROOT_CHARACTERS = 2048;
inline constexpr std::size_t MAX_VERSION_ENTRIES = 16;
inline constexpr double VERSION_SECONDS = 0.25;
inline constexpr std::size_t MAX_VERSION_BYTES = 262144;
inline constexpr std::size_t MAX_VERSION_ID = 100;
inline constexpr double OFFER_SECONDS = 300.0;
inline constexpr double REVIEW_SECONDS = 120.0;
inline constexpr double REWRITE_PAUSE_SECONDS = 0.12;
inline constexpr std::size_t MAX_PROBED_PROCESSES = 16384;
inline constexpr std::string_view TITLE = "Configurações do Minecraft Java";

// The preference flags of a Minecraft proposal, beside `goal`.
inline constexpr std::array<std::string_view, 5> PREFERENCE_FLAGS = {"fullscreen", "low_latency", "reduce_vram",
                                                                     "disable_vsync", "raise_fps_limit"};

// The preferences (nothing gives an empty mapping) validated into a new mapping; low_latency true
// also sets disable_vsync. AdjustmentError with the sentence the user sees.
Json validate_preferences(const Json& preferences);
// `graphicsMode` to `chunkSectionFadeInTime` of the tier table for the file's values.
game_proposal::Targets optional_targets(const Json& values, std::string_view tier);
// `fullscreen` and `enableVsync` when their preference asks, and `inactivityFpsLimit`.
game_proposal::Targets session_targets(const Json& values, const Json& preferences);
// The eight optional rows of EXTRA_GRAPHICS.
game_proposal::Targets extra_graphics_targets(const Json& values);

// Whether a java.exe or javaw.exe of any user runs; AdjustmentError when the list cannot be read.
bool java_running(platform::Platform& platform);

struct Offer {
    std::string id;
    double at = 0.0;  // monotonic seconds
    std::string data;
    std::string hash;
    Json changes = Json::object();  // key → target, only keys whose target differs
    std::string root;
};

struct ReviewOffer {
    std::string id;
    std::string journal;  // the record's id
    std::string hash;     // of the file reviewed
    double at = 0.0;
    std::vector<std::string> keys;
};

struct AdapterOptions {
    std::string journal;              // the journal file
    std::optional<std::string> root;  // an explicit game folder
    // Whether the game runs; java_running when empty.
    std::function<bool()> running;
    // Waits the given seconds before the launcher-rewrite check; a real sleep when empty.
    std::function<void(double)> pause;
};

class MinecraftOptions {
public:
    MinecraftOptions(platform::Platform& platform, AdapterOptions options);

    const std::string& journal_path() const { return journal_path_; }
    // The journal's stem with "_location.json".
    const std::string& location_path() const { return location_path_; }

    // The explicit root, the offers and the running probe are open to their callers.
    std::optional<std::string> root;
    std::optional<Offer> offer;
    std::optional<ReviewOffer> restore_offer;
    std::function<bool()> running;

    // The game folder: the explicit root, the saved one, else the discovered default.
    std::string root_folder();
    // options.txt of the root, after its checks.
    std::string options_file();
    // Validates and keeps a folder: {selected, folder, name, message}.
    Json select_folder(const Json& folder);
    // Keeps `folder` (the current root) as the saved one, as an apply does before its journal: an
    // adapter that rides on this folder calls it before its own journal names the folder.
    void pin_root(const std::string& folder);
    // The validated journal record, or nothing.
    std::optional<Json> read();
    // Zero or one pending row {id, name, title, state, before_label}.
    Json pending();

    Json analyze(const Json& ram_bytes = nullptr, const Json& hardware = nullptr, const Json& preferences = nullptr);
    const Offer& preflight(const Json& token, const Json& consent);
    Json apply(const Json& token, const Json& consent, const std::function<void()>& authorize = {},
               const Json& selected = nullptr);
    Json verify_saved(const std::optional<std::string>& active = std::nullopt);
    Json review_restore();
    Json restore_reviewed(const Json& token, const Json& keys, const Json& consent);
    // Result rows; never raises.
    Json restore(const Json& selected = nullptr, bool override_conflicts = false,
                 const std::optional<std::string>& expected_hash = std::nullopt);

    // The title of an option, or "Preferência registrada: " and the key.
    static std::string key_title(const std::string& key);

private:
    bool is_running();
    std::optional<std::string> saved_root();
    std::optional<Json> raw_record();
    void write_record(const Json& record);
    std::string read_options(const std::string& file);
    std::optional<std::string> recognised_version(const std::string& root);

    platform::Platform& platform_;
    std::string journal_path_;
    std::string location_path_;
    std::function<void(double)> pause_;
    journal::Schema schema_;
};

}  // namespace velqora::services::minecraft_options
