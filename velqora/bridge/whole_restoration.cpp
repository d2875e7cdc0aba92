// Whole restoration, the pending snapshot, the previous session's recovery and the retry of
// restorations that waited for a program to close. Every caller holds the action lock, except the
// crash watcher's headless bridge, which runs alone in its own process.
#include <algorithm>
#include <exception>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/services/tuning/power_status.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

constexpr const char* RESTORATION_EVENT = "velqora-restoration";
constexpr const char* BALLOON_TITLE = "Restauração do Velqora";
// The plan identifiers are compared as plain strings with the "after" value of the power record,
// so their lower-case spelling matters.
constexpr const char* HIGH_PERFORMANCE = "8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c";
constexpr const char* ULTIMATE_PERFORMANCE = "e9a42b02-d5df-448d-aa00-03f14749eb61";
// Shortest time in seconds between two retry rounds, measured on the monotonic clock.
constexpr double RETRY_INTERVAL_S = 5.0;

Json row(const std::string& title, const std::string& status, const std::string& message) {
    return Json{{"title", title}, {"status", status}, {"message", message}};
}

// A member of an owner's row; null when the row is not an object or lacks it.
Json member(const Json& r, const char* name) {
    if (!r.is_object()) return Json();
    const auto it = r.find(name);
    return it == r.end() ? Json() : *it;
}

// A null status compares unequal to both words, so a malformed row or one without a status counts
// as unresolved.
bool resolved(const Json& r) {
    const Json status = member(r, "status");
    return status == "done" || status == "already";
}

// Stricter than resolved(): a row that reports "already" does not pass.
bool done(const Json& r) { return member(r, "status") == "done"; }

// The sentence of a user error, else the step's own.
std::string sentence_or(std::exception_ptr error, const std::string& otherwise) {
    // Rethrowing is how the stored exception gets its type back. The pointer must not be null,
    // which holds for callers that pass std::current_exception() from inside a handler.
    try {
        std::rethrow_exception(error);
    } catch (const AdjustmentError& e) {
        return e.what();
    } catch (...) {
        return otherwise;
    }
}

bool has_rows(const Json& rows) { return rows.is_array() && !rows.empty(); }

// What a failing owner's step logs and answers.
struct Failure {
    const char* log_format;  // title, then the error's kind; null: not logged
    const char* message;     // the row's message; `sentence` says whether a user error's replaces it
    bool sentence;
};

// The texts are picked by restoration step. Where `sentence` is false the fixed message is shown
// even for a user error, so the error's kind reaches only the log.
Failure failure_of(RestoreOrder order) {
    switch (order) {
        case RestoreOrder::game_qos:
            return {"Restauração QoS falhou: {1}",
                    "Não foi possível restaurar a regra de rede. Confira Restauração antes de sair.", false};
        case RestoreOrder::game_session:
            return {"Restauração da sessão falhou: {1}",
                    "A sessão do jogo não foi restaurada. Tente novamente antes de sair.", false};
        case RestoreOrder::profile_automation:
            return {"Restauração automática falhou: {1}", "Confira os registros do perfil em Restauração.", false};
        case RestoreOrder::minecraft:
        case RestoreOrder::sodium:
        case RestoreOrder::roblox:
        case RestoreOrder::valorant_fps:
        case RestoreOrder::ini_games:
            return {"Restauração de {0} não confirmada: {1}",
                    "Restauração não confirmada. Preserve os registros e confira os logs.", true};
        case RestoreOrder::display:
            return {nullptr, "Restauração não confirmada; confira os logs.", true};
        default:
            return {"Restauração de {0} falhou: {1}", "Confira Restauração e preserve os registros.", true};
    }
}

// A range test on the enumerators: it relies on the game adapters being declared next to each
// other, from minecraft to ini_games. An enumerator placed between those two becomes a game
// adapter here.
bool game_adapter(RestoreOrder order) {
    return order >= RestoreOrder::minecraft && order <= RestoreOrder::ini_games;
}

}  // namespace

// ---- owners ----

void DesktopAPI::add_restore_owner(RestoreOwner owner) { restore_owners_.add(std::move(owner)); }

// The callbacks capture `this` and reach the services only when they are called, so the registered
// owners must not be used after this object is gone.
void DesktopAPI::add_built_restore_owners() {
    // The profile composite restores its base, the Windows journal, at its own step already; on
    // the page it offers only its session experiments and service pauses, by name.
    RestoreOwner profile = journal_owner(RestoreOrder::profile_extras, "Opções extras de perfis de jogos",
                                         [this] { return profile_session_->restore(); },
                                         [this] { return profile_session_->extra_pending(); });
    profile.label = "Ajustes da sessão";
    profile.route = {"profile_session", {},
                     [this] { return choices_of("profile_session", profile_session_->extra_pending(), {"name"}, "name"); },
                     [this](const std::vector<std::string>& names) { return profile_session_->restore(names); }};
    add_restore_owner(std::move(profile));

    RestoreOwner cpu = journal_owner(RestoreOrder::cpu_power, "Energia avançada da CPU",
                                     [this] { return cpu_power_->restore(); }, [this] { return cpu_power_->pending(); });
    cpu.label = "Energia da CPU";
    cpu.route = {"cpu_power", {}, [this] { return choices_of("cpu_power", cpu_power_->pending(), {"id"}, "id"); },
                 [this](const std::vector<std::string>& ids) { return cpu_power_->restore(ids); }};
    add_restore_owner(std::move(cpu));

    RestoreOwner windows = journal_owner(RestoreOrder::user_adjustments, "Otimizações do Windows",
                                         [this] { return adjustments_->restore(); },
                                         [this] { return adjustments_->pending(); });
    windows.label = "Windows";
    windows.route = {"manual", {}, [this] { return choices_of("manual", adjustments_->pending(), {"id", "name"}, "name"); },
                     [this](const std::vector<std::string>& names) { return adjustments_->restore(names); }};
    add_restore_owner(std::move(windows));

    // The refresh-rate trial: one record, restored as a whole.
    RestoreOwner display = journal_owner(RestoreOrder::display, "Frequência do monitor",
                                         [this] { return display_->restore(); }, [this] { return display_->pending(); });
    display.label = "Monitor";
    // The chosen ids are ignored on purpose: there is a single record, so whatever selection
    // arrives restores all of it.
    display.route = {"display", {}, [this] { return choices_of("display", display_->pending(), {"id"}, nullptr); },
                     [this](const std::vector<std::string>&) { return display_->restore(); }};
    add_restore_owner(std::move(display));
}

// Returns a copy taken under the lock, so a caller can loop over it while set_waiting() changes
// the real set.
std::set<std::string> DesktopAPI::game_restore_waiting() const {
    std::lock_guard lock(state_lock_);
    return game_restore_waiting_;
}

void DesktopAPI::set_previous_recovered(bool recovered) {
    std::lock_guard lock(state_lock_);
    previous_recovered_ = recovered;
}

// Safe to repeat: inserting a scope that is present or erasing one that is absent changes nothing.
void DesktopAPI::set_waiting(const std::string& scope, bool waiting) {
    std::lock_guard lock(state_lock_);
    if (waiting) {
        game_restore_waiting_.insert(scope);
    } else {
        game_restore_waiting_.erase(scope);
    }
}

// ---- the pending snapshot ----

Json DesktopAPI::pending_snapshot() {
    // The automatic profile's own power record stands in for a missing one once automation exists.
    Json power = power_->pending();
    // An exception from an owner's pending() is not caught here. recover_previous_session()
    // depends on that, since it treats an unreadable snapshot as a reason to restore.
    Json settings = Json::array();
    for (const RestoreOwner* owner : restore_owners_.snapshot_order()) append_owner_rows(settings, owner->pending());
    return Json{{"power", power}, {"settings", settings}};
}

// ---- whole restoration ----

void DesktopAPI::discard_review_state() {
    // A preview or inventory read before the restoration describes settings that are about to
    // change, so both are dropped first. The info lock is taken only for the inventory part.
    offers_.preview.reset();
    offers_.preview_id.reset();
    offers_.preview_at = 0;
    offers_.settings_id.reset();
    std::lock_guard lock(info_lock_);
    inventory_.state.reset();
    inventory_.state_at = 0;
}

Json DesktopAPI::restore_work() {
    // 1.
    discard_review_state();

    Json results = Json::array();
    Json before_name;
    const auto owners = restore_owners_.in_order();
    bool power_done = false;
    // The flag is set before anything can return or throw, so the plan gets one attempt per run:
    // neither a missing record nor a failed restore makes the check after the loop try again.
    const auto restore_power = [&] {
        // 5. The power plan.
        power_done = true;
        try {
            // The record is read before restore() because the name of the earlier plan comes from
            // it. With no record the step adds no row at all.
            const Json record = power_->pending();
            if (record.is_null()) return;
            power_->restore();
            // Assigned only once restore() has returned, so the reply carries a null "before_name"
            // when the plan failed or had nothing to restore.
            before_name = member(record, "before_name");
            const std::string name = before_name.is_string() ? before_name.get<std::string>() : std::string();
            results.push_back(row("Plano de energia", "done", name + " restaurado."));
        } catch (...) {
            // A failure becomes a row instead of leaving the function, so the owners that follow
            // still get their turn.
            results.push_back(row("Plano de energia", "failed",
                                  sentence_or(std::current_exception(), "Restauração não confirmada; confira os logs.")));
        }
    };

    for (const RestoreOwner* owner : owners) {
        // The power plan has no owner of its own. It is slotted in just before the first owner
        // ordered after profile_automation.
        if (!power_done && owner->order > RestoreOrder::profile_automation) restore_power();
        restore_owner(*owner, results);
    }
    // Reached with the flag unset when no registered owner comes after profile_automation,
    // including when there are no owners.
    if (!power_done) restore_power();
    return Json{{"before_name", before_name}, {"results", results}};
}

void DesktopAPI::restore_owner(const RestoreOwner& owner, Json& results) {
    // Marks where this owner's rows begin. With 3 rows already present and 2 added, `first` is 3,
    // `own` holds rows 3 and 4, and the healing loop below may touch only rows 0 to 2.
    const std::size_t first = results.size();
    bool failed = false;
    try {
        append_owner_rows(results, owner.restore());
    } catch (...) {
        failed = true;
        const auto error = std::current_exception();
        const Failure failure = failure_of(owner.order);
        if (failure.log_format != nullptr) {
            // The format is chosen at run time, hence fmt::runtime. Its arguments are positional,
            // so a format that uses only {1} simply leaves out the title.
            log()->error(fmt::runtime(failure.log_format), owner.title, failure_kind(error));
        }
        results.push_back(row(owner.title, "failed",
                              failure.sentence ? sentence_or(error, failure.message) : failure.message));
    }
    const Json own = Json(std::vector<Json>(results.begin() + static_cast<std::ptrdiff_t>(first), results.end()));

    // has_rows() is needed because all_of is true for an empty range: an owner that restored
    // nothing proves nothing about the earlier failures.
    if (!failed && !owner.session_component.empty() && has_rows(own) &&
        std::all_of(own.begin(), own.end(), resolved)) {
        // Healing: what the session's own stop could not confirm, this owner restored after it.
        bool clear = false;
        try {
            // Its own rows are not enough: the owner must also report that no record is left. A
            // missing callback or an exception counts as not clear, and the earlier rows keep
            // their status.
            clear = owner.pending && owner.pending().empty();
        } catch (...) {
            clear = false;
        }
        if (clear) {
            for (std::size_t i = 0; i < first; ++i) {
                Json& earlier = results[i];
                // Rows of other components and rows already resolved stay as they are; only this
                // component's unresolved rows are rewritten.
                if (member(earlier, "session_component") != owner.session_component || resolved(earlier)) continue;
                earlier["status"] = "done";
                earlier["message"] = "Original restaurado e confirmado na etapa seguinte.";
                earlier["recovered_during_restore"] = true;
            }
        }
    }

    if (owner.scope.empty()) return;
    try {
        // Without a pending callback nothing is known to be left, so the scope does not wait.
        const bool left = owner.pending && !owner.pending().empty();
        bool waits = false;
        // A game adapter waits only if some row is not "done", records remain and the game is
        // running. If it returned no rows, all_of is true and it does not wait.
        if (game_adapter(owner.order)) {
            waits = !std::all_of(own.begin(), own.end(), done) && left && owner.running();
        } else {
            // Other owners ignore the row statuses: remaining records are enough when the program
            // has to be open for the restore, otherwise the program must be running now.
            waits = left && (owner.needs_program_open || owner.running());
        }
        // This also clears a wait left by an earlier run. If a callback above throws, the previous
        // waiting state stays unchanged.
        set_waiting(owner.scope, waits);
    } catch (...) {
        // Deciding whether to wait is best effort: the records stay pending for the next exit.
    }
}

// ---- the previous session ----

Json DesktopAPI::recover_previous_session() {
    bool previous_recovered = false;
    bool resume_after_restart = false;
    {
        // The flags are copied and the lock released before the real work, because restore_work()
        // takes the same lock again through set_waiting().
        std::lock_guard lock(state_lock_);
        previous_recovered = previous_recovered_;
        resume_after_restart = resume_after_restart_;
    }
    // 1. The session guard dealt with it already.
    if (previous_recovered) return Json::array();
    // 2. An authorised restart: every record is kept; the game session and the armed profile
    // resume here once they exist.
    if (resume_after_restart) return Json::array();

    // Any exception in this block falls through to the whole restoration: adjustments are kept
    // only when every check could be completed.
    try {
        // 3.
        const Json snapshot = pending_snapshot();
        if (snapshot["power"].is_null() && snapshot["settings"].empty()) return Json::array();
        // 4. and 5.
        bool confirmed = true;
        // Only manual owners are asked to confirm their records. One record that is not as applied
        // makes `confirmed` false for good.
        for (const RestoreOwner* owner : restore_owners_.in_order()) {
            if (!manual_owner(owner->order) || !owner->pending) continue;
            for (const Json& r : owner->pending()) confirmed = confirmed && kept_as_applied(owner->order, r);
        }
        const Json& power = snapshot["power"];
        if (!power.is_null()) {
            confirmed = confirmed && member(power, "state") == "applied";
            const Json target = member(power, "after");
            // For these two plans the computer must also be plugged in. An unknown power source is
            // an empty optional, which differs from true, so it counts as not confirmed.
            if (confirmed && (target == HIGH_PERFORMANCE || target == ULTIMATE_PERFORMANCE)) {
                confirmed = services::power_status::power_status(platform_.power()).plugged == std::optional<bool>(true);
            }
        }
        // 6. Profile automation holds nothing until it exists.
        const bool keep = setting("keep_adjustments") == 1 || resume_after_update_;
        // Both conditions are required: wanting to keep the adjustments is not enough if one
        // record is unconfirmed, and confirmed records are still restored if nothing asks to keep
        // them.
        if (keep && confirmed) {
            log()->info("Sessão anterior confirmada: os ajustes manuais foram mantidos.");
            return Json::array();
        }
    } catch (...) {
        // 7.
        log()->warn("Registro da sessão anterior requer revisão: {}", failure_kind(std::current_exception()));
    }
    // 8.
    const Json results = restore_work()["results"];
    // Only "done" rows are counted as concluded. Rows of "done", "done" and "failed" log 2
    // concluded and 1 pending.
    const auto restored = std::count_if(results.begin(), results.end(), done);
    log()->info("Recuperação da sessão anterior: concluídos={}; pendentes={}", restored,
                static_cast<std::ptrdiff_t>(results.size()) - restored);
    return results;
}

// ---- waiting restorations ----

void DesktopAPI::retry_due_game_restoration() {
    const double now = platform_.clock().monotonic();
    {
        // Checking the due time and moving it forward under one lock keeps two callers from both
        // starting the same round. The lock is released before the action, which needs it again.
        std::lock_guard lock(state_lock_);
        if (game_restore_waiting_.empty() || now < game_restore_due_) return;
        // Set before the attempt, so a round skipped for a busy lock also waits the full interval.
        // A round at 100.0 makes the next due at 105.0: a call at 104.9 returns, one at 105.0 goes
        // ahead.
        game_restore_due_ = now + RETRY_INTERVAL_S;
    }
    // Without waiting: a busy lock skips this round.
    action("_retry_game_restoration", [this] { return retry_game_restoration(); }, 0.0);
}

Json DesktopAPI::retry_game_restoration() {
    Json rows = Json::array();
    for (const std::string& scope : game_restore_waiting()) {
        try {
            // A scope without an owner is thrown into the handler below, which drops it and
            // reports a failed row. The test that follows passes when a program has closed, or
            // when one that must be open is running; otherwise the scope keeps waiting.
            const RestoreOwner* owner = restore_owners_.with_scope(scope);
            if (owner == nullptr) throw std::logic_error("no owner for the waiting scope " + scope);
            // One retry per closing (or, for a program restored through itself, per opening).
            if (owner->running() != owner->needs_program_open) continue;
            // Cleared before the restore, so an attempt that leaves records behind is not repeated
            // every few seconds. Nothing in this method sets it again; restore_owner() can during
            // a later whole restoration.
            set_waiting(scope, false);
            append_owner_rows(rows, owner->restore());
        } catch (...) {
            // Needed here too, because running() can throw before the scope was cleared, and it
            // would then fail again on each round.
            set_waiting(scope, false);
            log()->error("Recuperação de {} falhou: {}", scope, failure_kind(std::current_exception()));
            rows.push_back(row(scope, "failed", "Confira Restauração e preserve os registros."));
        }
    }
    // No rows means there is nothing to announce, for instance when every program is still in the
    // state that blocks its restore.
    if (rows.empty()) return rows;

    const bool all_done = std::all_of(rows.begin(), rows.end(), done);
    const std::string message = all_done ? "Ajustes dos programas e jogos restaurados após o fechamento."
                                         : "Há opções de programas e jogos aguardando revisão em Restauração.";
    // Delivery is best effort: the rows are the reply all the same, and the restoration page
    // lists what is left.
    if (visible()) {
        // A visible window gets the event with all the rows. The tray balloon, used only when the
        // window is not visible, carries just the summary sentence.
        if (!send_restoration_event(Json{{"message", message}, {"restoration", rows}})) {
            log()->warn("Aviso de restauração não chegou à janela.");
        }
    } else if (tray() && !tray_balloon(message, BALLOON_TITLE)) {
        log()->warn("Aviso de restauração não chegou à bandeja.");
    }
    return rows;
}

bool DesktopAPI::send_restoration_event(const Json& detail) { return dispatch_event(RESTORATION_EVENT, detail); }

}  // namespace velqora
