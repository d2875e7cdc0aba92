// Analysis of the PC, a game or a work program, the plan, the reviews and the restore-point gate.
//
// `analyze` opens one review: the power-plan offer, the Windows rows with their recommendations
// and preselection, the optional session and service rows, the hardware tier and a review token.
// It changes nothing in Windows. The one file it writes is the record of the helper processes
// it starts (writer_tracking), while they run; what it keeps lives in the bridge's review state
// (DesktopAPI::Offers) and dies with the process. Inside its scope each helper runs once (winutil
// keeps the answer); the load sampling and the Windows rows run beside the reads before them. A complementary read that fails stands
// in its conservative value and is logged on velqora.web; the power state's own refusal becomes
// the plan's sentence.
//
// `review_gaming_options` adds to the open review (same token, renewed time) the four gaming
// registry experiments, checked against a fresh DirectX diagnostic report, and the Recall row;
// its `recall_delete` opens the separate Recall consent, which any new analysis closes again.
//
// `preview_cpu_power` proposes the processor-power settings of the active plan for the review's
// purpose; its offer (token and chosen keys) comes back as `cpu_options` of the batch apply.
// `profile_review_status` says whether a guided profile's core Windows rows are all in place.
#include <algorithm>
#include <any>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/requests/beside.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/analysis/automatic_selection.hpp"
#include "velqora/services/analysis/control_catalog.hpp"
#include "velqora/services/tuning/windows_choices.hpp"
#include "velqora/services/analysis/diagnostic_selection.hpp"
#include "velqora/services/analysis/pc_analysis.hpp"
#include "velqora/services/cleanup/maintenance_worker.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/diagnostics/storage_inventory.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_session/live_safety.hpp"
#include "velqora/services/programs/work_programs.hpp"
#include "velqora/services/recovery/session_backend.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/game_profiles.hpp"
#include "velqora/services/tuning/gaming_registry.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/services/tuning/machine_policies.hpp"
#include "velqora/services/tuning/task_tuning.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"

namespace velqora {

namespace {

namespace pca = services::pc_analysis;
namespace profiles = services::game_profiles;
namespace diag = services::diagnosis;

// Review and offer tokens: 24 random bytes, URL-safe.
constexpr std::size_t TOKEN_BYTES = 24;
// A load sampling is reused this long.
constexpr double LOAD_REUSE_S = 30.0;

constexpr const char* INVENTORY_FAILED = "Inventário de hardware indisponível; revisão conservadora preservada.";
constexpr const char* STORAGE_FAILED = "Inventário de armazenamento indisponível; análise principal preservada.";
constexpr const char* CONTEXT_FAILED =
    "Contexto complementar de compatibilidade indisponível; escolhas conservadoras aplicadas.";
constexpr const char* CAPTURE_FAILED =
    "Estado de captura não confirmado; ajustes sensíveis a lives permanecem conservadores.";
constexpr const char* LOAD_FAILED = "Amostras de carga indisponíveis; análise sem evidência de carga.";
constexpr const char* SESSION_FAILED = "Ajustes opcionais de sessão indisponíveis; análise do Windows preservada.";
constexpr const char* EXTRA_FAILED = "Recomendações adicionais indisponíveis; escolhas principais preservadas.";
constexpr const char* PARTIAL_INVENTORY_FAILED = "Inventário de hardware indisponível no modo de revisão parcial.";
constexpr const char* PARTIAL_POWER_FAILED = "Planos de energia não puderam ser conferidos no modo parcial.";
constexpr const char* PARTIAL_WINDOWS_FAILED = "Ajustes do Windows não puderam ser conferidos no modo parcial.";

constexpr const char* PARTIAL_REASON =
    "Análise parcial: uma leitura complementar falhou. As opções confirmadas continuam disponíveis; os itens não "
    "confirmados foram preservados.";
constexpr const char* PARTIAL_WARNING =
    "Análise parcial: uma leitura complementar falhou. Confira os itens identificados e tente analisar novamente "
    "antes de aplicar alterações.";

constexpr const char* REVIEW_FIRST = "Faça uma análise atual antes de revisar os testes.";
constexpr const char* MANUAL_REVIEW_ONLY = "Revise os testes na preparação manual de jogos ou do PC.";
constexpr const char* RECALL_MESSAGE =
    "Recall impede novas capturas e apaga o histórico anterior. Exclusão não reversível.";
constexpr const char* RECALL_ROW = "recall_snapshots";
// A review counts this long for the gaming-experiments review.
constexpr double REVIEW_SECONDS = 300.0;

constexpr const char* CPU_PURPOSE_INVALID = "Objetivo de energia inválido.";
constexpr const char* PROFILE_INVALID = "Perfil inválido.";
// The guided profiles whose completeness the page asks for.
constexpr FixedSet<5> REVIEWED_PROFILES = {{"competitive", "balanced", "story", "esports", "gaming"}};

constexpr const char* UNKNOWN_GAME = "Jogo não reconhecido.";
constexpr const char* WRONG_GAME_PROFILE = "Perfil do jogo inválido.";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

// A complementary read that failed, logged where it was handled: its sentence, the steps the
// failure passed through, and the failure.
void log_fallback(std::string_view message) {
    const std::string steps = call_steps::describe(call_steps::trail());
    log()->error("{}\nEtapas: {}\n{}", message, steps, logging::describe_exception(std::current_exception()));
}

std::optional<std::string> text_or_none(const Json& value) {
    return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The helpers that read the machine's devices, whose answers one analysis hands to the next.
bool device_answer(const std::string& key, const std::any& value) {
    return services::winutil::succeeded_script_answer(
        key, value,
        {services::machine_experiments::DISPLAY_CONTROLLERS_SCRIPT, services::machine_experiments::NETWORK_ADAPTER_SCRIPT,
         services::machine_experiments::ACTIVE_INTERFACES_SCRIPT, services::session_backend::SYSTEM_DISK_SCRIPT});
}

// What the family keeps between its requests.
struct AnalysisState {
    explicit AnalysisState(platform::Clock& clock) : devices(clock, device_answer) {}
    // `_profile_load_cache`: when the last load sampling that succeeded ended, and its evidence.
    std::optional<std::pair<double, Json>> load_cache;
    // The device helpers' answers, for 30 s and never past a completed change.
    services::compatibility::CarriedAnswers devices;
};

class Analysis {
public:
    Analysis(DesktopAPI& api, AnalysisState& state) : api_(api), state_(state), offers_(api.offers()) {}

    Json analyze(const Json& profile_id, const Json& game_id, const Json& work_program);
    Json analyze_batch_fallback();
    Json preview_plan(const Json& guid);
    Json review_gaming_options(const Json& symptoms, const Json& recall_delete);
    Json preview_cpu_power(const Json& purpose);

private:
    // The Recall row of the gaming-experiments review, from the machine policy `recall_snapshots`.
    Json recall_row(const std::vector<std::string>& pending);
    double now() { return api_.platform().clock().monotonic(); }
    std::string token() { return api_.platform().random().token(TOKEN_BYTES); }

    // `_offer`: keeps a copy of the preview as the one power-plan offer under a new token and
    // answers the preview with that `id` first.
    Json offer(const Json& preview);
    // The restore-point binding of a new review (`_bind_recent_pc_point`).
    Json bind_point() { return api_.bind_recent_pc_point(); }

    // The static inventory, or an empty one when it cannot be collected (logged as `failed`);
    // `kept` says whether it is the bridge's own, which later steps may complete.
    Json inventory(const char* failed, bool& kept);
    void complete_storage(Json& inventory, bool kept);
    Json context(const Json& inventory, const Json& power_state);
    void mark_capture(Json& context, bool streaming);
    Json load_evidence();
    // A read on a thread of its own (nothing without `read`) within this analysis's scope: a
    // helper's answer read on one thread serves the others.
    static Beside in_scope(const char* thread_name, std::function<Json()> read) {
        if (!read) return Beside(thread_name, nullptr);
        return Beside(thread_name, [read = std::move(read), shared = services::compatibility::SharedScope()] {
            const services::compatibility::JoinedScope joined(shared);
            return read();
        });
    }
    Json session_rows();
    Json focus_rows(const Json& windows, const Json& rows, const Json& profile, const Json& context, const Json& load);

    DesktopAPI& api_;
    AnalysisState& state_;
    DesktopAPI::Offers& offers_;
};

Json Analysis::offer(const Json& preview) {
    const std::string id = token();
    offers_.preview = preview;
    offers_.preview_id = id;
    offers_.preview_at = now();
    Json out = Json::object();
    out["id"] = id;
    for (const auto& [key, value] : preview.items()) out[key] = value;
    return out;
}

Json Analysis::inventory(const char* failed, bool& kept) {
    try {
        const call_steps::Step step;
        Json out = api_.static_inventory();
        kept = true;
        return out;
    } catch (...) {
        log_fallback(failed);
        kept = false;
        return diag::to_json(diag::StaticInfo{});
    }
}

void Analysis::complete_storage(Json& inventory, bool kept) {
    if (pca::has_storage_report(inventory)) return;
    Json report;
    try {
        const call_steps::Step step;
        report = services::storage_inventory::collect(api_.platform(), api_.tracking());
    } catch (...) {
        log_fallback(STORAGE_FAILED);
        report = pca::unavailable_storage();
    }
    inventory["storage_inventory"] = report;
    if (kept) {
        api_.update_static_inventory([&](Json& cached) {
            if (!pca::has_storage_report(cached)) cached["storage_inventory"] = report;
        });
    }
}

Json Analysis::context(const Json& inventory, const Json& power_state) {
    try {
        const call_steps::Step step;
        return services::compatibility::snapshot(api_.platform(), pca::inventory_facts(inventory),
                                                 pca::power_facts(power_state));
    } catch (...) {
        log_fallback(CONTEXT_FAILED);
        return pca::conservative_context(inventory);
    }
}

void Analysis::mark_capture(Json& context, bool streaming) {
    // A capture state that cannot be read counts as a running capture that is not confirmed.
    bool running = true;
    bool confirmed = false;
    try {
        const call_steps::Step step;
        const auto capture =
            services::live_safety::capture_state(services::live_safety::system_processes(api_.platform().metrics()));
        running = !capture.running.empty();
        confirmed = capture.confirmed;
    } catch (...) {
        log_fallback(CAPTURE_FAILED);
    }
    context["live_active"] = running || streaming;
    context["capture_confirmed"] = confirmed;
}

Json Analysis::load_evidence() {
    if (state_.load_cache && now() - state_.load_cache->first < LOAD_REUSE_S) return state_.load_cache->second;
    const auto& sample = api_.analysis_sources().load;
    if (!sample) return nullptr;
    try {
        const call_steps::Step step;
        // Sampled on the maintenance worker, power-throttled; the action lock stays held meanwhile.
        Json evidence = services::maintenance_worker::run(api_.platform().system_info(), [&] {
            return sample([api = &api_] { return !api->accepting(); });
        });
        state_.load_cache = std::make_pair(now(), evidence);
        return evidence;
    } catch (const AdjustmentError&) {
        log_fallback(LOAD_FAILED);
    } catch (const platform::FsError&) {
        log_fallback(LOAD_FAILED);
    } catch (const std::system_error&) {
        log_fallback(LOAD_FAILED);
    }
    return nullptr;
}

Json Analysis::session_rows() {
    try {
        const call_steps::Step step;
        const auto& source = api_.analysis_sources().session_rows;
        if (!source) throw InternalError("the profile session's rows have no source in this build");
        Json rows = source();
        if (!rows.is_array()) throw InternalError("the profile session answered rows that are not a list");
        return rows;
    } catch (...) {
        log_fallback(SESSION_FAILED);
        return Json::array({pca::session_placeholder()});
    }
}

Json Analysis::focus_rows(const Json& windows, const Json& rows, const Json& profile, const Json& context,
                          const Json& load) {
    try {
        const call_steps::Step step;
        return profiles::recommend_profile(pca::missing_focus_rows(windows, rows), profile, context, load);
    } catch (...) {
        log_fallback(EXTRA_FAILED);
        return Json::array();
    }
}

Json Analysis::analyze(const Json& profile_id, const Json& game_id, const Json& work_program) {
    const services::compatibility::AnalysisScope scope(api_.platform(), state_.devices, api_.completed_changes());
    const bool with_game = !game_id.is_null();
    const bool with_work = !work_program.is_null();

    // 1. Any analysis drops the installed-games batch review, even one refused below.
    offers_.installed_game_batch.reset();
    // 2. The work program's catalogue entry (which refuses every id while none is offered).
    Json work_entry = nullptr;
    if (with_work) {
        work_entry = services::work_programs::available_program(work_program);
        // The profile check, the installation scan and the work branch come with the first program.
        throw InternalError("work-program analysis is not built");
    }
    // 3. The gaming-experiments review and its Recall consent end with any new analysis, even one
    //    refused below.
    services::gaming_registry::clear_review();
    // 4.
    offers_.work_program = text_or_none(work_program);
    offers_.work_extras.reset();
    // 5. The game's own checks.
    std::string game;
    if (with_game) {
        if (!game_id.is_string() || !services::game_marks::GAMES.contains(game_id.get<std::string>())) {
            throw AdjustmentError(UNKNOWN_GAME);
        }
        game = game_id.get<std::string>();
        if (services::unreal_game_catalog::REMOVED_GAMES.contains(game)) {
            throw AdjustmentError(std::string(services::unreal_game_catalog::WITHDRAWN_GAME));
        }
        if (!profile_id.is_string() || profile_id.get<std::string>() != services::game_marks::GAME_PROFILES.at(game)) {
            throw AdjustmentError(WRONG_GAME_PROFILE);
        }
        if (const auto& confirm = api_.analysis_sources().game_installation) {
            confirm(game);
        } else {
            api_.require_game_installation(game);
        }
    }
    // 6.
    Json profile = profiles::profile_for(profile_id);
    const bool with_profile = !profile.is_null();
    const std::string profile_name = with_profile ? profile["id"].get<std::string>() : std::string();
    offers_.optimization_game = with_game ? std::optional<std::string>(game) : std::nullopt;
    // 7.
    if (with_game) profile["title"] = std::string(services::game_marks::GAMES.at(game)) + " · preparar Windows";
    // 8. Past its checks, the analysis replaces the earlier review and offer.
    offers_.preview.reset();
    offers_.preview_id.reset();
    offers_.point_verified_at.reset();
    offers_.review_security.reset();
    offers_.settings_id.reset();

    // 14 and 15, early: the load sampling (a second of pauses between its samples) and the
    //     Windows rows run beside steps 9 to 13, inside this analysis's scope, and are taken where
    //     the order puts them. With the reads of this thread, at most three helpers run at once.
    Beside load_sampling = in_scope("velqora-analysis-load",
                                    with_profile ? std::function<Json()>([this] { return load_evidence(); }) : nullptr);
    Beside windows_rows = in_scope("velqora-analysis-rows", [this] { return api_.adjustments().analyze(); });

    // 9. The power plan.
    Json power_state;
    std::optional<std::string> power_error;
    try {
        const call_steps::Step step;
        power_state = api_.power().inspect();
    } catch (const AdjustmentError& e) {
        power_error = e.what();
        power_state = pca::unreadable_power_state();
    }
    Json preview = nullptr;
    std::string reason;
    if (power_error) {
        reason = *power_error;
    } else {
        const pca::PowerChoice choice = pca::power_choice(power_state);
        reason = choice.reason;
        if (choice.offer_balanced) preview = offer(api_.power().preview(Json(diag::GUID_BALANCED)));
    }

    // 10, 11. The inventory and its storage report.
    bool kept = false;
    Json inventory = this->inventory(INVENTORY_FAILED, kept);
    complete_storage(inventory, kept);
    // 12, 13. The context.
    Json context = this->context(inventory, power_state);
    mark_capture(context, /*streaming=*/false);
    // 14. The load, with a profile only.
    const Json load = load_sampling.take();

    // 15, 16. The Windows rows and the profile's passes.
    const Json windows = windows_rows.take();
    Json rows = profiles::profile_rows(windows, profile, context, load);
    Json profile_analysis = profiles::profile_context(profile, context, load);
    // 17. The hardware tier.
    Json hardware = with_profile ? profile_analysis["hardware"] : pca::context_hardware(context);
    hardware["storage"] = services::storage_inventory::profile_summary(inventory["storage_inventory"]);
    // The profile analysis keeps the profile's own tier record; only a game's or a work
    // program's task plan puts the storage-bearing one there (below).
    // 18.
    pca::mark_windows_rows(rows, context);
    // 19. The work branch comes with the work programs (refused at step 2 until then).
    // 20. A game's rows through its task tuning, and its task plan, which hands the profile
    //     analysis its summary, the hardware record and what stays preserved.
    Json task_plan = nullptr;
    if (with_game || with_work) {
        const auto program_name = text_or_none(work_program);
        const Json program = program_name ? Json(*program_name) : Json();
        const Json game_json = with_game ? Json(game) : Json();
        rows = services::task_tuning::windows(rows, hardware, context, load, program, game_json);
        task_plan = services::task_tuning::plan(hardware, context, load, rows,
                                                offers_.work_extras ? *offers_.work_extras : Json(), program, game_json);
        Json details = task_plan["preserved"];
        details.push_back(task_plan["note"]);
        profile_analysis["summary"] = task_plan["summary"];
        profile_analysis["hardware"] = hardware;
        profile_analysis["details"] = std::move(details);
    }
    // 21. The optional rows of a general or game analysis.
    if (profile_name != "work") {
        const Json session = session_rows();
        const Json extra = focus_rows(windows, rows, profile, context, load);
        pca::append_optional_rows(rows, extra, session, profile);
    }
    // 22. The diagnostic preselection of a guided profile.
    if (with_profile && profile_name != "work") {
        rows = services::diagnostic_selection::select(rows, hardware, context, load, profile["id"]);
    }
    // 23. The review.
    const std::string settings_id = token();
    offers_.settings_offer = rows;
    offers_.analysis_profile_id = with_profile ? std::optional<std::string>(profile_name) : std::nullopt;
    offers_.settings_id = settings_id;
    offers_.settings_at = now();
    // 24.
    Json out = bind_point();
    out["state"] = power_state;
    out["preview"] = preview;
    out["reason"] = reason;
    out["profile_complete"] = with_profile && !with_game && !with_work && profiles::profile_complete(rows);
    out["automatic_plan"] = services::automatic_selection::windows(rows, hardware, context);
    out["settings"] = rows;
    out["settings_id"] = settings_id;
    out["profile"] = profile;
    out["diagnostic"] = context;
    out["profile_analysis"] = profile_analysis;
    out["work_program"] = work_entry;
    out["work_extras"] = nullptr;
    out["hardware_profile"] = hardware;
    out["task_plan"] = task_plan;
    out["settings_summary"] = pca::settings_summary(rows, out["automatic_plan"], services::control_catalog::analysis_rows());
    return out;
}

Json Analysis::analyze_batch_fallback() {
    const services::compatibility::AnalysisScope scope(api_.platform());
    // 1. A new review at once.
    offers_.installed_game_batch.reset();
    offers_.preview.reset();
    offers_.preview_id.reset();
    offers_.point_verified_at.reset();
    offers_.review_security.reset();
    offers_.analysis_profile_id.reset();
    offers_.optimization_game.reset();
    offers_.work_program.reset();
    offers_.work_extras.reset();
    const std::string settings_id = token();
    offers_.settings_id = settings_id;
    offers_.settings_at = now();
    // 2.
    bool kept = false;
    (void)inventory(PARTIAL_INVENTORY_FAILED, kept);
    // 3.
    Json power_state;
    try {
        const call_steps::Step step;
        power_state = api_.power().inspect();
    } catch (...) {
        log_fallback(PARTIAL_POWER_FAILED);
        power_state = pca::unreadable_power_state();
    }
    // 4.
    Json rows;
    try {
        const call_steps::Step step;
        rows = api_.adjustments().analyze();
    } catch (...) {
        log_fallback(PARTIAL_WINDOWS_FAILED);
        rows = Json::array({pca::windows_placeholder()});
    }
    // 5.
    offers_.settings_offer = rows;
    Json out = bind_point();
    out["state"] = power_state;
    out["preview"] = nullptr;
    out["reason"] = PARTIAL_REASON;
    out["profile_complete"] = false;
    out["automatic_plan"] = Json::array();
    out["settings"] = rows;
    out["settings_id"] = settings_id;
    out["profile"] = nullptr;
    out["diagnostic"] = nullptr;
    out["profile_analysis"] = nullptr;
    out["work_program"] = nullptr;
    out["work_extras"] = nullptr;
    out["hardware_profile"] = Json::object();
    out["task_plan"] = nullptr;
    out["settings_summary"] = pca::settings_summary(rows, out["automatic_plan"], services::control_catalog::analysis_rows());
    out["analysis_warning"] = PARTIAL_WARNING;
    return out;
}

Json Analysis::preview_plan(const Json& guid) {
    offers_.preview.reset();
    offers_.preview_id.reset();
    return offer(api_.power().preview(guid));
}

Json Analysis::recall_row(const std::vector<std::string>& pending) {
    Json row{{"id", RECALL_ROW}};
    for (const auto& spec : services::machine_policies::SPECS()) {
        if (spec.name != RECALL_ROW) continue;
        for (const auto& [key, value] : spec.row.items()) row[key] = value;
    }
    row["status"] = "unavailable";
    row["recommended"] = false;
    row["profile_allowed"] = false;
    try {
        services::machine_policies::support(api_.platform(), RECALL_ROW);
        const Json value = services::machine_policies::read(api_.platform(), RECALL_ROW);
        row["before"] = value;
        if (std::find(pending.begin(), pending.end(), RECALL_ROW) != pending.end()) {
            row["status"] = "pending";
        } else if (value == Json(1)) {
            row["status"] = "already";
        } else if (value.is_null()) {
            row["status"] = "ready";
        }
        row["message"] = RECALL_MESSAGE;
    } catch (const AdjustmentError& e) {
        row.erase("before");
        row["message"] = e.what();
    }
    return row;
}

Json Analysis::review_gaming_options(const Json& symptoms, const Json& recall_delete) {
    // 1. A protected review is renewed first; its gate's refusal ends the request.
    api_.renew_pc_review(offers_.settings_id ? Json(*offers_.settings_id) : Json());
    // 2.
    if (!offers_.settings_id || !offers_.settings_offer || now() - offers_.settings_at > REVIEW_SECONDS) {
        throw AdjustmentError(REVIEW_FIRST);
    }
    // 3. Not for a work program's review (profile automation adds its own refusal once it exists).
    if (offers_.work_program) throw AdjustmentError(MANUAL_REVIEW_ONLY);
    // 4.
    Json report = services::gaming_registry::review(api_.platform(), symptoms, recall_delete);
    // 5.
    std::vector<std::string> pending;
    for (const Json& record : api_.adjustments().pending()) {
        if (record.contains("name") && record["name"].is_string()) pending.push_back(record["name"].get<std::string>());
    }
    Json rows = services::gaming_registry::analyze(api_.platform(), pending);
    // 6.
    rows.push_back(recall_row(pending));
    // 7. The new rows replace those of the same ids, at the end; the token stays.
    std::set<std::string> ids;
    for (const Json& row : rows) ids.insert(row["id"].get<std::string>());
    Json kept = Json::array();
    for (const Json& row : *offers_.settings_offer) {
        const auto id = row.find("id");
        if (id != row.end() && id->is_string() && ids.count(id->get<std::string>())) continue;
        kept.push_back(row);
    }
    for (const Json& row : rows) kept.push_back(row);
    offers_.settings_offer = std::move(kept);
    offers_.settings_at = now();
    // 8.
    report["rows"] = rows;
    report["settings_id"] = *offers_.settings_id;
    return report;
}

Json Analysis::preview_cpu_power(const Json& purpose) {
    // 1. Profile automation, which refuses this review while enabled or active, comes with the
    //    game session.
    // 3, first: a purpose that cannot be answered is refused before the inventory is collected.
    if (!purpose.is_null() && purpose != Json("efficiency")) throw AdjustmentError(CPU_PURPOSE_INVALID);
    // 2. Collected when absent; a failure ends the request.
    const Json inventory = api_.static_inventory();
    // 4. The analysis replaces the previous offer, and leaves the review as it is.
    std::string chosen = "mixed";
    if (!purpose.is_null()) {
        chosen = "efficiency";
    } else if (offers_.work_program) {
        chosen = "work";
    } else if (offers_.optimization_game) {
        chosen = "game";
    }
    return api_.cpu_power().analyze(services::minecraft_options::hardware_profile(inventory), chosen);
}

// Whether the profile's core rows are in place: its settings that are catalogue rows and, but
// for the game mode, neither manual-only, experimental nor optional, analysed now.
Json profile_review_status(DesktopAPI& api, const Json& profile_id) {
    // 1.
    if (!profile_id.is_string() || !REVIEWED_PROFILES.contains(profile_id.get_ref<const std::string&>())) {
        throw AdjustmentError(PROFILE_INVALID);
    }
    // 2.
    const Json profile = profiles::profile_for(profile_id);
    Json names = Json::array();
    for (const Json& name : profile["settings"]) {
        const Json* row = name.is_string() ? services::user_adjustments::spec(name.get_ref<const std::string&>()) : nullptr;
        if (row == nullptr) continue;
        const bool flagged = jsonutil::is_exactly_true(row->value("manual_only", Json())) ||
                             jsonutil::is_exactly_true(row->value("experimental", Json())) ||
                             jsonutil::is_exactly_true(row->value("optional", Json()));
        if (name != "game_mode" && flagged) continue;
        names.push_back(name);
    }
    // 3. Without a name nothing is analysed: such a profile is not complete.
    if (names.empty()) return Json{{"complete", false}};
    const Json rows = api.adjustments().analyze(names);
    bool complete = !rows.empty() && profiles::profile_complete(rows);
    for (const Json& row : rows) complete = complete && row.value("status", Json()) == Json("already");
    return Json{{"complete", complete}};
}

}  // namespace

void register_analysis_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    AnalysisState& state = family.keep<AnalysisState>(api.platform().clock());
    family.locked(LockKind::analysis, "analyze",
                  {{"profile_id", ArgKind::any, nullptr}, {"game_id", ArgKind::any, nullptr},
                   {"work_program", ArgKind::any, nullptr}},
                  [&api, &state](const Json& args) { return Analysis(api, state).analyze(args[0], args[1], args[2]); });
    family.locked(LockKind::analysis, "analyze_batch_fallback", {},
                  [&api, &state](const Json&) { return Analysis(api, state).analyze_batch_fallback(); });
    family.locked(LockKind::change, "preview_plan", {{"guid", ArgKind::any}},
                  [&api, &state](const Json& args) { return Analysis(api, state).preview_plan(args[0]); });

    family.locked(LockKind::change, "review_gaming_options",
                  {{"symptoms", ArgKind::any, false}, {"recall_delete", ArgKind::any, false}},
                  [&api, &state](const Json& args) {
                      return Analysis(api, state).review_gaming_options(args[0], args[1]);
                  });

    family.locked(LockKind::change, "preview_cpu_power", {{"purpose", ArgKind::any, nullptr}},
                  [&api, &state](const Json& args) { return Analysis(api, state).preview_cpu_power(args[0]); });
    family.enveloped("profile_review_status", {{"profile_id", ArgKind::any}},
                     [&api](const Json& args) { return profile_review_status(api, args[0]); });

    // The Windows choice system_restore_off may be applied only within 300 s of an exact true.
    family.locked(LockKind::read_only, "authorize_system_restore_disable", {{"consent", ArgKind::any}},
                  [&api](const Json& args) {
                      services::windows_choices::authorize_restore_disable(api.platform(), args[0]);
                      return Json{{"authorized", args[0] == Json(true)}};
                  });
}

}  // namespace velqora
