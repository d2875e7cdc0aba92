// Roblox: the folder the saved preferences are read in, the one review of the preferences and the
// optional fast flags, and its apply behind the game's restore-point gate. All three run under the
// action lock without waiting for it.
#include "velqora/base/errors.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/roblox_bundle.hpp"
#include "velqora/services/game_config/roblox_options.hpp"

namespace velqora {

namespace {

constexpr const char* BAD_CHOICE = "Escolha de pasta inválida.";
constexpr const char* RESTORE_FIRST = "Restaure o Roblox antes de mudar de pasta.";
constexpr const char* DEFAULT_OFF_WINDOWS = "Pasta padrão disponível no Windows.";
constexpr const char* NO_WINDOW = "Abra o aplicativo para escolher uma pasta.";
constexpr const char* CANCELLED = "Seleção cancelada. Nenhuma preferência alterada.";
constexpr const char* BAD_FOLDER = "Seleção de pasta inválida.";

// Refusals are thrown, while a cancelled dialog and a completed selection both return a reply. The
// pending check runs before either source of the folder is consulted, so no dialog opens while
// something is still to be restored.
Json select_roblox_folder(DesktopAPI& api, const Json& use_default) {
    // 1, 2.
    if (!use_default.is_boolean()) throw RefusalError(BAD_CHOICE);
    auto& base = api.roblox();
    auto* flags = api.ini_game("robloxflags");
    // Both record owners count: the base preferences and the fast flags. `ini_game` returns a
    // pointer that may be null, and then the base records alone decide.
    if (!base.pending().empty() || (flags != nullptr && !flags->pending().empty())) throw RefusalError(RESTORE_FIRST);
    std::string folder;
    if (use_default.get<bool>()) {
        // 3. The folder the system names: an elevated program never takes it from the
        // environment the user's session may set.
        const auto local =
            services::game_installations::system_folder(api.platform(), platform::KnownFolder::local_app_data);
        if (!local) throw RefusalError(DEFAULT_OFF_WINDOWS);
        folder = platform::path::join(*local, "Roblox");
    } else {
        // 4.
        platform::OpenFileRequest request;
        request.folder = true;
        // Three outcomes are kept apart below: no value means no dialog could be shown, an empty
        // list means the user cancelled, and a list with one entry is the folder.
        std::optional<std::vector<std::string>> chosen;
        try {
            chosen = api.choose_files(request);
        } catch (const std::exception&) {
            throw RefusalError(NO_WINDOW);
        }
        if (!chosen) throw RefusalError(NO_WINDOW);
        // Cancelling is an ordinary reply, not an error, and `select_folder` is not reached.
        if (chosen->empty()) return Json{{"selected", false}, {"message", CANCELLED}};
        if (chosen->size() != 1) throw RefusalError(BAD_FOLDER);
        folder = chosen->front();
    }
    // 5.
    return base.select_folder(Json(folder));
}

// The review is bound to a recent restore point before it is returned. Without a usable point, a
// string id or at least one row, the binding step hands the review back unchanged, and
// `apply_roblox` then needs a local-backup approval for its offer.
Json analyze_roblox(DesktopAPI& api, const Json& fullscreen, const Json& goal, const Json& limit_fps,
                    const Json& pixelated_mode) {
    const Json hardware = api.static_inventory();
    Json review = api.roblox_bundle().analyze(hardware, fullscreen, goal, limit_fps, pixelated_mode);
    return api.bind_recent_game_point("roblox", review);
}

Json apply_roblox(DesktopAPI& api, const Json& offer_id, const Json& consent, const Json& advanced) {
    // The gate throws before the bundle's apply is reached. An id that is not a string is checked
    // as an empty one, while the bundle still receives the original value.
    api.require_game_point("roblox", offer_id.is_string() ? offer_id.get<std::string>() : std::string());
    return api.roblox_bundle().apply(offer_id, consent, advanced);
}

}  // namespace

void register_roblox_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.locked(LockKind::change, "select_roblox_folder", {{"use_default", ArgKind::any, true}},
                  [&api](const Json& args) { return select_roblox_folder(api, args[0]); });
    // Registered as a change although it is a review, since it replaces the game's entry in
    // `game_points`.
    family.locked(LockKind::change, "analyze_roblox",
                  {{"fullscreen", ArgKind::any, false},
                   {"goal", ArgKind::any, nullptr},
                   {"limit_fps", ArgKind::any, false},
                   {"pixelated_mode", ArgKind::any, false}},
                  [&api](const Json& args) { return analyze_roblox(api, args[0], args[1], args[2], args[3]); });
    family.locked(LockKind::change, "apply_roblox",
                  {{"offer_id", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}, {"advanced", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return apply_roblox(api, args[0], args[1], args[2]); });
}

}  // namespace velqora
