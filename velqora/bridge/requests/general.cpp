// Start-up payload, onboarding and the general requests of the window: preferences, the restart
// notice, the demonstration video and images, the game catalogue, the installation size, the
// community counts, the support report, the adjustment reference, and opening links, reference
// sources, Windows pages and panels and the logs folder. Each takes only fixed names from its closed
// list, never a path, an address or a command.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/base64.hpp"
#include "velqora/base/config.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/fixed_map.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/requests/openings.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/platform/shell.hpp"
#include "velqora/services/analysis/control_catalog.hpp"
#include "velqora/services/diagnostics/report.hpp"
#include "velqora/services/discovery/game_catalog.hpp"
#include "velqora/services/game_config/game_recommendations.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/recovery/exit_restore_report.hpp"
#include "velqora/services/recovery/restart_tracker.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/services/shell/discord_community.hpp"
#include "velqora/services/shell/installation_size.hpp"
#include "velqora/services/shell/publisher_links.hpp"
#include "velqora/services/shell/windows_shortcuts.hpp"
#include "velqora/services/tuning/adjustment_reference.hpp"
#include "velqora/services/tuning/game_profiles.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

constexpr std::string_view USER_CATALOG = "games.json";
// A damaged catalogue could produce a long list of warnings; the page gets the first ones.
constexpr std::size_t CATALOG_WARNINGS_SHOWN = 3;

constexpr const char* PREFERENCE_NOT_ALLOWED = "Preferência não permitida.";
constexpr const char* PREFERENCE_INVALID = "Preferência inválida.";
constexpr const char* SHADER_MANUAL =
    "Shaders são manutenção manual para investigar problemas, sem limpeza periódica.";
constexpr const char* PROCESS_ROWS_INVALID = "Escolha 3, 5 ou 8 programas.";
constexpr const char* VIDEO_FORMAT_INVALID = "Formato inválido.";
constexpr const char* VIDEO_MISSING = "Arquivo da demonstração ausente ou inválido.";
constexpr const char* IMAGE_NOT_ALLOWED = "Imagem não permitida.";
constexpr const char* REPORT_WAIT = "Aguarde a leitura do diagnóstico terminar.";
constexpr const char* LINK_NOT_ALLOWED = "Link não permitido.";
// A game guide's help page: "game_" + the game id.
constexpr std::string_view GAME_LINK_PREFIX = "game_";
constexpr const char* SETTING_NOT_ALLOWED = "Configuração não permitida.";
constexpr const char* FOLDER_OUTSIDE_WINDOWS = "Abrir pasta está disponível no Windows.";
constexpr const char* STORAGE_UNCONFIRMED = "Armazenamento não confirmado. Confira o disco em Atalhos do Windows → Armazenamento.";
constexpr const char* LAST_EXIT_HEADING = "ÚLTIMA RESTAURAÇÃO AO SAIR";

// 12 x 1024 x 1024 bytes. The video travels as base64, four characters for three bytes, so a file
// of exactly this size becomes 16777216 characters in the reply.
constexpr std::uint64_t VIDEO_CAP = 12582912;
// An overview older than this is not shown by the guide.
constexpr double OVERVIEW_FRESH_S = 30.0;

// The preference object's keys, in its order, and the ones the page may change.
constexpr FixedSet<10> PREFERENCE_KEYS = {{"reduce_motion", "close_to_tray", "keep_adjustments",
                                            "start_with_windows", "refresh_ms", "light_theme", "shader_auto",
                                            "cleanup_minutes", "language", "visual_theme"}};
// `cleanup_minutes` is missing here: the page receives its value but `preference` refuses to
// change it. `process_rows` is in neither list because it has a request of its own.
constexpr FixedSet<9> CHANGEABLE = {{"reduce_motion", "close_to_tray", "keep_adjustments", "start_with_windows",
                                     "refresh_ms", "light_theme", "shader_auto", "language", "visual_theme"}};

// The profiles of the start-up payload's game cards, in their order.
constexpr FixedSet<3> CARD_PROFILES = {{"competitive", "balanced", "story"}};

// Windows settings pages by destination.
constexpr FixedMap<std::string_view, 26> SETTINGS_PAGES = {{{
    {"startup", "ms-settings:startupapps"},
    {"storage", "ms-settings:storagesense"},
    {"apps", "ms-settings:appsfeatures"},
    {"graphics", "ms-settings:display-advancedgraphics"},
    {"captures", "ms-settings:gaming-gamedvr"},
    {"display", "ms-settings:display"},
    {"mouse", "ms-settings:mousetouchpad"},
    {"game_mode", "ms-settings:gaming-gamemode"},
    {"display_advanced", "ms-settings:display-advanced"},
    {"notifications", "ms-settings:notifications"},
    {"lock_screen", "ms-settings:lockscreen"},
    {"privacy", "ms-settings:privacy-general"},
    {"activity", "ms-settings:privacy-activityhistory"},
    {"updates", "ms-settings:windowsupdate-options"},
    {"network", "ms-settings:network-status"},
    {"colors", "ms-settings:colors"},
    {"taskbar", "ms-settings:taskbar"},
    {"background_apps", "ms-settings:privacy-backgroundapps"},
    {"location", "ms-settings:privacy-location"},
    {"delivery", "ms-settings:delivery-optimization"},
    {"recall", "ms-settings:privacy-recall"},
    {"optional_features", "ms-settings:optionalfeatures"},
    {"storage_sense", "ms-settings:storagepolicies"},
    {"power", "ms-settings:powersleep"},
    {"start", "ms-settings:personalization-start"},
    {"windows_update", "ms-settings:windowsupdate"},
}}};

using services::windows_shortcuts::WindowsShortcuts;
// The panels, each through its launcher.
const FixedMap<std::function<bool(WindowsShortcuts&)>, 8>& panels() {
    // Built on the first call and then shared. The launchers capture nothing and receive the
    // shortcuts as an argument, so the table does not hold on to the state of any one bridge.
    static const FixedMap<std::function<bool(WindowsShortcuts&)>, 8> table = {{{
        {"restore_point", [](WindowsShortcuts& s) { return s.open_system_protection(); }},
        {"disk_cleanup", [](WindowsShortcuts& s) { return s.open_disk_cleanup(); }},
        {"sound_communications", [](WindowsShortcuts& s) { return s.open_sound_communications(); }},
        {"optimize_drives", [](WindowsShortcuts& s) { return s.open_drive_optimization(); }},
        {"uac", [](WindowsShortcuts& s) { return s.open_uac_settings(); }},
        {"folder_options", [](WindowsShortcuts& s) { return s.open_review_panel("folder_options"); }},
        {"services", [](WindowsShortcuts& s) { return s.open_review_panel("services"); }},
        {"scheduled_tasks", [](WindowsShortcuts& s) { return s.open_review_panel("scheduled_tasks"); }},
    }}};
    return table;
}

// The pointer leads into `value` and is valid only as long as that Json lives unchanged. Null
// means that it is not text, which lets callers refuse a wrong type and an unknown name in one
// test.
const std::string* text_of(const Json& value) {
    return value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
}

// A publisher's address is offered only when it is an https address without blanks or control
// characters.
bool usable_address(std::string_view url) {
    if (url.rfind("https://", 0) != 0 || url.size() <= 8) return false;
    for (const char c : url) {
        // Without the cast, a byte above 127 is negative where char is signed and would count as a
        // control character. 32 is the blank and 127 is delete.
        if (static_cast<unsigned char>(c) <= 32 || c == 127) return false;
    }
    return true;
}

// What the family's handlers share.
struct General {
    // Built in place by `keep` while the requests are registered, so the platform, its services
    // and the tracking must already be available from the api by then.
    explicit General(DesktopAPI& api)
        : boot(api.platform(), api.platform().metrics(), api.tracking()),
          community(api.platform().https(), api.platform().clock()),
          shortcuts(api.platform(), api.platform().shell()) {}

    // Serialises the settings changes of these requests (remember, switch, store).
    std::mutex settings;
    // Computed at the first restart notice, kept for the process.
    std::mutex boot_mutex;
    services::restart_tracker::BootIdentity boot;
    services::DiscordCommunity community;
    WindowsShortcuts shortcuts;
};

// Also the reply of `preference`, so after one change the page receives the whole object and needs
// no second request.
Json preferences(DesktopAPI& api) {
    Json out = Json::object();
    for (const auto key : PREFERENCE_KEYS) out[std::string(key)] = api.setting(key);
    return out;
}

// The cards come from a fixed list of ids, so the payload does not depend on which games are
// installed.
Json game_profiles() {
    Json out = Json::array();
    for (const auto id : CARD_PROFILES) out.push_back(services::game_profiles::profile_for(Json(id)));
    return out;
}

// The address of a link destination, or nothing when it is none (or not configured).
std::optional<std::string> link_address(DesktopAPI& api, const std::string& destination) {
    // Stays empty for a destination that matches no branch. usable_address refuses an empty text,
    // so an unknown name and an address that is not configured end the same way.
    std::string_view address;
    if (destination == "site") {
        address = services::publisher_links::SITE_URL;
    } else if (destination == "review") {
        address = services::publisher_links::REVIEW_URL;
    } else if (destination == "discord") {
        address = services::publisher_links::DISCORD_URL;
    } else if (destination == "tutorial") {
        address = api.media().tutorial_url;
    } else if (destination.rfind(GAME_LINK_PREFIX, 0) == 0) {
        // A game guide's help page, withdrawn titles' included: only the guide is refused for them.
        const auto page = services::game_recommendations::help_link(destination.substr(GAME_LINK_PREFIX.size()));
        // "game_" is cut off and the rest is the id: "game_fortnite" asks for the help page of
        // "fortnite". The page passes the same address test as the fixed links.
        if (!page || !usable_address(*page)) return std::nullopt;
        return page;
    }
    if (!usable_address(address)) return std::nullopt;
    // Copied into a string, so the caller does not depend on the storage behind the view.
    return std::string(address);
}

// The link destinations this build has an address for, so that the page offers only those.
Json configured_links(DesktopAPI& api) {
    // Asks link_address itself, so a link is listed exactly when open_link would accept it. The
    // help pages of the games are not listed, though open_link takes them too.
    Json out = Json::array();
    for (const char* name : {"site", "review", "discord", "tutorial"}) {
        if (link_address(api, name)) out.push_back(name);
    }
    return out;
}

// The notice as the page lists it: its rows are the last ones of the restoration, at most
// twelve whatever the file held.
Json notice_for_page(const std::optional<Json>& notice) {
    // A missing notice, or one that is not an object, becomes null. The trimming below works on a
    // copy, so the notice kept by the api keeps all its rows.
    if (!notice || !notice->is_object()) return Json();
    Json out = *notice;
    const auto rows = out.find("results");
    if (rows != out.end() && rows->is_array() && rows->size() > session_guard::NOTICE_ROWS) {
        Json kept = Json::array();
        // With 15 rows and a limit of 12 the loop starts at 15 - 12 = 3 and keeps rows 3 to 14.
        // The size test above guarantees that the subtraction cannot go below zero.
        for (std::size_t i = rows->size() - session_guard::NOTICE_ROWS; i < rows->size(); ++i) kept.push_back((*rows)[i]);
        *rows = std::move(kept);
    }
    return out;
}

// Gathers what the page needs to draw its first screen. It only reads, so a reload of the page can
// ask again and gets the current values.
Json bootstrap(DesktopAPI& api) {
    Json out = Json::object();
    out["version"] = config::APP_VERSION;
    out["build"] = config::BUILD_LABEL;
    out["control_catalog"] = services::control_catalog::counts();
    // The work-program catalogue joins with the work programs' services.
    out["work_programs"] = Json::array();
    out["game_profiles"] = game_profiles();
    // The page always starts with eight rows, whatever was stored.
    out["process_rows"] = 8;
    out["preferences"] = preferences(api);
    // Anything but the number 1, a setting that was never stored included, means that the
    // onboarding is still due. complete_onboarding writes the 1.
    out["onboarding"] = Json{{"needed", api.setting("onboarding_225_seen") != Json(1)}};
    // Held in a local so that the null test and the question about readiness concern the same
    // tray.
    const auto tray = api.tray();
    out["background_available"] = tray != nullptr && tray->ready();
    out["links"] = configured_links(api);
    out["window"] = api.window_controls();
    // A build that allows no source address offers no opening: the page shows no button for it.
    out["reference_sources"] = !services::adjustment_reference::allowed_prefix().empty();
    // Handed at every start-up payload until the page says it showed it: a reload before then
    // shows it again.
    out["recovery_notice"] = notice_for_page(api.recovery_notice());
    return out;
}

// The counterpart of the notice in the start-up payload: bootstrap only looks at it, this request
// takes it away. The taken notice is dropped, as the page has already shown it.
Json acknowledge_recovery_notice(DesktopAPI& api) {
    (void)api.take_recovery_notice();
    return Json{{"acknowledged", true}};
}

// The drive root of `path` ("C:\"), or nothing when it names none.
std::optional<std::string> drive_root(const std::string& path) {
    // "D:\Velqora\data" gives "D:\". A network path such as "\\server\share" has no colon in
    // second place and gives nothing, and neither does a text shorter than two characters.
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        return std::string(1, path[0]) + ":\\";
    }
    return std::nullopt;
}

Json quick_diagnostic(DesktopAPI& api) {
    platform::Platform& machine = api.platform();
    Json out = Json::object();
    Json errors = Json::array();
    // Unknown memory is sent as the same three fields with null, so the page can read them without
    // testing for the object first.
    const auto memory = machine.metrics().memory();
    out["memory"] = memory ? Json{{"total", memory->total}, {"available", memory->available}, {"percent", memory->percent}}
                           : Json{{"total", nullptr}, {"available", nullptr}, {"percent", nullptr}};
    // The drive that holds the program's data is preferred. The current directory is a fallback,
    // and a failure to read it just leaves the root empty.
    std::optional<std::string> root = drive_root(api.data_dir());
    if (!root) {
        try {
            root = drive_root(machine.fs().current_directory());
        } catch (const platform::FsError&) {
            root.reset();
        }
    }
    // No root and a failed reading end alike: `storage` is left out of the reply and `errors` gets
    // a sentence to show instead.
    const auto usage = root ? machine.metrics().disk_usage(*root) : std::nullopt;
    if (usage) {
        out["storage"] = Json{{"total", usage->total}, {"free", usage->free}, {"used", usage->used}};
    } else {
        errors.push_back(STORAGE_UNCONFIRMED);
    }
    if (const auto cached = api.overview_cache()) {
        const Json& overview = cached->first;
        // `second` is the moment at which the overview was kept, on the same monotonic clock, so a
        // change of the system time cannot make it look fresh or old.
        const double age = machine.clock().monotonic() - cached->second;
        // A partial overview is left out, as is one without a valid time. Kept at 100 s and read
        // at 125 s the age is 25 and it is used; at 130 s the age is 30 and it is not.
        if (overview.is_object() && overview.value("partial", Json()) != Json(true) && cached->second > 0 &&
            age >= 0 && age < OVERVIEW_FRESH_S) {
            Json optimization = Json::object();
            for (const char* key : {"remaining", "compatible"}) {
                // A count that is missing or not a whole number is skipped, so `optimization` can
                // arrive with one field or none.
                const auto it = overview.find(key);
                if (it != overview.end() && jsonutil::is_whole(*it)) optimization[key] = *it;
            }
            out["optimization"] = std::move(optimization);
        }
    }
    out["errors"] = std::move(errors);
    return out;
}

Json onboarding_context(DesktopAPI& api) {
    // Only what is kept: a scan is never started here, nor waited for while one runs.
    const std::optional<Json> inventory = api.kept_static_inventory();
    // The fields are the same as in the full answer, so the page can show this one and ask again
    // later.
    if (!inventory) return Json{{"pending", true}, {"classified", false}, {"tier", nullptr}, {"notebook", nullptr}};
    const Json profile = services::minecraft_options::hardware_profile(*inventory);
    // Compared with a real true, so a missing field or another type counts as not classified, and
    // the tier is then withheld below.
    const bool classified = profile.value("classified", Json()) == Json(true);
    // Null means not known, which is different from false. It is replaced only when the battery
    // state is "present" or "absent" and the flag is a real boolean; another battery state leaves
    // the question open.
    Json notebook = nullptr;
    if (const auto state = api.cached_system_state(); state && state->is_object()) {
        const Json battery_state = state->value("battery_state", Json());
        const Json has_battery = state->value("has_battery", Json());
        if ((battery_state == "present" || battery_state == "absent") && has_battery.is_boolean()) notebook = has_battery;
    }
    return Json{{"pending", false},
                {"classified", classified},
                {"tier", classified ? profile.value("tier", Json()) : Json()},
                {"notebook", notebook}};
}

// bootstrap looks at the second setting alone to decide whether the onboarding is needed. Both are
// written under the settings mutex, so no other settings change of this family comes between them.
Json complete_onboarding(DesktopAPI& api, General& general) {
    std::lock_guard lock(general.settings);
    api.save_setting("onboarding_done", 1);
    api.save_setting("onboarding_225_seen", 1);
    return Json{{"completed", true}};
}

Json restart_status(DesktopAPI& api, General& general) {
    // Held over the whole reading, because the first call computes the shared boot identity and a
    // second one at the same moment must not find it half written.
    std::lock_guard lock(general.boot_mutex);
    // The tracker itself is built anew for each request; what has to persist between requests is
    // the identity in `general`.
    services::restart_tracker::RestartTracker tracker(api.platform(), general.boot, api.data_dir());
    return tracker.state().json();
}

Json comparison_video(DesktopAPI& api, const Json& format) {
    const std::string* chosen = text_of(format);
    // The format becomes part of a file name and of the MIME type below, so only the two exact
    // words pass: "MP4" or "../x" is refused before a path is built.
    if (!chosen || (*chosen != "mp4" && *chosen != "webm")) throw RefusalError(VIDEO_FORMAT_INVALID);
    auto& fs = api.platform().fs();
    const std::string path =
        platform::path::join(platform::path::join(api.assets_dir(), "videos"), "antes-depois." + *chosen);
    std::string bytes;
    try {
        const platform::FileStat st = fs.stat_nofollow(path);
        // The link itself is examined, not its target, so a reparse point is refused even when it
        // leads to a proper video. A file of exactly the cap is accepted.
        if (!st.exists || st.is_directory || st.is_reparse() || st.size > VIDEO_CAP) throw RefusalError(VIDEO_MISSING);
        // The cap is given again because the size was measured in an earlier call and the file
        // could have grown since.
        bytes = fs.read_file(path, VIDEO_CAP);
    } catch (const platform::FsError&) {
        // A read error gets the same sentence as a missing file, so the page has one case to
        // handle.
        throw RefusalError(VIDEO_MISSING);
    }
    return Json{{"mime", "video/" + *chosen}, {"base64", base64::encode(bytes)}};
}

Json ui_image(DesktopAPI& api, const Json& identifier) {
    const auto& image_data = api.media().image_data;
    // The provider may be left unset, and calling it then would fail. The identifier itself is not
    // tested here: the provider receives it as it came and decides.
    if (!image_data) throw RefusalError(IMAGE_NOT_ALLOWED);
    return image_data(identifier);
}

// Switches start with Windows, then stores the setting; a store that fails switches it back.
void set_start_with_windows(DesktopAPI& api, const Json& value) {
    if (!jsonutil::is_whole(value) || (value != 0 && value != 1)) throw RefusalError(PREFERENCE_INVALID);
    // Read before anything changes, because it is what the switch goes back to if the store fails.
    // It is the remembered setting, not a reading of the actual start-up entry.
    const bool remembered = api.setting("start_with_windows") == Json(1);
    // Windows is switched first: if this throws, nothing has been stored and the setting still
    // agrees with the system.
    api.autostart().set(Json(value == 1));
    try {
        api.save_setting("start_with_windows", value);
    } catch (const platform::FsError&) {
        try {
            api.autostart().set(Json(remembered));
        } catch (const std::exception& e) {
            // A failed switch back is only logged. If it were thrown, it would hide the store's
            // error, which is the one the page has to learn about.
            log()->error("Inicialização com o Windows não voltou ao estado anterior: {}", e.what());
        }
        // Rethrows the FsError of the store, as the inner handler has already ended.
        throw;
    }
}

Json preference(DesktopAPI& api, General& general, const Json& name, const Json& value) {
    const std::string* key = text_of(name);
    if (!key || !CHANGEABLE.contains(*key)) throw RefusalError(PREFERENCE_NOT_ALLOWED);
    // Although it is listed as changeable, this preference accepts only 0, so one stored earlier
    // can be turned off but not on.
    if (*key == "shader_auto" && !(jsonutil::is_whole(value) && value == 0)) throw RefusalError(SHADER_MANUAL);
    {
        // The inner block releases the mutex before the preferences are read for the reply.
        // Another request may change a setting in between, and the reply then shows that newer
        // value.
        std::lock_guard lock(general.settings);
        if (*key == "start_with_windows") {
            set_start_with_windows(api, value);
        } else {
            api.save_setting(*key, value);
        }
    }
    return preferences(api);
}

Json process_rows(DesktopAPI& api, General& general, const Json& value) {
    // Tested against the three choices before the mutex is taken. The stored value does not affect
    // the start-up payload, which sends eight.
    if (!jsonutil::is_whole(value) || (value != 3 && value != 5 && value != 8)) throw RefusalError(PROCESS_ROWS_INVALID);
    std::lock_guard lock(general.settings);
    api.save_setting("process_rows", value);
    return value;
}

// The games of the profile cards: the installation's catalogue merged with the user's
// games.json, as {games: [{name, profile}], warnings: the first three}.
Json catalog(DesktopAPI& api) {
    // The installation's catalogue is given first and the user's file second; load_catalog merges
    // them in that order of reading.
    const std::vector<std::string> files = {
        platform::path::join(platform::path::join(api.assets_dir(), "games"), "catalog.json"),
        platform::path::join(api.data_dir(), USER_CATALOG),
    };
    const auto loaded = services::game_catalog::load_catalog(api.platform().fs(), files);
    Json games = Json::array();
    for (const auto& e : loaded.entries) games.push_back(Json{{"name", e.name}, {"profile", e.profile}});
    Json warnings = Json::array();
    // Both limits are needed: with two warnings the loop stops at two, with five at three.
    for (std::size_t i = 0; i < loaded.warnings.size() && i < CATALOG_WARNINGS_SHOWN; ++i) {
        warnings.push_back(loaded.warnings[i]);
    }
    return Json{{"games", std::move(games)}, {"warnings", std::move(warnings)}};
}

Json installation(DesktopAPI& api) {
    const auto size = services::installation::installation_size(api.platform(), *api.stop_token());
    // The `ram` fields are constants: nothing is measured for them here, so they are sent as null
    // and marked partial.
    return Json{{"label", size.label},     {"bytes", size.bytes},         {"partial", size.partial},
                {"ram_bytes", nullptr},    {"ram_partial", true},         {"ram_uss_bytes", nullptr},
                {"ram_uss_partial", true}};
}

Json report(DesktopAPI& api) {
    // Does not wait: if a diagnosis is being read, the request is refused with a sentence to show.
    // The lock is held until the function returns, so the inventory and the system state are read
    // without another diagnosis in between.
    const std::unique_lock<std::mutex> reading = api.try_diagnosis_read();
    if (!reading.owns_lock()) throw RefusalError(REPORT_WAIT);
    const Json inventory = api.static_inventory();
    const services::diagnosis::SystemState state = api.read_system_state();
    // Takes the current time from the platform's clock, so the report is dated when it is built.
    std::string text = services::report::build_support_report(services::report::report_fields(inventory), &state,
                                                              api.platform().clock().utc_now());
    const std::string path =
        platform::path::join(api.data_dir(), services::exit_restore_report::REPORT_FILE);
    // The section about the last exit is added only if its report can be read and says that
    // something is still unresolved, with a real true. Otherwise the text stays as it was built.
    if (const auto last = services::exit_restore_report::read_report(api.platform(), path);
        last && last->value("unresolved", Json()) == Json(true)) {
        text += "\n\n";
        text += LAST_EXIT_HEADING;
        text += "\n";
        text += last->value("message", std::string());
    }
    return text;
}

Json open_link(DesktopAPI& api, const Json& destination) {
    const std::string* name = text_of(destination);
    // A destination that is not text becomes an empty address, so it gets the same refusal as an
    // unknown name.
    const auto address = name ? link_address(api, *name) : std::nullopt;
    if (!address) throw RefusalError(LINK_NOT_ALLOWED);
    open_fixed_location(api, *address, "o link");
    return true;
}

// The identity names an entry of the installation's catalogue; only its source inside the build's
// allowed prefix is opened.
Json open_adjustment_reference(DesktopAPI& api, const Json& identity) {
    const std::string source =
        services::adjustment_reference::source_url(api.platform().fs(), api.assets_dir(), identity);
    // "a referência" names the thing being opened, as the other callers do with their own word;
    // the page receives true once the call has returned.
    open_fixed_location(api, source, "a referência");
    return true;
}

Json open_windows(DesktopAPI& api, General& general, const Json& destination) {
    const std::string* name = text_of(destination);
    if (!name) throw RefusalError(SETTING_NOT_ALLOWED);
    // The panels are searched before the settings pages, so a name in both tables would open the
    // panel. The launcher's own result is the reply here, while a settings page is answered with
    // true.
    if (const auto* launcher = panels().find(*name)) return (*launcher)(general.shortcuts);
    const auto* uri = SETTINGS_PAGES.find(*name);
    // Reached only when neither table knows the name. The text from the page is used as a key and
    // does not become part of what is opened.
    if (!uri) throw RefusalError(SETTING_NOT_ALLOWED);
    open_fixed_location(api, std::string(*uri), "a configuração");
    return true;
}

Json open_logs(DesktopAPI& api) {
    open_fixed_location(api, platform::path::join(api.data_dir(), "logs"), "a pasta de logs", FOLDER_OUTSIDE_WINDOWS);
    return true;
}

}  // namespace

void register_general_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    // The state is built here, once, and the handlers capture a reference to it. This stays valid
    // because `keep` holds the object as long as the bridge.
    auto& general = family.keep<General>(api);
    family.enveloped("bootstrap", {}, [&api](const Json&) { return bootstrap(api); });
    family.enveloped("acknowledge_recovery_notice", {},
                     [&api](const Json&) { return acknowledge_recovery_notice(api); });
    // Reads counters only; under the lock so that it never overlaps a change, in the read-only set.
    family.locked(LockKind::read_only, "guide_quick_diagnostic", {}, [&api](const Json&) { return quick_diagnostic(api); });
    family.enveloped("onboarding_context", {}, [&api](const Json&) { return onboarding_context(api); });
    // Stores settings without the action lock, as `preference` and `process_rows` do. Their order
    // among themselves comes from the `settings` mutex, so each of them must take it.
    family.enveloped("complete_onboarding", {},
                     [&api, &general](const Json&) { return complete_onboarding(api, general); });
    family.enveloped("restart_status", {}, [&api, &general](const Json&) { return restart_status(api, general); });
    family.enveloped("comparison_video", {{"format", ArgKind::any, "mp4"}},
                     [&api](const Json& args) { return comparison_video(api, args[0]); });
    family.enveloped("ui_image", {{"identifier"}}, [&api](const Json& args) { return ui_image(api, args[0]); });
    family.enveloped("preference", {{"name"}, {"value"}}, [&api, &general](const Json& args) {
        return preference(api, general, args[0], args[1]);
    });
    family.enveloped("process_rows", {{"value"}},
                     [&api, &general](const Json& args) { return process_rows(api, general, args[0]); });
    family.enveloped("catalog", {}, [&api](const Json&) { return catalog(api); });
    family.enveloped("discord_stats", {}, [&general](const Json&) { return general.community.stats(); });
    family.enveloped("installation", {}, [&api](const Json&) { return installation(api); });
    // Runs outside the action lock, so it depends on the diagnosis lock taken inside report() to
    // avoid overlapping a reading.
    family.enveloped("report", {}, [&api](const Json&) { return report(api); });
    family.enveloped("open_link", {{"destination"}}, [&api](const Json& args) { return open_link(api, args[0]); });
    family.enveloped("adjustment_reference", {}, [&api](const Json&) {
        return services::adjustment_reference::catalog(api.platform().fs(), api.assets_dir());
    });
    family.enveloped("open_adjustment_reference", {{"identity"}},
                     [&api](const Json& args) { return open_adjustment_reference(api, args[0]); });
    family.enveloped("open_windows", {{"destination"}},
                     [&api, &general](const Json& args) { return open_windows(api, general, args[0]); });
    family.enveloped("open_logs", {}, [&api](const Json&) { return open_logs(api); });
}

}  // namespace velqora
