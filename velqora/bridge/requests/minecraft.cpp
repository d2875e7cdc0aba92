// Minecraft Java: the combined review of options.txt and its companion mod's settings, their apply
// behind the game restore point, the check of what is saved, the diagnostic, the game folder (the
// running client's, a discovered one or one the user picks) and the user's launcher.
//
// The read-only three run without the action lock. The detection may select the running client's
// folder, which writes the selected-folder file and drops the offer: that branch alone takes the
// action lock, without waiting, so it never races an analysis or an apply (busy while one runs).
#include <map>
#include <mutex>
#include <set>

#include "velqora/base/config.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/requests/dialog_choice.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/discovery/game_launcher.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/minecraft_locations.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"
#include "velqora/services/game_config/sodium_options.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {

namespace {

namespace mc = services::minecraft_options;
namespace runtime = services::minecraft_runtime;
namespace locations = services::minecraft_locations;

// The restore-point key. analyze_minecraft binds its result under this name and apply_minecraft
// asks for the point under the same one, so the two calls must keep sharing the constant.
constexpr std::string_view GAME = "minecraft";
constexpr std::size_t CHOICE_TOKEN_BYTES = 18;

// Marks a companion-mod key inside the single selection list. The mod's own offer stores its keys
// without it, so split_selection strips it before the lookup.
constexpr std::string_view SODIUM_PREFIX = "sodium_";

constexpr const char* SODIUM_PENDING = "Há opções Sodium pendentes. Confira Restauração antes de preparar outra proposta.";
constexpr const char* SODIUM_ONLY =
    "As opções básicas já estão na proposta; confira as novas opções Sodium antes de autorizar.";
// Replaces the real error when the Sodium write throws after the Minecraft apply has returned. By
// then the first file may be changed, so the text must not claim that nothing was saved.
constexpr const char* INCOMPLETE =
    "Aplicação completa não confirmada. Algumas opções podem ter sido salvas; confira Restauração do Minecraft e Sodium "
    "antes de continuar.";
constexpr const char* BASIC_UNREGISTERED = "Nenhum ajuste básico registrado nesta aplicação.";
// This fragment and the Sodium ones below are appended to an existing message, hence their leading
// space.
constexpr const char* SODIUM_SAVED = " As opções Sodium também continuam salvas.";
constexpr const char* SODIUM_CHANGED = " As opções Sodium mudaram: ";
constexpr const char* SODIUM_CHANGED_END = ". Confira Restauração.";
constexpr const char* SODIUM_UNCHECKED =
    " Não foi possível conferir o arquivo Sodium; preserve os registros e confira Restauração.";
constexpr const char* INVALID_SELECTION = "Seleção Minecraft inválida.";
constexpr const char* OUTSIDE_OFFER = "Selecione apenas opções da proposta atual.";
constexpr const char* JAVA_UNCONFIRMED =
    "O arquivo selecionado está gravado, mas há um processo Java aberto e não foi possível confirmar qual pasta o "
    "Minecraft está usando. Não considere os ajustes confirmados ainda. Mantenha o jogo aberto no menu e use Detectar e "
    "selecionar a pasta ativa.";
constexpr const char* NO_RUNNING_FOLDER =
    "Não consegui confirmar o diretório da instância em execução. Abra a instância correta até o menu principal e tente "
    "novamente. Não vou presumir que a pasta selecionada é a pasta ativa.";
constexpr const char* PENDING_ELSEWHERE =
    "O Minecraft aberto usa outra pasta, mas há uma restauração pendente na instalação anterior. Restaure primeiro a "
    "instalação anterior; depois detecte novamente a instância ativa. Nenhuma pasta foi trocada.";
constexpr const char* RUNNING_SELECTED =
    "Diretório real da instância identificado e selecionado. Feche o Minecraft e clique em Analisar novamente antes de "
    "aplicar.";
constexpr const char* RUNNING_MATCHES =
    "A instância aberta corresponde à pasta selecionada. Feche o Minecraft antes de analisar e aplicar.";
constexpr const char* DIAGNOSTIC_UNCONFIRMED =
    "Há um processo Java aberto, mas o diretório carregado pelo Minecraft não foi confirmado. O conteúdo do arquivo "
    "selecionado não comprova que esta é a pasta usada na partida.";
constexpr const char* INVALID_FOLDER_CHOICE = "Escolha de pasta inválida.";
constexpr const char* RESTORE_FIRST = "Restaure as opções registradas antes de escolher outra instalação.";
constexpr const char* DEFAULT_WINDOWS_ONLY = "Pasta padrão disponível no Windows.";
constexpr const char* NO_OPTIONS_FOUND =
    "Nenhum options.txt encontrado. Abra a instalação do Minecraft uma vez, entre no menu e feche o jogo. Depois "
    "selecione a pasta no launcher.";
constexpr const char* CHOOSE_INSTALLATION = "Escolha a instalação que você usa no launcher.";
constexpr const char* NO_FOLDER_WINDOW = "Abra o aplicativo para escolher uma pasta.";
constexpr const char* FOLDER_CANCELLED = "Seleção cancelada. Nenhuma opção do jogo foi alterada.";
constexpr const char* INVALID_FOLDER = "Seleção de pasta inválida.";
constexpr const char* CHOICE_EXPIRED = "Seleção expirada. Localize as instalações novamente.";
constexpr const char* NO_LAUNCHER_WINDOW = "Abra a janela para escolher seu launcher.";
constexpr const char* LAUNCHER_FILTER = "Launcher (*.exe;*.lnk)";
constexpr const char* LAUNCHER_CANCELLED = "Seleção cancelada. Nenhum programa foi aberto.";
constexpr const char* INVALID_LAUNCHER = "Seleção inválida.";

// The options the diagnostic shows, in its order.
constexpr std::array<std::string_view, 8> DIAGNOSTIC_KEYS = {"graphicsPreset", "renderDistance", "simulationDistance",
                                                             "entityShadows",  "particles",      "renderClouds",
                                                             "enableVsync",    "mipmapLevels"};

// What the family keeps beside the adapters. The diagnostic reads the last analysis without the
// lock while an analysis may replace it, so both fields are read and written under `mutex`.
struct MinecraftPage {
    std::mutex mutex;
    // `_minecraft_last_analysis`.
    std::optional<Json> last_analysis;
    // `_minecraft_folder_choices`: id → folder, in the order offered.
    std::map<std::string, std::string> folder_choices;

    // Returns a copy, so the caller can build its reply after the mutex is released while a new
    // analysis replaces the stored one.
    std::optional<Json> last() {
        std::lock_guard lock(mutex);
        return last_analysis;
    }
};

// The current root, or nothing when its lookup refuses.
std::optional<std::string> current_root(mc::MinecraftOptions& adapter) {
    // Only UserError means "no root". Any other exception still reaches the caller instead of
    // passing for an unselected folder.
    try {
        return adapter.root_folder();
    } catch (const UserError&) {
        return std::nullopt;
    }
}

// Compares the folder_key of both sides, not the raw text. Callers mix paths from the process scan
// with the adapter's root, so a plain string comparison is not a substitute.
bool same_folder(std::string_view a, std::string_view b) { return runtime::folder_key(a) == runtime::folder_key(b); }

// Whether Java runs; a probe that fails counts as running.
bool java_probe(mc::MinecraftOptions& adapter) {
    // Counting a failed probe as running makes verify_minecraft and the diagnostic answer
    // "unconfirmed" when no active folder is known, rather than vouch for a file the game may not
    // be using.
    try {
        return adapter.running();
    } catch (const std::exception&) {
        return true;
    }
}

// A Minecraft or Sodium record waiting for restoration.
bool anything_pending(DesktopAPI& api) { return !api.minecraft().pending().empty() || !api.sodium().pending().empty(); }

// Clears the Minecraft–Sodium pairing before the first check that can refuse, so a refused
// analysis leaves no earlier pairing for apply_minecraft to use. The folder switch must come
// before adapter.analyze, or the proposal would describe the previously selected installation.
// Pending Sodium records stop the analysis outright, while pending Minecraft records only prevent
// the folder switch.
Json analyze_minecraft(DesktopAPI& api, MinecraftPage& page, const Json& preferences) {
    auto& adapter = api.minecraft();
    // 1.
    const Json hardware = api.static_inventory();
    // 2.
    api.offers().minecraft_mod_offer.reset();
    // 3.
    if (!api.sodium().pending().empty()) throw AdjustmentError(SODIUM_PENDING);
    // 4. The running client's folder first, unless a record holds the current one.
    if (const auto active = runtime::active_folder(api.platform()); active && adapter.pending().empty()) {
        // select_folder is skipped when the running client already uses the selected root, because
        // selecting rewrites the selected-folder file and drops the offer.
        if (!same_folder(*active, adapter.root_folder())) (void)adapter.select_folder(Json(*active));
    }
    // 5.
    Json ram = nullptr;
    // Stays null when the memory probe gives nothing or a total of 0, so the adapter receives
    // "unknown" and not a machine with zero bytes.
    if (const auto memory = api.platform().metrics().memory(); memory && memory->total > 0) ram = memory->total;
    Json result = adapter.analyze(ram, hardware, preferences);
    // 6.
    {
        // value() returns a temporary; binding it to a const reference keeps it alive to the end
        // of this block.
        const Json& tier = result.value("hardware", Json::object());
        // value() throws on anything but an object, hence the type test first. Anything that is
        // not an array becomes an empty one, so the stored hardware_missing is an array whatever
        // the adapter reported.
        Json missing = tier.is_object() ? tier.value("missing", Json::array()) : Json::array();
        if (!missing.is_array()) missing = Json::array();
        // Taken only for the assignment, after the slow analysis is done, so the diagnostic never
        // waits on the mutex for the whole analysis.
        std::lock_guard lock(page.mutex);
        // A snapshot for minecraft_diagnostic, taken before the Sodium rows are merged: with 3
        // Minecraft rows and 2 Sodium rows, proposed_count is 3. The folder is stored too, because
        // the diagnostic may later read a file from another folder.
        page.last_analysis = Json{{"folder", result.value("folder", Json())},
                                  {"format_version", result.value("format_version", Json())},
                                  {"goal_plan", result.value("goal_plan", Json())},
                                  {"hardware_missing", std::move(missing)},
                                  {"proposed_count", result.value("rows", Json::array()).size()}};
    }
    // 7. A lighter-textures analysis has no Sodium part.
    if (!(preferences.is_object() && jsonutil::is_exactly_true(preferences.value("reduce_vram", Json())))) {
        // 8.
        const Json sodium = services::game_goals::auxiliary(api.sodium().analyze(), result.value("goal_plan", Json()));
        // 9.
        const bool minecraft_rows = !result.value("rows", Json::array()).empty();
        const Json sodium_rows = sodium.value("rows", Json::array());
        // The whole Sodium answer stays under "mods", while its checked entries and rows are also
        // added to the common lists, so the page can show one proposal.
        result["mods"] = sodium;
        // push_back turns a null value into an array, so this also works when the adapter's result
        // has no "checked" entry.
        for (const Json& row : sodium.value("checked", Json::array())) result["checked"].push_back(row);
        for (const Json& row : sodium_rows) result["rows"].push_back(row);
        // Uses the flag computed before the merge; counting result["rows"] here would already
        // include the Sodium ones. With 0 Minecraft rows and 2 Sodium rows the adapter's message
        // is replaced, since there is something to authorize after all.
        if (!sodium_rows.empty() && !minecraft_rows) result["message"] = SODIUM_ONLY;
        // 10.
        if (sodium.contains("id") && sodium["id"].is_string()) {
            // Ties the two offers together by id. When Sodium proposed no row, "changes" is false
            // and sodium_part then reports no Sodium part, so apply_minecraft leaves that file
            // alone.
            api.offers().minecraft_mod_offer =
                Json{{"id", result.at("id")}, {"mod_id", sodium["id"]}, {"changes", !sodium_rows.empty()}};
        }
        // 11.
        if (!sodium.value("mods", Json::array()).empty()) {
            // Must follow the SODIUM_ONLY replacement above, which would otherwise erase the mod's
            // own message.
            result["message"] = result.value("message", std::string()) + " " + sodium.value("message", std::string());
        }
    }
    // 12.
    return api.bind_recent_game_point(std::string(GAME), result);
}

// The selection split into the Minecraft keys and the companion mod's (without their prefix);
// nothing for both when no selection was given.
struct Selection {
    // Null and an empty array mean different things. Null in both fields means no selection was
    // made, so the whole offer is meant; an empty array means a selection was made with nothing
    // for that side. Selecting only "renderDistance" gives minecraft ["renderDistance"] and sodium
    // [].
    Json minecraft = nullptr;
    Json sodium = nullptr;
};

// The Sodium offer id bound to this Minecraft offer by the same analysis, when Sodium proposed a
// change.
std::optional<std::string> sodium_part(DesktopAPI& api, const Json& offer_id) {
    const auto& bound = api.offers().minecraft_mod_offer;
    // All three must hold: a pairing exists, it belongs to this exact Minecraft offer, and Sodium
    // had rows. An offer id from an earlier analysis therefore never brings in the current Sodium
    // offer.
    if (!bound || bound->value("id", Json()) != offer_id || bound->value("changes", Json()) != true) return std::nullopt;
    const Json mod = bound->value("mod_id", Json());
    return mod.is_string() ? std::optional<std::string>(mod.get<std::string>()) : std::nullopt;
}

// Runs before either file is written, so a refusal here costs nothing. The list is accepted or
// refused as a whole: one bad entry rejects it, and no entry is silently dropped.
Selection split_selection(DesktopAPI& api, const Json& selected, const std::optional<std::string>& sodium_id) {
    Selection out;
    if (selected.is_null()) return out;
    if (!selected.is_array()) throw RefusalError(INVALID_SELECTION);
    std::set<std::string> seen;
    for (const Json& entry : selected) {
        // insert().second is false for a repeated key, so ["renderDistance", "renderDistance"] is
        // refused as well as an entry that is not a string. The loop below relies on this when it
        // takes string references.
        if (!entry.is_string() || !seen.insert(entry.get<std::string>()).second) throw RefusalError(INVALID_SELECTION);
    }
    const auto& offer = api.minecraft().offer;
    const auto& sodium = api.sodium().offer;
    out.minecraft = Json::array();
    out.sodium = Json::array();
    for (const Json& entry : selected) {
        const std::string& key = entry.get_ref<const std::string&>();
        const bool prefixed = key.starts_with(SODIUM_PREFIX);
        // The Minecraft offer is looked up first with the full key, so a key it contains goes to
        // Minecraft even if it starts with the Sodium prefix. The second branch also requires the
        // current Sodium offer to still be the one paired with this Minecraft offer.
        if (offer && offer->changes.contains(key)) {
            out.minecraft.push_back(key);
        } else if (sodium_id && prefixed && sodium && sodium->id == *sodium_id &&
                   sodium->changes.contains(key.substr(SODIUM_PREFIX.size()))) {
            // The prefix has 7 characters, so "sodium_x" is passed on as "x", the form the Sodium
            // offer uses.
            out.sodium.push_back(key.substr(SODIUM_PREFIX.size()));
        } else {
            // Also reached by a well-formed Sodium key when no Sodium offer is paired with this
            // one.
            throw RefusalError(OUTSIDE_OFFER);
        }
    }
    return out;
}

// Checks everything first, then writes Minecraft, then Sodium. Sodium is written only if it is
// paired with this offer and either no selection was given (null: all of its changes) or at least
// one of its keys was chosen; an empty list skips it. The preflights run only when both files are
// to be written, because a Sodium refusal after the Minecraft write would leave half a change.
Json apply_minecraft(DesktopAPI& api, const Json& offer_id, const Json& consent, const Json& selected) {
    auto& adapter = api.minecraft();
    // 1.
    api.require_game_point(std::string(GAME), offer_id.is_string() ? offer_id.get<std::string>() : std::string());
    // 2.
    const auto sodium_id = sodium_part(api, offer_id);
    // 3.
    const Selection chosen = split_selection(api, selected, sodium_id);
    // 4.
    const bool write_sodium = sodium_id && (chosen.sodium.is_null() || !chosen.sodium.empty());
    // 5. Neither file is touched unless both can be.
    if (write_sodium) {
        (void)adapter.preflight(offer_id, consent);
        (void)api.sodium().preflight(Json(*sodium_id), consent);
    }
    // 6.
    Json rows = adapter.apply(offer_id, consent, {}, chosen.minecraft);
    // 7. The Minecraft part stays applied and pending.
    if (write_sodium) {
        // The preflight passed, but the write itself can still fail. The cause goes to the log,
        // and the user is pointed to restoration.
        try {
            // Appends the Sodium rows after the Minecraft ones, so the caller gets one list for
            // both files. Moving them is fine, as they belong to a temporary result.
            for (Json& row : api.sodium().apply(Json(*sodium_id), consent, {}, chosen.sodium)) rows.push_back(std::move(row));
        } catch (const std::exception& e) {
            logging::get("velqora.web")->warn("Opções Sodium não aplicadas depois das do Minecraft: {}", e.what());
            throw AdjustmentError(INCOMPLETE);
        }
    }
    // 8.
    api.offers().minecraft_mod_offer.reset();
    // Reached only when each requested write returned. The pairing is gone by now, so repeating
    // the same offer id finds no Sodium part.
    return rows;
}

// Combines three answers into one state: what the adapter finds in the saved file, whether the
// running client really uses that folder, and what the Sodium file holds. Later steps may override
// the state set by earlier ones, so their order matters.
Json verify_minecraft(DesktopAPI& api) {
    auto& adapter = api.minecraft();
    // 1.
    const auto active = runtime::active_folder(api.platform());
    Json result = adapter.verify_saved(active);
    if (active) {
        // 2.
        const auto root = current_root(adapter);
        result["active_folder"] = *active;
        // False when the root lookup refuses, even though a running folder was found.
        result["active_confirmed"] = root && same_folder(*active, *root);
    } else if (java_probe(adapter)) {
        // 3.
        result["state"] = "unconfirmed";
        // Overrides even a "saved" answer: with Java open in an unknown folder, a correct file
        // does not prove the game loaded it. java_running is set here only when no active folder
        // was found.
        result["java_running"] = true;
        result["active_confirmed"] = false;
        result["message"] = JAVA_UNCONFIRMED;
    } else {
        result["java_running"] = false;
    }
    // 4.
    auto& sodium = api.sodium();
    // Skipped when the client runs from another folder, so the adapter's "different_folder" state
    // and its message stand unchanged. An "unconfirmed" state from the Java branch does go through
    // this check.
    if (!sodium.pending().empty() && result.value("state", "") != "different_folder") {
        std::string message = result.value("message", std::string());
        try {
            // A missing "state" or "changed" field makes at() throw, which lands in the catch
            // below and counts as unconfirmed, not as saved.
            const Json saved = sodium.verify_saved();
            const std::string state = saved.at("state").get<std::string>();
            result["sodium_state"] = state;
            // Covers an apply that touched only Sodium: "unregistered" for the basic options plus
            // "saved" for the mod gives "saved" overall, with a message saying no basic option was
            // recorded. An "unconfirmed" state is not raised this way.
            if (result.value("state", "") == "unregistered" && state == "saved") {
                result["state"] = "saved";
                message = BASIC_UNREGISTERED;
            }
            if (state == "saved") {
                message += SODIUM_SAVED;
            } else {
                message += SODIUM_CHANGED;
                const Json& changed = saved.at("changed");
                // Joins the names with commas: two entries "a" and "b" read "a, b".
                for (std::size_t i = 0; i < changed.size(); ++i) {
                    if (i > 0) message += ", ";
                    message += changed[i].get<std::string>();
                }
                message += SODIUM_CHANGED_END;
                // A changed Sodium file decides the overall state whatever the basic options said,
                // including "saved" and "unconfirmed".
                result["state"] = "changed";
            }
        } catch (const std::exception&) {
            result["state"] = "unconfirmed";
            result["sodium_state"] = "unconfirmed";
            message += SODIUM_UNCHECKED;
        }
        result["message"] = message;
    }
    return result;
}

// Steps 2 to 6 of the detection for the running folder `active`; `select` says whether the
// selecting branch may run (under the action lock) or must be asked for.
struct Detection {
    // Remains null while needs_selection is true; the caller must then discard it and run the
    // selecting pass.
    Json result;
    bool needs_selection = false;
};

// Called once without the lock and, if a switch is needed, again under it. Everything is looked up
// anew on each call, because an apply may have left a pending record or the selection may have
// moved in between.
Detection detect_with(DesktopAPI& api, const std::string& active, bool select) {
    auto& adapter = api.minecraft();
    // 2.
    const auto selected = current_root(adapter);
    // Taken before any switch, so the reply names the folder selected until now. With A selected
    // and B running, "folder" is B, "selected_folder" is A and "matches_selected" is false, even
    // after B was selected.
    const std::optional<std::string> selected_folder =
        selected ? std::optional<std::string>(runtime::resolved(*selected)) : std::nullopt;
    // A root that could not be read counts as no match, which leads to selecting the running
    // folder.
    const bool matches = selected_folder && same_folder(*selected_folder, active);
    // 3. While a record waits, the folder is never switched.
    const bool pending = anything_pending(api);
    // Pending records are tied to the installation they came from, so moving away is refused until
    // they are restored. If the folders already match, nothing moves and detection goes on.
    if (pending && !matches) throw AdjustmentError(PENDING_ELSEWHERE);
    Detection out;
    std::string message = RUNNING_MATCHES;
    if (!matches) {
        // 4.
        if (!select) {
            out.needs_selection = true;
            return out;
        }
        (void)adapter.select_folder(Json(active));
        message = RUNNING_SELECTED;
    }
    // 6.
    out.result = Json{{"folder", active},
                      {"selected_folder", selected_folder ? Json(*selected_folder) : Json(nullptr)},
                      {"matches_selected", matches},
                      {"selected_automatically", !pending},
                      {"message", message}};
    return out;
}

Json detect_active_minecraft_folder(DesktopAPI& api) {
    // Declared outside the lambda so the locked pass reuses the folder found here without a second
    // process scan.
    std::optional<std::string> active;
    Detection detection;
    // Without the lock: the process scan and the look at what is selected.
    Json reply = api.response(
        [&] {
            // 1.
            active = runtime::active_folder(api.platform());
            if (!active) throw AdjustmentError(NO_RUNNING_FOLDER);
            detection = detect_with(api, *active, false);
            return detection.result;
        },
        "detect_active_minecraft_folder");
    // If the lambda threw before assigning, needs_selection is still false, so the refusal is
    // returned and the lock is never requested.
    if (!detection.needs_selection) return reply;
    // The selection changes the selected folder and drops the offer: never beside a change that
    // holds the lock. What was seen without it is looked at again under it.
    return api.action("_select_active_minecraft_folder", [&] { return detect_with(api, *active, true).result; });
}

// Reads the running client's options.txt when its folder is known, otherwise the selected one, and
// reports that path along with the values. It changes nothing.
Json minecraft_diagnostic(DesktopAPI& api, MinecraftPage& page) {
    auto& adapter = api.minecraft();
    // 1.
    const auto active = runtime::active_folder(api.platform());
    const std::string file = active ? platform::path::join(*active, runtime::OPTIONS_FILE) : adapter.options_file();
    auto& fs = api.platform().fs();
    // The path is checked before the file is opened, and the read is capped at MAX_OPTIONS_BYTES.
    storage::validate_chain(fs, file);
    const Json values = mc::parse(fs.read_file(file, runtime::MAX_OPTIONS_BYTES)).values;
    // 2.
    Json verification = adapter.verify_saved(active);
    const bool running = java_probe(adapter);
    // 3.
    if (!active && running) {
        // Replaces the adapter's verdict for the same reason as in verify_minecraft, but with a
        // text that speaks of the file's content.
        verification["state"] = "unconfirmed";
        verification["java_running"] = true;
        verification["active_confirmed"] = false;
        verification["message"] = DIAGNOSTIC_UNCONFIRMED;
    }
    // 4.
    Json current = Json::array();
    for (const auto key : DIAGNOSTIC_KEYS) {
        const std::string name(key);
        // Options absent from this file are left out, so the list can be shorter than
        // DIAGNOSTIC_KEYS.
        if (!values.contains(name)) continue;
        current.push_back(Json{{"title", mc::MinecraftOptions::key_title(name)},
                               {"value", mc::label(name, values.at(name).get<std::string>())}});
    }
    // Null until an analysis has run since this page state was created.
    const auto last = page.last();
    return Json{{"app_version", std::string(config::APP_VERSION)},
                {"options_file", file},
                {"format_version", values.value("version", Json())},
                {"running", running},
                {"active_folder", active ? Json(*active) : Json(nullptr)},
                {"analysis", last ? *last : Json(nullptr)},
                {"verification", std::move(verification)},
                {"current", std::move(current)}};
}

// select_folder of a chosen folder; the choices go once it was selected.
Json select_and_forget(DesktopAPI& api, MinecraftPage& page, const std::string& folder) {
    // Runs before the mutex is taken; if it throws, the lines below are skipped and the offered
    // ids remain usable.
    Json result = api.minecraft().select_folder(Json(folder));
    std::lock_guard lock(page.mutex);
    page.folder_choices.clear();
    return result;
}

// Two ways to choose: search the known locations, or open the folder picker. The search either
// selects at once or returns a list of choices, in which case nothing is switched until
// select_minecraft_candidate is called with one of the ids.
Json select_minecraft_folder(DesktopAPI& api, MinecraftPage& page, const Json& use_default) {
    // 1.
    if (!use_default.is_boolean()) throw RefusalError(INVALID_FOLDER_CHOICE);
    // 2.
    if (anything_pending(api)) throw AdjustmentError(RESTORE_FIRST);
    std::string folder;
    if (use_default.get<bool>()) {
        // 3.
        if (!locations::roaming_folder(api.platform())) throw AdjustmentError(DEFAULT_WINDOWS_ONLY);
        auto found = locations::candidates(api.platform(), runtime::active_folder(api.platform()));
        std::vector<locations::Candidate> active;
        for (const auto& c : found) {
            if (c.active) active.push_back(c);
        }
        // Exactly one active candidate settles the question: of three found with one active, that
        // one is selected without asking. With none or several active, the full list is kept.
        if (active.size() == 1) found = active;
        if (found.empty()) throw AdjustmentError(NO_OPTIONS_FOUND);
        if (found.size() > 1) {
            Json choices = Json::array();
            std::map<std::string, std::string> ids;
            for (const auto& c : found) {
                // Redrawn on a collision, since a repeated id would overwrite the folder of an
                // earlier choice in the map.
                std::string id = api.platform().random().token(CHOICE_TOKEN_BYTES);
                while (ids.contains(id)) id = api.platform().random().token(CHOICE_TOKEN_BYTES);
                ids[id] = c.folder;
                // The path is sent for display only. The page returns the id, and the folder is
                // then taken from the stored map.
                choices.push_back(Json{{"id", id}, {"folder", c.folder}, {"name", c.name}});
            }
            {
                std::lock_guard lock(page.mutex);
                // Replaces the whole map, so ids from an earlier list stop working.
                page.folder_choices = std::move(ids);
            }
            return Json{{"selected", false}, {"choices", std::move(choices)}, {"message", CHOOSE_INSTALLATION}};
        }
        folder = found.front().folder;
    } else {
        // 4.
        platform::OpenFileRequest request;
        request.folder = true;
        const auto chosen = one_chosen_path(api, request, NO_FOLDER_WINDOW, INVALID_FOLDER);
        // Cancelling is a normal reply, not an error, and leaves choices offered earlier in place.
        if (!chosen) return Json{{"selected", false}, {"message", FOLDER_CANCELLED}};
        folder = *chosen;
    }
    // 5.
    return select_and_forget(api, page, folder);
}

// Checks for pending records again, because an apply may have run between offering the list and
// this answer.
Json select_minecraft_candidate(DesktopAPI& api, MinecraftPage& page, const Json& candidate_id) {
    // 1.
    if (anything_pending(api)) throw AdjustmentError(RESTORE_FIRST);
    // 2.
    std::optional<std::string> folder;
    // An id that is not a string falls through to the same "expired" refusal as an unknown one.
    if (candidate_id.is_string()) {
        std::lock_guard lock(page.mutex);
        const auto it = page.folder_choices.find(candidate_id.get<std::string>());
        // The folder is copied out and the lock ends with this block. select_and_forget locks the
        // same std::mutex, which is not recursive, so it must not be called while this lock is
        // held.
        if (it != page.folder_choices.end()) folder = it->second;
    }
    if (!folder) throw RefusalError(CHOICE_EXPIRED);
    // 3. A refused selection keeps the choices.
    return select_and_forget(api, page, *folder);
}

Json select_minecraft_launcher(DesktopAPI& api) {
    platform::OpenFileRequest request;
    request.filter_label = LAUNCHER_FILTER;
    request.patterns = {"*.exe", "*.lnk"};
    const auto chosen = one_chosen_path(api, request, NO_LAUNCHER_WINDOW, INVALID_LAUNCHER);
    if (!chosen) return Json{{"message", LAUNCHER_CANCELLED}};
    // Only records the choice; starting the program is the separate open_minecraft_launcher
    // request.
    return api.minecraft_launcher().select(Json(*chosen));
}

}  // namespace

// The handlers capture api and page by reference, so both must outlive the registrations.
// Arguments reach each handler by position, in the order declared here, and with ArgKind::any the
// functions above check the types themselves.
void register_minecraft_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    auto& page = family.keep<MinecraftPage>();
    family.locked(LockKind::change, "analyze_minecraft", {{"preferences", ArgKind::any, nullptr}},
                  [&api, &page](const Json& args) { return analyze_minecraft(api, page, args[0]); });
    // Consent defaults to false and the offer id to null, so a call without arguments carries no
    // authorization.
    family.locked(LockKind::change, "apply_minecraft",
                  {{"offer_id", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}, {"selected", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return apply_minecraft(api, args[0], args[1], args[2]); });
    family.enveloped("verify_minecraft", {}, [&api](const Json&) { return verify_minecraft(api); });
    // Registered as plain because the function builds its own envelope through response or action.
    // An outer envelope would wrap the reply twice.
    family.plain("detect_active_minecraft_folder", {}, [&api](const Json&) { return detect_active_minecraft_folder(api); });
    family.enveloped("minecraft_diagnostic", {}, [&api, &page](const Json&) { return minecraft_diagnostic(api, page); });
    family.locked(LockKind::change, "select_minecraft_folder", {{"use_default", ArgKind::any, false}},
                  [&api, &page](const Json& args) { return select_minecraft_folder(api, page, args[0]); });
    family.locked(LockKind::change, "select_minecraft_candidate", {{"candidate_id", ArgKind::any, nullptr}},
                  [&api, &page](const Json& args) { return select_minecraft_candidate(api, page, args[0]); });
    family.locked(LockKind::change, "select_minecraft_launcher", {},
                  [&api](const Json&) { return select_minecraft_launcher(api); });
    family.locked(LockKind::change, "open_minecraft_launcher", {},
                  [&api](const Json&) { return api.minecraft_launcher().open(); });
}

}  // namespace velqora
