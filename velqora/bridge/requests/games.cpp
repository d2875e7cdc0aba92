// Games: the games page, the batch over installed games, game settings and their conflicts.
#include "velqora/base/errors.hpp"
#include "velqora/bridge/installed_game_batch.hpp"
#include "velqora/bridge/requests/dialog_choice.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/services/discovery/game_config_activity.hpp"
#include "velqora/services/discovery/game_config_locator.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/game_mod_inventory.hpp"
#include "velqora/services/discovery/game_version.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/game_conflicts.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/game_recommendations.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/roblox_bundle.hpp"
#include "velqora/services/game_config/roblox_options.hpp"
#include "velqora/services/recovery/restore_selection.hpp"

namespace velqora {

namespace {

// CANCELLED, REGISTERED and FORTNITE_CONFIRMED travel as `message` in a normal reply, since a
// cancelled dialog is not a failure. The other sentences are for refusals.
constexpr const char* UNKNOWN_GAME = "Jogo não reconhecido.";
constexpr const char* INVALID_CHOICE = "Jogo ou escolha inválida.";
constexpr const char* NO_FOLDER_PICKER = "Seletor de pasta indisponível.";
constexpr const char* NO_PICKER = "Seletor indisponível.";
constexpr const char* INVALID_FOLDER = "Pasta inválida.";
constexpr const char* CANCELLED = "Escolha cancelada; nenhum arquivo alterado.";
constexpr const char* REGISTERED = "Configuração já registrada. Analise para conferir o estado dos ajustes existentes.";
constexpr const char* INVALID_REFRESH = "Atualização inválida.";
constexpr const char* NO_LOCATION = "Localização não disponível para este jogo.";
constexpr const char* NO_FORTNITE = "Não encontramos o executável do Fortnite nesta pasta. Selecione Fortnite, FortniteGame ou Binaries/Win64.";
constexpr const char* FORTNITE_CONFIRMED = "Instalação do Fortnite confirmada. Analise as configurações novamente.";
constexpr const char* INVALID_OBSERVATION = "Identificação inválida.";
constexpr const char* NO_OBSERVATION = "Inicie a identificação com o jogo aberto.";

// A withdrawn title or the old Bedrock id: no new work starts for it.
bool withdrawn(const std::string& id) {
    return services::unreal_game_catalog::REMOVED_GAMES.contains(id) || services::game_marks::LEGACY_GAMES.contains(id);
}

// The INI game of a request: a withdrawn id (and the retired Bedrock adapter) is refused before
// anything is read.
services::game_ini_options::GameIniOptions& ini_game_of(DesktopAPI& api, const Json& game) {
    // get_ref needs a string, so a null, a number or an object skips the block and ends in the
    // UNKNOWN_GAME refusal, like an id that has no INI adapter.
    if (game.is_string()) {
        const std::string& id = game.get_ref<const std::string&>();
        if (withdrawn(id)) throw RefusalError(std::string(services::unreal_game_catalog::WITHDRAWN_GAME));
        if (auto* adapter = api.ini_game(id)) return *adapter;
    }
    throw RefusalError(UNKNOWN_GAME);
}

// The INI game of a page request that starts new work on it: a withdrawn id or the old Bedrock
// one answers `withdrawn_sentence` (null: as any id outside the games), any other id that is not
// an INI game `unknown`.
services::game_ini_options::GameIniOptions& new_work_game(DesktopAPI& api, const Json& game, const char* unknown,
                                                          bool withdrawn_sentence = true) {
    if (game.is_string()) {
        const std::string& id = game.get_ref<const std::string&>();
        if (withdrawn(id)) {
            // The observation requests pass false, so a withdrawn id gets the same sentence there
            // as an id that does not exist. The other callers leave the default and name the
            // withdrawal.
            if (withdrawn_sentence) throw RefusalError(std::string(services::unreal_game_catalog::WITHDRAWN_GAME));
            throw RefusalError(unknown);
        }
        if (auto* adapter = api.ini_game(id)) return *adapter;
    }
    throw RefusalError(unknown);
}

// Empty when no location is recorded for the id. Callers hand that emptiness on instead of
// refusing, so a game whose folder is unknown can still be analysed.
std::optional<std::string> installation_folder(DesktopAPI& api, const std::string& id) {
    const auto locations = api.game_installations().locations();
    const auto at = locations.find(id);
    return at == locations.end() ? std::nullopt : std::optional<std::string>(at->second);
}

// One Json is carried through all the steps: the adapter's analysis, the VALORANT limits, the
// version, the mods and last the binding to a recent game point. The binding comes last so that it
// receives the finished result, and apply_game_ini asks for that point before it changes anything.
Json analyze_game_ini(DesktopAPI& api, const Json& game, const Json& preferences) {
    // 1, 2.
    auto& adapter = ini_game_of(api, game);
    // Copied, because the id is still needed after the scan and for the mods and the binding
    // below.
    const std::string id = adapter.game();
    // 3, 4.
    const Json hardware = api.static_inventory();
    // `preferences` is passed as the page sent it, null when omitted. The inventory is kept in
    // `hardware` because the VALORANT step works from the same reading.
    Json result = adapter.analyze(hardware, preferences);
    // 5.
    if (id == "valorant") result = api.analyze_valorant_limits(result, hardware, preferences);
    // 6. A version the settings file could not tell: the installed games are scanned again and
    // the installation folder asked.
    if (result.contains("game_version") && !result["game_version"].value("identified", false)) {
        (void)api.game_installations().scan({}, true);
        // Asked again after the scan, which may have recorded a folder that was unknown before. A
        // missing `identified` counts as false, so an incomplete answer goes on to the folder
        // check. If no folder is recorded either, this unidentified answer stays in the result.
        result["game_version"] = adapter.version_info();
        if (!result["game_version"].value("identified", false)) {
            if (const auto folder = installation_folder(api, id)) {
                // The folder is looked up after the forced scan, so an installation found just now
                // is used. This answer replaces the adapter's, whether or not it identifies the
                // version.
                result["game_version"] = services::game_version::detect(api.platform(), id, *folder);
            }
        }
    }
    // 7.
    result["mods"] = services::game_mod_inventory::scan(api.platform(), id, installation_folder(api, id),
                                                        adapter.selected_file());
    // 8, 9.
    return api.bind_recent_game_point(id, result);
}

// The order matters: the game is resolved first, then require_game_point can stop the request, and
// the settings are changed last. A token that is not text is checked as an empty string, while the
// adapter still receives the token as it came. VALORANT goes through the api because its analysis
// was extended there too.
Json apply_game_ini(DesktopAPI& api, const Json& game, const Json& token, const Json& selected, const Json& consent) {
    // 1.
    auto& adapter = ini_game_of(api, game);
    // 2.
    api.require_game_point(adapter.game(), token.is_string() ? token.get<std::string>() : std::string());
    // 3.
    if (adapter.game() == "valorant") return api.apply_valorant_limits(token, selected, consent);
    // 4, 5.
    return adapter.apply(token, selected, consent);
}

// The manual guide of a game card, with this PC's hardware tier beside its steps. A withdrawn
// title (or the old Bedrock id) gets no new guide, though its help link stays.
Json game_recommendations(DesktopAPI& api, const Json& game) {
    // Tested before the guide list, so a withdrawn title is answered with the withdrawal sentence
    // and not as an unknown game.
    if (game.is_string()) {
        const std::string& id = game.get_ref<const std::string&>();
        if (withdrawn(id)) throw RefusalError(std::string(services::unreal_game_catalog::WITHDRAWN_GAME));
    }
    namespace guides = services::game_recommendations;
    // The type test comes first because get_ref on anything but a string would throw a JSON error
    // instead of this refusal.
    if (!game.is_string() || !guides::GAMES.contains(game.get_ref<const std::string&>())) {
        throw RefusalError(std::string(guides::UNKNOWN_GAME));
    }
    return guides::recommend(game, api.static_inventory());
}

// ---- the games page ----

struct GamesPage {
    // `_game_config_activity`: the last observation started, replaced by every start.
    std::unique_ptr<services::game_config_activity::GameConfigActivity> activity;
};

// One folder from the window's dialog; nothing when the user cancelled.
std::optional<std::string> chosen_folder(DesktopAPI& api, const char* without_window) {
    // Shared by the two requests that ask for a folder; `without_window` is the sentence each of
    // them uses when there is no dialog to open.
    platform::OpenFileRequest request;
    request.folder = true;
    auto folder = one_chosen_path(api, request, without_window, INVALID_FOLDER);
    // A cancelled dialog leaves `folder` empty and skips this test, so the caller can tell a
    // cancellation from a refused path.
    if (folder && !platform::path::is_windows_absolute(*folder)) throw RefusalError(INVALID_FOLDER);
    return folder;
}

// Whether an INI game's active record still holds: applied, and every remaining key of it with
// the applied value in the settings file. "available" without one.
std::string ini_card_state(DesktopAPI& api, services::game_ini_options::GameIniOptions& adapter) {
    namespace options = services::game_ini_options;
    // The record gives the applied values and the settings file the present ones; the card state
    // comes from comparing the two. Errors are not handled here: they leave the function, and
    // optimization_game_states turns them into "review".
    const auto record = adapter.read();
    if (!record) return "available";
    const std::string state = record->value("state", std::string());
    // A restored record counts as none. A state other than "applied", including a missing one that
    // reads as an empty string, asks for a review without opening the settings file.
    if (state == "restored") return "available";
    if (state != "applied") return "review";
    // The flag record follows its own version folder, and its file may be absent ("{}").
    const bool flags = adapter.game() == "robloxflags";
    // The flag game takes the path stored in its record, because the currently selected file may
    // belong to another version folder than the one that was changed.
    const std::string file = flags ? record->at("file").get<std::string>() : adapter.selected_file();
    auto& fs = api.platform().fs();
    // Just the flag game may lack its file. For the others the read goes ahead, and an FsError
    // from it puts the card in review.
    const bool absent = flags && !fs.stat_nofollow(file).exists;
    const Json current = options::parse(absent ? std::string("{}") : fs.read_file(file, options::MAX_SIZE), adapter.game());
    const Json& changes = record->at("changes");
    // Keys already restored are left out, so a partly restored record can still be "optimized".
    // One missing or different key is enough for "review": with an absent flag file, a single
    // remaining key gives "review", and no remaining key gives "optimized".
    for (const auto& key : services::restore_selection::remaining_keys(*record)) {
        if (!current.contains(key) || !options::equal(adapter.game(), current.at(key), changes.at(key), key)) return "review";
    }
    return "optimized";
}

// The Roblox base record: "optimized" while it is applied and its remaining preferences still
// hold the applied values, "available" without one.
std::string roblox_card_state(DesktopAPI& api) {
    namespace roblox = services::roblox_options;
    auto& adapter = api.roblox();
    const auto record = adapter.read();
    // No record and a restored one are the same to the card: nothing of the program's is in place.
    if (!record || record->value("state", std::string()) == "restored") return "available";
    if (record->value("state", std::string()) != "applied") return "review";
    // The file is read again at each call, so a value changed outside the program shows up at the
    // next refresh of the cards.
    const Json current =
        roblox::parse(api.platform().fs().read_file(adapter.usable_file(), roblox::MAX_SIZE)).values;
    const Json& changes = record->at("changes");
    // Same rule as in ini_card_state, but the values are compared directly, without a comparison
    // that depends on the game and the key.
    for (const auto& key : services::restore_selection::remaining_keys(*record)) {
        if (!current.contains(key) || current.at(key) != changes.at(key)) return "review";
    }
    return "optimized";
}

// Builds one object with a state for each card. The INI games come first because the VALORANT and
// Roblox steps read their entries, and the Windows marks come last because their failure
// overwrites the states written before. Nothing is changed on the machine.
Json optimization_game_states(DesktopAPI& api) {
    namespace marks = services::game_marks;
    Json states = Json::object();
    // 1.
    try {
        // Each card has its own try, so an unreadable record or file puts that card in review and
        // the rest are still reported. Other kinds of exception leave the handler and are answered
        // by the envelope.
        states["minecraft"] = api.minecraft_card_state();
    } catch (const UserError&) {
        states["minecraft"] = "review";
    } catch (const platform::FsError&) {
        states["minecraft"] = "review";
    }
    // 3. The INI games; Bedrock only while it still holds records.
    for (const auto& adapter : api.ini_games()) {
        const std::string& id = adapter->game();
        try {
            if (id == "bedrock") {
                // Without pending records Bedrock gets no entry at all, not even "available", so
                // the page can tell that there is nothing to show.
                if (!adapter->pending().empty()) states[id] = "review";
                continue;
            }
            states[id] = ini_card_state(api, *adapter);
        } catch (const UserError&) {
            states[id] = "review";
        } catch (const platform::FsError&) {
            states[id] = "review";
        }
    }
    // 4. VALORANT's Riot limits: a record in review puts the card in review, one that holds makes
    // an available card optimized.
    if (states.contains("valorant")) {
        try {
            // The limits have a record of their own, judged by the same rules as the game's INI
            // record. An "available" answer changes nothing. With the card "available" and the
            // limits "optimized" the card becomes "optimized"; with the card in "review" and the
            // limits "optimized" it stays in "review".
            const std::string riot = ini_card_state(api, api.valorant_fps());
            if (riot == "review") {
                states["valorant"] = "review";
            } else if (riot == "optimized" && states["valorant"] == "available") {
                states["valorant"] = "optimized";
            }
        } catch (const UserError&) {
            states["valorant"] = "review";
        } catch (const platform::FsError&) {
            states["valorant"] = "review";
        }
    }
    // 2, 6. Roblox: the base record's state joined with the flag record's, then the bundle's marks.
    {
        // Declared outside the try because a failure must still leave a value to join: "review",
        // which wins over every state of the flags.
        std::string base;
        try {
            base = roblox_card_state(api);
        } catch (const UserError&) {
            base = "review";
        } catch (const platform::FsError&) {
            base = "review";
        }
        // The INI loop above has already stored this entry. Without one, the flags count as
        // "available" and the base state decides.
        const std::string flags = states.value("robloxflags", "available");
        const auto either = [&](const char* state) { return base == state || flags == state; };
        // The first state that either record has wins, in this order. Base "optimized" with flags
        // "review" gives "review"; base "available" with flags "optimized" gives "optimized".
        const std::string joined = either("review")      ? "review"
                                   : either("partial")   ? "partial"
                                   : either("optimized") ? "optimized"
                                                         : "available";
        // Replaces the joined state with the bundle's verdict on it. The separate "robloxflags"
        // entry stays in the object.
        states["roblox"] = api.roblox_bundle().status(joined);
    }
    // 5. The Windows marks of every catalogue game.
    Json windows = Json::object();
    // One try covers the whole catalogue because the marks are all judged from the same journal:
    // if it cannot be read, no single mark can be relied on.
    try {
        auto& journal = api.adjustments();
        const Json completed = api.game_marks().completed_profiles(journal);
        for (const auto& [id, title] : marks::GAMES.entries) {
            (void)title;
            std::string status = api.game_marks().status(std::string(id), journal);
            const std::string profile(marks::GAME_PROFILES.at(id));
            // A completed profile lifts the game's mark to "optimized", except when the mark asks
            // for a review: a finished profile must not hide that.
            if (status != "review" && completed.value(profile, false)) status = "optimized";
            windows[std::string(id)] = status;
        }
    } catch (const std::exception&) {
        for (const auto& [id, title] : marks::GAMES.entries) {
            (void)title;
            // A failure at the third game also replaces what the first two had received. The card
            // states are overwritten as well, so no card shows "optimized" beside marks that could
            // not be read.
            windows[std::string(id)] = "review";
            states[std::string(id)] = "review";
        }
    }
    // The underscore keeps this key apart from the game ids, which share the same object.
    states["_windows"] = std::move(windows);
    // 7. Empty while the work catalogue is.
    states["_work"] = Json::object();
    return states;
}

Json installed_games(DesktopAPI& api, const Json& force) {
    // The argument is registered as `any`, so its type is tested here: 1, "true" and null are
    // refused instead of being converted.
    if (!force.is_boolean()) throw RefusalError(INVALID_REFRESH);
    return api.game_installations().scan({}, force.get<bool>());
}

// Minecraft and Roblox have adapters of their own and are asked directly; the remaining ids go
// through the INI games.
Json game_status(DesktopAPI& api, const Json& game) {
    if (!game.is_string() || !services::game_marks::GAMES.contains(game.get_ref<const std::string&>())) {
        throw RefusalError(UNKNOWN_GAME);
    }
    const std::string& id = game.get_ref<const std::string&>();
    if (id == "minecraft") return Json{{"running", api.minecraft().running()}};
    if (id == "roblox") return Json{{"running", api.roblox().running()}};
    auto* adapter = api.ini_game(id);
    // Being in the catalogue does not guarantee an INI adapter. Without this test such a game
    // would dereference a null pointer.
    if (adapter == nullptr) throw RefusalError(UNKNOWN_GAME);
    return Json{{"running", adapter->running()}};
}

// Finds the settings file of a game in one of two ways: by the default search, or from a folder
// the user picks. Both end in the locator's `find`, whose answer is the reply, unless records are
// pending on the default way or the user cancels.
Json select_game_ini(DesktopAPI& api, const Json& game, const Json& use_default) {
    // 1.
    auto& adapter = new_work_game(api, game, INVALID_CHOICE);
    if (!use_default.is_boolean()) throw RefusalError(INVALID_CHOICE);
    const std::string id = adapter.game();
    auto& locator = api.game_config_locator();
    // 2.
    if (use_default.get<bool>()) {
        // Comes before the search, so a game that is not installed is refused without looking for
        // its files.
        adapter.ensure_installed();
        // A pending record refers to the file already in use, so no new search is made while one
        // exists. The value of selected_file is dropped, but an exception from it still replaces
        // this reply.
        if (!adapter.pending().empty()) {
            (void)adapter.selected_file();
            return Json{{"selected", true}, {"registered", true}, {"message", REGISTERED}};
        }
        // Just "lol" is searched with its installation folder; the other games pass none.
        return locator.find(id, adapter, id == "lol" ? installation_folder(api, id) : std::nullopt);
    }
    // 3.
    const auto folder = chosen_folder(api, NO_FOLDER_PICKER);
    // A cancelled choice is a normal reply with `selected` false, and it leaves before anything is
    // registered.
    if (!folder) return Json{{"selected", false}, {"message", CANCELLED}};
    // The picked folder may be the very proof of installation that was missing. The first refusal
    // is therefore held back, the folder is registered and the check repeated.
    try {
        adapter.ensure_installed();
    } catch (const UserError&) {
        try {
            (void)api.game_installations().register_folder(id, *folder);
        } catch (const UserError&) {
            // a game the detection cannot confirm by its folder
        }
        // Outside the inner try on purpose: if the game is still not confirmed after the
        // registration, this refusal reaches the page.
        adapter.ensure_installed();
    }
    return locator.find(id, adapter, folder);
}

// `token` and `choice` go to the locator as received, null when omitted. The installation is
// checked again because the game may have been removed since the search that offered the choice.
Json choose_game_configuration(DesktopAPI& api, const Json& game, const Json& token, const Json& choice) {
    auto& adapter = new_work_game(api, game, UNKNOWN_GAME);
    adapter.ensure_installed();
    return api.game_config_locator().choose(adapter.game(), adapter, token, choice);
}

Json select_game_installation(DesktopAPI& api, const Json& game) {
    // Refused before the dialog opens, so the user is not asked for a folder that could not be
    // used.
    if (!game.is_string() || game.get_ref<const std::string&>() != "fortnite") throw RefusalError(NO_LOCATION);
    const auto folder = chosen_folder(api, NO_PICKER);
    if (!folder) return Json{{"selected", false}};
    // An empty result means that the folder was not recognised, and here it must be refused
    // because registering is the whole purpose. select_game_ini ignores the same result, as its
    // second installation check decides.
    if (!api.game_installations().register_folder("fortnite", *folder)) throw RefusalError(NO_FORTNITE);
    return Json{{"selected", true}, {"message", FORTNITE_CONFIRMED}};
}

// The game and its installation are checked before `page.activity` is replaced, so a refusal from
// either leaves the earlier observation in place.
Json begin_game_config_observation(DesktopAPI& api, GamesPage& page, const Json& game) {
    auto& adapter = new_work_game(api, game, UNKNOWN_GAME, false);
    const std::string id = adapter.game();
    adapter.ensure_installed();
    // A start the observation itself refuses still ends the earlier one.
    page.activity =
        std::make_unique<services::game_config_activity::GameConfigActivity>(api.platform(), api.game_config_locator());
    return page.activity->begin(id, adapter, installation_folder(api, id));
}

// Uses the activity that the last begin stored in the page state. Both requests are registered as
// changes under the action lock, so the activity is not replaced while it is being finished.
Json finish_game_config_observation(DesktopAPI& api, GamesPage& page, const Json& game, const Json& token) {
    auto& adapter = new_work_game(api, game, INVALID_OBSERVATION, false);
    if (!token.is_string()) throw RefusalError(INVALID_OBSERVATION);
    // The pointer is null until the first start, so a finish without one is answered here instead
    // of dereferencing it.
    if (!page.activity) throw RefusalError(NO_OBSERVATION);
    // The activity is not cleared afterwards. A second finish reaches the same object, which
    // decides the answer.
    return page.activity->finish(adapter.game(), adapter, token);
}

// ---- the installed-games batch ----

Json analyze_installed_game_batch(DesktopAPI& api, const Json& games_only) {
    // `get<bool>` relies on the check given at the registration, which has already refused
    // anything but a boolean.
    Json reply = installed_game_batch::prepare(api, false, games_only.get<bool>());
    // Bound together with this batch, which now exists.
    const Json point = api.bind_recent_pc_point();
    // The fields of the point are placed at the top level of the reply. A field of the same name
    // from the batch is overwritten.
    for (const auto& [key, value] : point.items()) reply[key] = value;
    return reply;
}

Json apply_installed_game_batch(DesktopAPI& api, const Json& token, const Json& selected, const Json& consent) {
    const auto& offers = api.offers();
    // The review is renewed when consent is exactly true and the token is the id of the current
    // batch. A missing consent, a wrong type or an old token skips the renewal, and the apply
    // below still receives the arguments and answers them.
    if (jsonutil::is_exactly_true(consent) && token.is_string() && api.installed_batch_id() == token) {
        // Null stands for a settings offer that does not exist.
        api.renew_pc_review(offers.settings_id ? Json(*offers.settings_id) : Json(nullptr));
    }
    return installed_game_batch::apply(api, token, selected, consent);
}

}  // namespace

void register_games_requests(RequestFamily& family) {
    // `[&api]` in the handlers refers to the DesktopAPI object itself and not to this local name,
    // so they can be called after the registration has returned. `family` must not be captured:
    // the handlers have no need of it, and nothing here keeps it alive.
    DesktopAPI& api = family.api();
    // `args` follows the order of the parameter list. The parameters are declared `any`, so each
    // handler, or what it calls, has to test the types.
    family.locked(LockKind::change, "game_recommendations", {{"game", ArgKind::any}},
                  [&api](const Json& args) { return game_recommendations(api, args[0]); });
    family.locked(LockKind::change, "analyze_game_ini", {{"game", ArgKind::any}, {"preferences", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return analyze_game_ini(api, args[0], args[1]); });
    // An omitted consent arrives as false and an omitted token or selection as null, so leaving an
    // argument out cannot count as agreement.
    family.locked(LockKind::change, "apply_game_ini",
                  {{"game", ArgKind::any},
                   {"token", ArgKind::any, nullptr},
                   {"selected", ArgKind::any, nullptr},
                   {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return apply_game_ini(api, args[0], args[1], args[2], args[3]); });

    // Only the two observation requests capture this state: begin fills it and finish reads it.
    auto& page = family.keep<GamesPage>();
    // These two run without the action lock, so the page can refresh its cards and list while a
    // longer request holds it.
    family.enveloped("optimization_game_states", {}, [&api](const Json&) { return optimization_game_states(api); });
    family.enveloped("installed_games", {{"force", ArgKind::any, false}},
                     [&api](const Json& args) { return installed_games(api, args[0]); });
    family.locked(LockKind::read_only, "game_status", {{"game", ArgKind::any}},
                  [&api](const Json& args) { return game_status(api, args[0]); });
    family.locked(LockKind::change, "select_game_ini", {{"game", ArgKind::any}, {"use_default", ArgKind::any, true}},
                  [&api](const Json& args) { return select_game_ini(api, args[0], args[1]); });
    family.locked(LockKind::change, "choose_game_configuration",
                  {{"game", ArgKind::any}, {"token", ArgKind::any, nullptr}, {"choice", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return choose_game_configuration(api, args[0], args[1], args[2]); });
    family.locked(LockKind::change, "select_game_installation", {{"game", ArgKind::any}},
                  [&api](const Json& args) { return select_game_installation(api, args[0]); });
    family.locked(LockKind::change, "begin_game_config_observation", {{"game", ArgKind::any}},
                  [&api, &page](const Json& args) { return begin_game_config_observation(api, page, args[0]); });
    family.locked(LockKind::change, "finish_game_config_observation",
                  {{"game", ArgKind::any}, {"token", ArgKind::any, nullptr}},
                  [&api, &page](const Json& args) { return finish_game_config_observation(api, page, args[0], args[1]); });

    // The conflicts: keys changed again after the program's change, restored only on consent.
    family.locked(LockKind::read_only, "review_game_conflicts", {{"game", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return api.game_conflicts().review(args[0]); });
    // Takes the token and the keys of a review. The review is registered as read-only, while this
    // one writes settings and therefore runs as a change.
    family.locked(LockKind::change, "restore_game_conflicts",
                  {{"token", ArgKind::any, nullptr}, {"keys", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return api.game_conflicts().restore(args[0], args[1], args[2]); });
    // Minecraft has its own pair because its adapter reviews and restores its conflicts, not the
    // service used for the other games.
    family.locked(LockKind::read_only, "review_minecraft_restore", {},
                  [&api](const Json&) { return api.minecraft().review_restore(); });
    family.locked(LockKind::change, "restore_minecraft_conflicts",
                  {{"token", ArgKind::any, nullptr}, {"keys", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return api.minecraft().restore_reviewed(args[0], args[1], args[2]); });

    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("preview_game_close", LockKind::read_only);

    // The installed-games batch: one analysis over every installed game, one consented apply.
    family.locked_checked(
        LockKind::analysis, "analyze_installed_game_batch", {{"games_only", ArgKind::any, false}},
        [](const Json& args) {
            // Only the throw matters here, since the returned value is unused. A wrong scope is
            // refused without waiting behind a running analysis.
            if (!args[0].is_boolean()) throw RefusalError(std::string(installed_game_batch::INVALID_SCOPE));
            return Json();
        },
        [&api](const Json& args) { return analyze_installed_game_batch(api, args[0]); });
    // `selected` can cover the adjustments of many games at once, so the request sets a body limit
    // of its own instead of the default.
    family.locked(LockKind::change, "apply_installed_game_batch",
                  {{"token", ArgKind::any, nullptr}, {"selected", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return apply_installed_game_batch(api, args[0], args[1], args[2]); },
                  BodyLimit{131072, 2048});
}

}  // namespace velqora
