#pragma once
// The one Roblox review: the saved preferences of GlobalBasicSettings_13.xml (the base) and,
// optional, the allow-listed fast flags of the newest version folder's ClientAppSettings.json,
// analysed together, applied base first and flags only when the user selected some, and judged
// together for the game list through a marks file that remembers which keys the last apply
// covered. Flag problems never stop the base: at analysis they become placeholder rows and a
// message, at apply one failed row.
//
// The bundle holds no lock and no state beyond its offer; the bridge binds it to its two services
// before every use, and a read-only copy binds it to copies of them.
#include <functional>
#include <optional>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/roblox_options.hpp"

namespace velqora::services::roblox_bundle {

inline constexpr std::string_view MARKS_FILE = "roblox_bundle_marks.json";
inline constexpr std::size_t MAX_MARKS_BYTES = 8192;
inline constexpr std::size_t MAX_VERSION_ENTRIES = 128;
inline constexpr double OFFER_SECONDS = 300.0;
inline constexpr std::string_view OPTIONAL_TITLE = "Roblox · controles opcionais";

struct Offer {
    std::string id;  // the base offer's token
    double at = 0.0;
    std::optional<std::string> advanced_id;  // the flag analysis's token, when it made an offer
};

class RobloxBundle {
public:
    // `marks` is the marks file, beside the base journal.
    RobloxBundle(platform::Platform& platform, std::string marks);

    roblox_options::RobloxOptions* base = nullptr;
    game_ini_options::GameIniOptions* graphics = nullptr;
    std::optional<Offer> offer;

    void bind(roblox_options::RobloxOptions& base_service, game_ini_options::GameIniOptions& flags) {
        base = &base_service;
        graphics = &flags;
    }
    const std::string& marks_path() const { return marks_; }

    // Selects the flag file of the newest version folder in the flag adapter.
    void find_graphics();
    Json analyze(const Json& hardware, const Json& fullscreen, const Json& goal = nullptr, const Json& limit_fps = false,
                 const Json& pixelated_mode = false);
    Json apply(const Json& token, const Json& consent, const Json& advanced = nullptr,
               const std::function<void()>& authorize = [] {});
    // "available", "partial", "optimized" or "review" from the marks and both journals, or
    // `fallback` without marks.
    std::string status(const std::string& fallback);

private:
    platform::Platform& platform_;
    std::string marks_;
};

}  // namespace velqora::services::roblox_bundle
