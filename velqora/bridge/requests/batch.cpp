// The batch apply: what the user chose in one review, validated as a whole, then handed to the
// services that own each part in a fixed order, with a progress event per row.
//
// `apply_optimizations` validates everything before it writes anything; once validation passed,
// the review and its power-plan offer are consumed, whatever the execution does. Each service
// journals its own change before making it; the batch adds no journal of its own. `apply_plan`
// applies the power-plan offer alone.
#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/installed_game_batch.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/game_session/live_safety.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora {

namespace {

constexpr double REVIEW_TTL_S = 300.0;
constexpr std::size_t MAX_STARTUP_TOKENS = 256;
constexpr std::size_t MAX_LAST_RESULTS = 200;
constexpr const char* PROGRESS_EVENT = "velqora-optimization-progress";

// Validation, in its order.
constexpr const char* NO_CONSENT = "Revise e autorize antes de aplicar.";
constexpr const char* RECALL_NEEDS_POINT =
    "A exclusão do histórico exige ponto do Windows; desmarque esta opção para continuar com backups.";
constexpr const char* CONFIRM_BACKUPS = "Confirme a continuação com os backups nesta análise.";
constexpr const char* CONFIRM_PROTECTION = "Confirme o ponto ou a continuação com os backups dos ajustes.";
constexpr const char* REVIEW_EXPIRED = "Análise expirada ou utilizada. Analise novamente.";
// An unprotected review past its time: no point or approval can be had for it any more.
constexpr const char* ANALYSE_AGAIN = "Analise o PC novamente.";
constexpr const char* BAD_SELECTION = "Seleção inválida.";
constexpr const char* RECALL_CONSENT = "Confirme separadamente a exclusão irreversível do histórico Recall.";
constexpr const char* NOT_IN_REVIEW = "Ajuste indisponível nesta prévia.";
constexpr const char* BAD_POWER_OFFER = "Prévia de energia inválida. Analise novamente.";
constexpr const char* BAD_CPU = "Seleção de CPU inválida.";
constexpr const char* CPU_WITH_PLAN = "Ajustes de CPU usam o plano atual. Faça a troca de plano separadamente.";
constexpr const char* CPU_TWICE = "Escolha somente uma preferência de mínimo/boost da CPU por vez.";
constexpr const char* BAD_WORK = "Seleção de trabalho inválida.";
constexpr const char* BAD_OBS = "Seleção OBS inválida.";
constexpr const char* BAD_NATIVE = "Seleção interna inválida.";
constexpr const char* NO_WORK_REVIEW = "Analise o programa de trabalho antes de escolher seus controles.";
constexpr const char* BAD_STARTUP = "Seleção de inicialização inválida.";
constexpr const char* NOTHING_CHOSEN = "Selecione pelo menos um ajuste.";
constexpr const char* CAPTURE_OPEN =
    "Uma captura está aberta. Os controles que podem interromper sua live foram bloqueados; analise novamente.";
constexpr const char* CAPTURE_STARTED = "Captura iniciada durante a revisão. Analise novamente com a proteção de lives.";

// apply_plan.
constexpr const char* PLAN_NO_CONSENT = "Revise a proposta e autorize antes de aplicar.";
constexpr const char* PLAN_INVALID = "Prévia inválida ou já utilizada. Analise novamente.";
constexpr const char* PLAN_EXPIRED = "A prévia expirou. Analise novamente.";

// Execution.
constexpr const char* STARTUP_TITLE = "Inicialização do Windows";
constexpr const char* POWER_TITLE = "Plano de energia";
constexpr const char* POWER_WORKING = "Salvando o original e conferindo a troca.";
constexpr const char* POWER_PAUSED = "Pausado porque o plano de energia falhou: ";
constexpr const char* POWER_PAUSED_END = " Confira Restauração antes de tentar novamente.";
constexpr const char* CPU_TITLE = "Energia avançada da CPU";
// What the startup entries answer for a token of no offer of theirs.
constexpr const char* STARTUP_NO_OFFER = "Atualize a análise de inicialização.";
constexpr const char* STARTUP_REFUSED = "Selecione entradas reconhecidas e autorize a mudança.";
constexpr std::size_t STARTUP_APPLY_MAX = 64;

// The session rows that a CPU key of the same setting may not come with.
constexpr std::pair<std::string_view, std::string_view> CPU_SESSION_TWINS[] = {
    {"minimum", "session:cpu_minimum_100"},
    {"boost", "session:boost_aggressive"},
};

bool distinct_texts(const Json& value) {
    if (!value.is_array()) return false;
    std::set<std::string> seen;
    for (const auto& item : value) {
        if (!item.is_string() || !seen.insert(item.get<std::string>()).second) return false;
    }
    return true;
}

bool holds(const Json& list, std::string_view text) {
    return std::any_of(list.begin(), list.end(), [&](const Json& item) { return item == text; });
}

// `work_options` completed to its five members; null stays null (none chosen).
Json complete_work_options(const Json& given) {
    if (given.is_null()) return given;
    if (!given.is_object()) throw AdjustmentError(BAD_WORK);
    Json out = given;
    for (const char* flag : {"priority", "energy"}) {
        if (!out.contains(flag)) out[flag] = false;
    }
    for (const char* list : {"vscode", "obs", "native"}) {
        if (!out.contains(list)) out[list] = Json::array();
    }
    if (out.size() != 5 || !out["priority"].is_boolean() || !out["energy"].is_boolean() ||
        !distinct_texts(out["vscode"])) {
        throw AdjustmentError(BAD_WORK);
    }
    if (!distinct_texts(out["obs"])) throw AdjustmentError(BAD_OBS);
    if (!distinct_texts(out["native"])) throw AdjustmentError(BAD_NATIVE);
    return out;
}

bool any_work_option(const Json& options) {
    if (options.is_null()) return false;
    return options["priority"] == true || options["energy"] == true || !options["vscode"].empty() ||
           !options["obs"].empty() || !options["native"].empty();
}

// The startup-entry journal comes with its own subsystem: until then no scan has offered an
// entry, so every token is one of no offer, refused as the journal refuses it.
Json apply_startup_entries(const Json& tokens, bool consent) {
    if (!consent || !distinct_texts(tokens) || tokens.empty() || tokens.size() > STARTUP_APPLY_MAX) {
        throw AdjustmentError(STARTUP_REFUSED);
    }
    throw AdjustmentError(STARTUP_NO_OFFER);
}

// The batch that runs, or the last one of this process, as the page asks for it after a reload:
// its rows as they finished (each "working" row replaced by its outcome), then the reply's rows.
// Written by the request thread under the action lock, read by the progress request without it.
struct BatchRun {
    std::mutex lock;
    bool running = false;
    std::optional<std::string> run_id;
    Json rows = Json::array();
    // The review for which the power-plan offer was applied alone: its session rows of the
    // plan's own settings were reviewed for the plan it replaced.
    std::optional<std::string> plan_applied_for;
};

// The review's row of `id`, or null.
const Json* review_row(const Json& review, const std::string& id) {
    for (const auto& row : review) {
        if (row.is_object() && row.value("id", Json()) == id) return &row;
    }
    return nullptr;
}

// A row's place in the run: its id, or its title for the processor rows that have none.
std::string row_key(const Json& row) {
    const Json id = row.value("id", Json());
    if (id.is_string()) return "id:" + id.get<std::string>();
    const Json title = row.value("title", Json());
    return "title:" + (title.is_string() ? title.get<std::string>() : std::string());
}

// The sentence a failed step leaves in its row: a refusal's own, else (logged) the generic one.
std::string failure_sentence(std::exception_ptr error, std::string_view step) {
    try {
        std::rethrow_exception(error);
    } catch (const UserError& e) {
        return e.what();
    } catch (...) {
        logging::log_exception(*logging::get("velqora.web"), spdlog::level::err,
                               std::string("Etapa do lote não confirmada: ") + std::string(step), error);
    }
    return std::string(envelope::GENERIC_FAILURE);
}

struct BatchRequest {
    Json preview_id;
    Json settings_id;
    Json selected;
    Json consent;
    Json restore_point_confirmed;
    Json skip_restore_point;
    Json work_options;
    Json cpu_options;
    Json recall_delete;
    Json startup_selected;
};

class Batch {
public:
    Batch(DesktopAPI& api, BatchRun& run) : api_(api), offers_(api.offers()), run_(run) {}

    Json apply_optimizations(const BatchRequest& r);
    Json apply_plan(const Json& preview_id, const Json& consent);

private:
    double now() { return api_.platform().clock().monotonic(); }
    bool capture_running();
    void send(const std::string& run_id, const Json& row);
    // An unprotected review (no point or approval bound to it) that is used, another one's or
    // past its time is refused before the gate, whose sentence would ask for a protection that
    // this review can no longer get.
    void refuse_lost_review(const Json& settings_id);
    // The execution of a consumed review, in its fixed order; answers every row.
    Json execute(const BatchRequest& r, const std::string& run_id, const Json& review, const std::optional<Json>& plan,
                 bool live_sensitive, const std::optional<std::string>& game);

    DesktopAPI& api_;
    DesktopAPI::Offers& offers_;
    BatchRun& run_;
    // The installed-games batch taken at validation (its id), renewed again at the end.
    Json taken_batch_ = nullptr;
};

bool Batch::capture_running() {
    namespace live = services::live_safety;
    return !live::capture_state(live::system_processes(api_.platform().metrics())).running.empty();
}

void Batch::send(const std::string& run_id, const Json& row) {
    {
        std::lock_guard guard(run_.lock);
        const std::string key = row_key(row);
        const auto same_row = [&](const Json& kept) { return row_key(kept) == key; };
        const auto kept = std::find_if(run_.rows.begin(), run_.rows.end(), same_row);
        if (kept != run_.rows.end()) {
            *kept = row;
        } else if (run_.rows.size() < MAX_LAST_RESULTS) {
            run_.rows.push_back(row);
        }
    }
    // Advisory: the reply holds every row, so a page that misses one loses nothing.
    (void)api_.dispatch_event(PROGRESS_EVENT, Json{{"run_id", run_id}, {"row", row}}, spdlog::level::debug);
}

void Batch::refuse_lost_review(const Json& settings_id) {
    if (offers_.review_security) return;
    if (!settings_id.is_string() || !offers_.settings_id || settings_id.get<std::string>() != *offers_.settings_id) {
        throw AdjustmentError(REVIEW_EXPIRED);
    }
    const double age = now() - offers_.settings_at;
    if (!(age >= 0 && age <= REVIEW_TTL_S)) throw AdjustmentError(ANALYSE_AGAIN);
}

Json Batch::apply_optimizations(const BatchRequest& r) {
    // 1. Profile automation, which would own these rows while armed, comes with the game session.
    // 2.
    if (r.consent != true) throw AdjustmentError(NO_CONSENT);
    // 3.
    refuse_lost_review(r.settings_id);
    api_.renew_pc_review(r.settings_id);
    api_.require_point();
    // 4, 5.
    const bool backups = r.settings_id.is_string() && api_.local_backup_approved("pc", r.settings_id.get<std::string>());
    if (backups && r.recall_delete == true) throw AdjustmentError(RECALL_NEEDS_POINT);
    const bool with_point = r.skip_restore_point == false && r.restore_point_confirmed == true;
    const bool with_backups = r.skip_restore_point == true && r.restore_point_confirmed == false && backups;
    if (!with_point && !with_backups) {
        throw AdjustmentError(r.skip_restore_point == true ? CONFIRM_BACKUPS : CONFIRM_PROTECTION);
    }
    // 6.
    const double age = now() - offers_.settings_at;
    if (!r.settings_id.is_string() || !offers_.settings_id || r.settings_id.get<std::string>() != *offers_.settings_id ||
        !(age >= 0 && age <= REVIEW_TTL_S)) {
        throw AdjustmentError(REVIEW_EXPIRED);
    }
    const std::string run_id = *offers_.settings_id;
    const Json review = offers_.settings_offer ? *offers_.settings_offer : Json::array();
    // 7.
    if (!distinct_texts(r.selected) || r.selected.size() > review.size()) throw AdjustmentError(BAD_SELECTION);
    // 8.
    if (holds(r.selected, "recall_snapshots") && r.recall_delete != true) throw AdjustmentError(RECALL_CONSENT);
    // 9.
    const auto row_of = [&](const std::string& id) { return review_row(review, id); };
    for (const auto& id : r.selected) {
        const Json* row = row_of(id.get<std::string>());
        if (row == nullptr || row->value("status", Json()) != "ready") throw AdjustmentError(NOT_IN_REVIEW);
    }
    // What the Windows rows' service would refuse before its first write (exclusive choices
    // chosen together among them) is refused here, while nothing has been written.
    if (!r.selected.empty()) api_.profile_session().preflight(review, r.selected);
    // 10. A plan applied alone during this review moved the plan those rows were reviewed for.
    const bool plan_switch = !r.preview_id.is_null();
    bool plan_applied = false;
    {
        std::lock_guard guard(run_.lock);
        plan_applied = run_.plan_applied_for && run_.plan_applied_for == offers_.settings_id;
    }
    services::gaming_adjustments::validate_power_mix(r.selected, plan_switch || plan_applied);
    // 11.
    if (plan_switch) {
        const double preview_age = now() - offers_.preview_at;
        if (!r.preview_id.is_string() || !offers_.preview || !offers_.preview_id ||
            r.preview_id.get<std::string>() != *offers_.preview_id || !(preview_age >= 0 && preview_age <= REVIEW_TTL_S)) {
            throw AdjustmentError(BAD_POWER_OFFER);
        }
    }
    // 12, 13.
    const bool with_cpu = !r.cpu_options.is_null();
    if (with_cpu) {
        if (!r.cpu_options.is_object() || r.cpu_options.size() != 2 || !r.cpu_options.contains("id") ||
            !r.cpu_options.contains("selected")) {
            throw AdjustmentError(BAD_CPU);
        }
        if (plan_switch) throw AdjustmentError(CPU_WITH_PLAN);
        (void)api_.cpu_power().preflight(r.cpu_options["id"], r.cpu_options["selected"]);
        for (const auto& [key, session_row] : CPU_SESSION_TWINS) {
            if (holds(r.cpu_options["selected"], key) && holds(r.selected, session_row)) throw AdjustmentError(CPU_TWICE);
        }
    }
    // 14, 15. No review has a work program with its adapter offers yet.
    const Json work = complete_work_options(r.work_options);
    if (any_work_option(work)) throw AdjustmentError(NO_WORK_REVIEW);
    // 16.
    const bool with_startup = !r.startup_selected.is_null();
    if (with_startup && (!distinct_texts(r.startup_selected) || r.startup_selected.size() > MAX_STARTUP_TOKENS)) {
        throw AdjustmentError(BAD_STARTUP);
    }
    // 17.
    const bool startup_chosen = with_startup && !r.startup_selected.empty();
    if (!startup_chosen && !with_cpu && !plan_switch && r.selected.empty()) throw AdjustmentError(NOTHING_CHOSEN);
    // 18.
    const bool live_sensitive = std::any_of(r.selected.begin(), r.selected.end(), [](const Json& id) {
        return services::live_safety::LIVE_BLOCKED.contains(id.get<std::string>());
    });
    if (live_sensitive && capture_running()) throw AdjustmentError(CAPTURE_OPEN);
    // 19.
    if (installed_game_batch::fresh(api_, now())) {
        taken_batch_ = api_.installed_batch_id();
        installed_game_batch::renew_review(api_, now());
    }
    // 20.
    const std::optional<std::string> game = offers_.optimization_game;
    if (game) api_.require_game_installation(*game);

    // Consumption: from here the review cannot serve again, whatever happens below. Its protection
    // goes with it: left bound to a token that no longer exists, it would answer a repeated
    // request as one of another review instead of as the used review it is.
    const std::optional<Json> plan = plan_switch ? offers_.preview : std::nullopt;
    offers_.optimization_game.reset();
    offers_.settings_id.reset();
    offers_.review_security.reset();
    offers_.preview.reset();
    offers_.preview_id.reset();
    api_.invalidate_system_state();

    {
        std::lock_guard guard(run_.lock);
        run_.running = true;
        run_.run_id = run_id;
        run_.rows = Json::array();
    }
    Json rows;
    try {
        rows = execute(r, run_id, review, plan, live_sensitive, game);
    } catch (...) {
        std::lock_guard guard(run_.lock);
        run_.running = false;
        throw;
    }
    std::lock_guard guard(run_.lock);
    run_.running = false;
    run_.rows = Json::array();
    for (const auto& row : rows) {
        if (run_.rows.size() == MAX_LAST_RESULTS) break;
        run_.rows.push_back(row);
    }
    return rows;
}

Json Batch::execute(const BatchRequest& r, const std::string& run_id, const Json& review, const std::optional<Json>& plan,
                    bool live_sensitive, const std::optional<std::string>& game) {
    const bool startup_chosen = !r.startup_selected.is_null() && !r.startup_selected.empty();
    const bool with_cpu = !r.cpu_options.is_null();
    auto& platform = api_.platform();
    Json rows = Json::array();
    const auto row_of = [&](const std::string& id) { return review_row(review, id); };
    const auto title_of = [&](const std::string& id) {
        const Json* row = row_of(id);
        const Json title = row ? row->value("title", Json()) : Json();
        return title.is_string() ? title.get<std::string>() : id;
    };

    // 1. Startup entries; no progress event for them.
    platform.checkpoint("batch.startup");
    if (startup_chosen) {
        try {
            for (auto& row : apply_startup_entries(r.startup_selected, true)) rows.push_back(std::move(row));
        } catch (const UserError& e) {
            // A file-system failure of the journal has no sentence of its own yet: it stays an
            // unexpected failure, so that no internal text reaches the page.
            rows.push_back(Json{{"id", "startup:batch"}, {"title", STARTUP_TITLE}, {"status", "failed"},
                                {"message", e.what()}});
        }
    }
    // 2. The power plan; its failure pauses everything after it.
    platform.checkpoint("batch.power");
    if (plan) {
        send(run_id, Json{{"id", "power"}, {"title", POWER_TITLE}, {"status", "working"}, {"message", POWER_WORKING}});
        try {
            const Json record = api_.power().apply(*plan, [] {});
            Json row{{"id", "power"}, {"title", POWER_TITLE}, {"status", "done"},
                     {"message", record.value("after_name", std::string()) + " confirmado. Original salvo."}};
            send(run_id, row);
            rows.push_back(std::move(row));
        } catch (...) {
            const std::string reason = failure_sentence(std::current_exception(), "power");
            rows.push_back(Json{{"id", "power"}, {"title", POWER_TITLE}, {"status", "failed"}, {"message", reason}});
            for (const auto& id : r.selected) {
                const std::string name = id.get<std::string>();
                rows.push_back(Json{{"id", name}, {"title", title_of(name)}, {"status", "not_run"},
                                    {"message", POWER_PAUSED + reason + POWER_PAUSED_END}});
            }
            for (const auto& row : rows) send(run_id, row);
            return rows;
        }
    }
    // 3. Processor power; a failure is a row and the batch goes on.
    platform.checkpoint("batch.cpu");
    if (with_cpu) {
        try {
            for (auto& row : api_.cpu_power().apply(r.cpu_options["id"], r.cpu_options["selected"], [] {})) {
                send(run_id, row);
                rows.push_back(std::move(row));
            }
        } catch (...) {
            rows.push_back(Json{{"title", CPU_TITLE},
                                {"status", "failed"},
                                {"message", failure_sentence(std::current_exception(), "cpu")}});
        }
    }
    // 4. Windows, session and service rows. What they refuse after something may have been
    // written is a failed row; whatever still ends their service's apply fails the names that
    // have no outcome yet, so the reply still tells every row.
    platform.checkpoint("batch.windows");
    if (!r.selected.empty()) {
        const Json selected = r.selected;
        Json finished = Json::array();
        services::user_adjustment_journal::ApplyOptions options;
        options.on_start = [&](const Json& row) { send(run_id, row); };
        options.on_result = [&](const Json& row) {
            finished.push_back(row);
            send(run_id, row);
            platform.checkpoint("batch.row");
        };
        // A capture program that starts during the batch must still stop the rows it could break.
        options.authorize = [this, live_sensitive] {
            if (live_sensitive && capture_running()) throw AdjustmentError(CAPTURE_STARTED);
        };
        options.continue_safe_failures = true;
        Json outcome;
        try {
            outcome = api_.profile_session().apply(review, selected, options);
        } catch (...) {
            const std::string reason = failure_sentence(std::current_exception(), "windows");
            outcome = finished;
            for (const auto& id : selected) {
                const std::string name = id.get<std::string>();
                const bool answered = std::any_of(finished.begin(), finished.end(),
                                                  [&](const Json& row) { return row.value("id", Json()) == name; });
                if (answered) continue;
                Json failed{{"id", name}, {"title", title_of(name)}, {"status", "failed"}, {"message", reason}};
                send(run_id, failed);
                outcome.push_back(std::move(failed));
            }
        }
        for (auto& row : outcome) rows.push_back(std::move(row));
    }
    // 5. The work adapters come with the work programs: no review offers them yet.
    // 6.
    Json last = Json::array();
    for (const auto& row : rows) {
        if (last.size() == MAX_LAST_RESULTS) break;
        last.push_back(Json{{"title", row.value("title", Json())},
                            {"status", row.value("status", Json())},
                            {"message", row.value("message", Json())}});
    }
    api_.set_last_optimization_results(std::move(last));
    offers_.work_extras.reset();
    // 7. The work marks come with the work programs.
    // 8. The game's marks: what was requested, with the records that now carry it.
    if (game && !r.selected.empty()) {
        Json applied = Json::array();
        for (const auto& record : api_.adjustments().pending()) {
            if (record.value("state", Json()) == "applied" && record.contains("name") && record["name"].is_string() &&
                holds(r.selected, record["name"].get<std::string>())) {
                applied.push_back(record);
            }
        }
        api_.game_marks().mark(*game, applied, r.selected);
    }
    // 9.
    if (!taken_batch_.is_null() && api_.installed_batch_id() == taken_batch_) installed_game_batch::renew_review(api_, now());
    return rows;
}

Json Batch::apply_plan(const Json& preview_id, const Json& consent) {
    // 1. Profile automation comes with the game session.
    // 2. The offer belongs to the open review, which past its time unprotected cannot get a
    // protection any more.
    if (offers_.settings_id) refuse_lost_review(*offers_.settings_id);
    api_.require_point();
    // 3.
    if (consent != true) throw AdjustmentError(PLAN_NO_CONSENT);
    // 4.
    if (!preview_id.is_string() || !offers_.preview || !offers_.preview_id ||
        preview_id.get<std::string>() != *offers_.preview_id) {
        throw AdjustmentError(PLAN_INVALID);
    }
    // 5.
    const double age = now() - offers_.preview_at;
    if (!(age >= 0 && age <= REVIEW_TTL_S)) {
        offers_.preview.reset();
        offers_.preview_id.reset();
        throw AdjustmentError(PLAN_EXPIRED);
    }
    // 6.
    const Json plan = *offers_.preview;
    offers_.preview.reset();
    offers_.preview_id.reset();
    api_.invalidate_system_state();
    {
        // Whatever the outcome, the plan may have moved under the review's rows.
        std::lock_guard guard(run_.lock);
        run_.plan_applied_for = offers_.settings_id;
    }
    return api_.power().apply(plan, [] {});
}

Json progress(DesktopAPI& api, BatchRun& run) {
    std::lock_guard guard(run.lock);
    return Json{{"running", run.running},
                {"run_id", run.run_id ? Json(*run.run_id) : Json()},
                {"rows", run.rows},
                {"busy", api.action_busy()}};
}

}  // namespace

void register_batch_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    BatchRun& run = family.keep<BatchRun>();
    // Up to 256 startup tokens and a whole review's selection.
    const BodyLimit limit{64 * 1024, 2048};
    family.locked(
        LockKind::change, "apply_optimizations",
        {{"preview_id", ArgKind::any, nullptr},
         {"settings_id", ArgKind::any, nullptr},
         {"selected", ArgKind::any, nullptr},
         {"consent", ArgKind::any, false},
         {"restore_point_confirmed", ArgKind::any, false},
         {"skip_restore_point", ArgKind::any, false},
         {"work_options", ArgKind::any, nullptr},
         {"cpu_options", ArgKind::any, nullptr},
         {"recall_delete", ArgKind::any, false},
         {"startup_selected", ArgKind::any, nullptr}},
        [&api, &run](const Json& a) {
            return Batch(api, run).apply_optimizations(
                BatchRequest{a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]});
        },
        limit);
    family.locked(LockKind::change, "apply_plan", {{"preview_id", ArgKind::any, nullptr}, {"consent", ArgKind::any, false}},
                  [&api, &run](const Json& a) { return Batch(api, run).apply_plan(a[0], a[1]); });
    // What the page shows after a reload: the batch that runs or the last one, and whether any
    // change holds the lock now. Reads memory only, without the lock.
    family.enveloped("optimization_progress", {}, [&api, &run](const Json&) { return progress(api, run); });
}

}  // namespace velqora
