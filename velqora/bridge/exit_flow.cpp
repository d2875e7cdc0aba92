// Closing the window, the confirmed exit with its restoration, continuing in the background and
// the restart of Windows. The program never simply closes while it holds changes: every way out
// ends in one exit request, a short-lived exit id, and a confirmed exit that restores first.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "velqora/base/config.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/exit_texts.hpp"
#include "velqora/bridge/restore_owners.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/platform/notices.hpp"
#include "velqora/services/recovery/exit_restore_report.hpp"
#include "velqora/services/recovery/restart_resume.hpp"
#include "velqora/services/recovery/restore_point.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

// Written by exit_app before the installer is armed; removed again when arming fails or
// finish_exit finds the window still open.
constexpr const char* UPDATE_RESUME_FILE = "update_resume.json";
constexpr double RESTART_TIMEOUT_S = 10.0;

// A row that is not an object or has no status counts as unresolved, so a malformed result can
// never pass for a restored one.
bool resolved(const Json& row) {
    return row.is_object() && row.contains("status") &&
           services::exit_restore_report::succeeded(row["status"]);
}

// An empty list gives false: with nothing to restore, nothing is unresolved. That is why exit_app
// also looks at the pending records afterwards.
bool any_unresolved(const Json& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const Json& row) { return !resolved(row); });
}

Json failed_row(const char* title, const char* message) {
    return Json{{"title", title}, {"status", "failed"}, {"message", message}};
}

// Has the shape of a snapshot, so it can stand in for `remaining` when the records cannot be read.
// Its one "unknown" row keeps the report from showing an empty list.
Json unknown_remaining(const char* title) {
    return Json{{"power", nullptr}, {"settings", Json::array({Json{{"title", title}, {"state", "unknown"}}})}};
}

// A missing or null `power` and a missing, empty or non-array `settings` all count as nothing
// pending; one settings row is enough to make it false.
bool snapshot_empty(const Json& snapshot) {
    const bool power = snapshot.contains("power") && !snapshot["power"].is_null();
    const bool settings = snapshot.contains("settings") && snapshot["settings"].is_array() && !snapshot["settings"].empty();
    return !power && !settings;
}

// Work without a `results` array adds nothing and raises nothing; rows already collected stay in
// front.
void append_rows(Json& results, const Json& work) {
    if (!work.is_object() || !work.contains("results") || !work["results"].is_array()) return;
    for (const auto& row : work["results"]) results.push_back(row);
}

// Wall-clock time, for a marker that the next start reads. The age of an exit id uses the
// monotonic clock instead, which a change of the system time does not move.
double unix_seconds(platform::Clock& clock) {
    return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
}

}  // namespace

// ---- the window's side ----

Json WindowEvents::evaluate(const std::string&, double) { throw std::runtime_error("janela sem página"); }
// The defaults throw rather than do nothing, so a window without the ability cannot look as if it
// had obeyed: finish_exit, for one, needs destroy to throw to notice that the window is still
// there.
void WindowEvents::minimise() { throw std::runtime_error("janela sem minimizar"); }
void WindowEvents::drag() { throw AdjustmentError(std::string(exit_texts::NATIVE_DRAG_ONLY)); }
void WindowEvents::destroy() { throw std::runtime_error("janela sem encerramento"); }

// ---- state ----

std::shared_ptr<WindowEvents> DesktopAPI::window() const {
    // The caller gets its own shared_ptr and uses the window after the lock is released; the
    // object stays alive meanwhile even if the member is replaced.
    std::lock_guard lock(state_lock_);
    return window_events_;
}

bool DesktopAPI::point_busy() { return restore_point_ && restore_point_->busy(); }

// While this is on, can_close agrees at once, without an exit request and even during a running
// change.
void DesktopAPI::set_system_shutdown(bool on) {
    std::lock_guard lock(state_lock_);
    exit_.system_shutdown = on;
}

void DesktopAPI::clear_restart_request() {
    std::lock_guard lock(state_lock_);
    exit_.restart_requested = false;
}

void DesktopAPI::cancel_pending_resume() { (void)restart_resume().cancel_pending(); }

bool DesktopAPI::restart_requested() const {
    std::lock_guard lock(state_lock_);
    return exit_.restart_requested;
}

// Holds a value only from a successful arming in exit_app until a reset; finish_exit uses it to
// disarm that same hand-off.
std::optional<std::string> DesktopAPI::update_gate() const {
    std::lock_guard lock(state_lock_);
    return exit_.update_gate;
}

// ---- closing the window ----

bool DesktopAPI::can_close() {
    std::lock_guard lock(state_lock_);
    // Tested before the running-change check: an authorised exit or a system shutdown must not be
    // held back by a held action lock or a restore point in creation.
    if (exit_.authorized || exit_.system_shutdown) return true;
    if (action_lock_.held() || point_busy()) return false;
    // With a window the answer is no, and the question goes to the user. It is asked on another
    // thread because request_exit needs state_lock_, held here, and may wait 10 seconds for the
    // page.
    if (window_events_) {
        start_exit_request();
        return false;
    }
    // Without a window nobody can be asked, so requests are shut off and running work is told to
    // stop before the close is allowed.
    accepting_ = false;
    stop_->cancel();
    return true;
}

void DesktopAPI::start_exit_request() {
    std::lock_guard lock(exit_threads_mutex_);
    exit_threads_.push_back(logging::start_thread("velqora-exit-request", [this] { request_exit(); }));
}

void DesktopAPI::join_exit_requests() {
    std::vector<std::thread> threads;
    {
        // The list is emptied under the lock but joined outside it, so a long wait does not block
        // start_exit_request.
        std::lock_guard lock(exit_threads_mutex_);
        threads.swap(exit_threads_);
    }
    for (auto& t : threads) {
        // A thread cannot join itself, and destroying a joinable std::thread ends the process.
        // When this runs on one of the exit threads, that one is detached instead.
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
}

// Asks for an exit without performing it: prepare_exit issues the id, then the page or, failing
// that, a native notice puts the question. Errors are logged and the program stays open.
void DesktopAPI::request_exit() {
    {
        std::lock_guard lock(state_lock_);
        // Repeated clicks on close give one question: while `notifying` is set, further requests
        // return silently. So do requests during a running change or after the bridge stopped
        // accepting.
        if (exit_.notifying || !accepting_ || action_lock_.held()) return;
        exit_.notifying = true;
    }
    // Clears `notifying` on every way out, early return and exception included. Left set, it would
    // make each later exit request return at once.
    struct Done {
        DesktopAPI& api;
        ~Done() {
            std::lock_guard lock(api.state_lock_);
            api.exit_.notifying = false;
        }
    } done{*this};
    try {
        // Goes through call, so a refusal arrives as a reply rather than an exception. Its
        // sentence becomes `{"error": ...}`, which both the page and the native notice can show.
        const Json reply = call("prepare_exit");
        const Json payload = envelope::is_ok(reply) ? reply.value("data", Json::object())
                                                    : Json{{"error", reply.value("error", std::string())}};
        const std::shared_ptr<WindowEvents> events = window();
        if (!events) return;
        // The window may be hidden in the background, so it is shown before the page is asked.
        events->show();
        set_visible(true);
        Json answer;
        try {
            answer = events->evaluate(exit_texts::exit_request_script(payload), exit_texts::PAGE_SCRIPT_TIMEOUT_S);
        } catch (const std::exception& e) {
            log()->info("Página não recebeu o pedido de saída ({}); aviso nativo.", logging::short_type_name(typeid(e)));
            answer = false;
        }
        // Only JSON true means the page took the request. False from a page that is not ready,
        // another value, or a failed or timed-out script all lead to the native notice.
        if (answer != Json(true)) native_exit_notice(payload);
    } catch (...) {
        log()->error("Solicitação de saída não foi concluída: {}", failure_kind(std::current_exception()));
        // The notice can throw as well; a second failure is only logged, so that it does not leave
        // this handler.
        try {
            native_exit_notice(Json{{"error", exit_texts::PREPARE_FAILED}});
        } catch (...) {
            log()->error("Aviso de saída falhou: {}", failure_kind(std::current_exception()));
        }
    }
}

void DesktopAPI::native_exit_notice(const Json& payload) {
    platform::Notices& notices = platform_.notices();
    // With no means of asking there is no consent, so the program stays open.
    if (!notices.available()) {
        log()->warn("Aviso de saída não foi exibido. Aplicativo mantido aberto.");
        return;
    }
    if (payload.contains("error")) {
        const std::string error = payload["error"].is_string() ? payload["error"].get<std::string>() : std::string();
        (void)notices.show(exit_texts::NOTICE_CAPTION, error + exit_texts::SEE_RESTORATION, platform::NOTICE_WARNING_OK);
        return;
    }
    std::string text;
    // `warning` is null when the snapshot was readable, and the text is then the question alone.
    // Otherwise the warning comes first, followed by a blank line.
    if (payload.contains("warning") && payload["warning"].is_string()) text = payload["warning"].get<std::string>() + "\n\n";
    text += exit_texts::CONFIRM_EXIT;
    if (notices.show(exit_texts::NOTICE_CAPTION, text, platform::NOTICE_WARNING_YES_NO) != platform::NoticeAnswer::yes) {
        return;
    }
    // The yes is passed on as consent, with the id prepare_exit issued. A payload without an id
    // sends null, which exit_app refuses.
    const Json reply = call("exit_app", Json::array({payload.value("id", Json()), true}));
    // An ok reply is not enough: exit_app also answers normally with `closed` false when the
    // update could not be started.
    const bool closed = envelope::is_ok(reply) && reply.contains("data") && reply["data"].value("closed", false) == true;
    if (!closed) {
        (void)notices.show(exit_texts::NOTICE_CAPTION, exit_texts::NOT_CONFIRMED, platform::NOTICE_WARNING_OK);
    }
}

// ---- the exit ----

Json DesktopAPI::prepare_exit() {
    if (point_busy()) throw RefusalError(exit_texts::POINT_BUSY_EXIT);
    Json pending_count;
    Json warning;
    std::optional<Json> snapshot;
    bool snapshot_error = false;
    // Unreadable records do not block the exit. The id is still issued, with a warning and a null
    // count, and `snapshot_error` tells exit_app to skip the comparison.
    try {
        snapshot = pending_snapshot();
        const bool power = snapshot->contains("power") && !(*snapshot)["power"].is_null();
        const auto settings = snapshot->value("settings", Json::array());
        // Power counts as one item and each settings row as one: a power record and three rows
        // give 4.
        pending_count = (power ? 1 : 0) + (settings.is_array() ? settings.size() : 0);
    } catch (...) {
        snapshot.reset();
        snapshot_error = true;
        warning = exit_texts::SNAPSHOT_WARNING;
        log()->error("Snapshot de saída indisponível; saída protegida habilitada ({}).", failure_kind(std::current_exception()));
    }
    const std::string id = platform_.random().token(exit_texts::EXIT_ID_BYTES);
    const double now = platform_.clock().monotonic();
    {
        // Id, time and snapshot are replaced together, so an id always belongs to the snapshot
        // taken with it. A new call makes the previous id invalid.
        std::lock_guard lock(state_lock_);
        exit_.snapshot_error = snapshot_error;
        exit_.snapshot = std::move(snapshot);
        exit_.id = id;
        exit_.at = now;
    }
    return Json{{"id", id}, {"pending_count", pending_count}, {"warning", warning}};
}

// Returns `closed` true even when some restorations failed: the report names them and the backups
// stay recorded. It does not close the window; finish_exit does so on seeing `closed`.
Json DesktopAPI::exit_app(const Json& exit_id, const Json& consent) {
    // 1. Refusals change nothing.
    if (point_busy()) throw RefusalError(exit_texts::POINT_BUSY_EXIT);
    if (consent != Json(true)) throw RefusalError(exit_texts::CONFIRM_EXIT_CONSENT);
    bool snapshot_error = false;
    std::optional<Json> kept_snapshot;
    {
        std::lock_guard lock(state_lock_);
        const double age = platform_.clock().monotonic() - exit_.at;
        // The missing id is tested before it is dereferenced. An age of exactly 300 seconds still
        // passes, 300.1 does not, and the negated form also rejects an age that is not a number.
        if (!exit_id.is_string() || !exit_.id || exit_id.get<std::string>() != *exit_.id ||
            !(age <= exit_texts::EXIT_ID_LIFETIME_S)) {
            throw RefusalError(exit_texts::EXIT_ID_INVALID);
        }
        // Copied, because the lock is released before the records are read again.
        snapshot_error = exit_.snapshot_error;
        kept_snapshot = exit_.snapshot;
    }
    // 2. A fresh look at what is pending.
    if (!snapshot_error) {
        try {
            Json fresh = pending_snapshot();
            // A difference does not refuse the exit. If two settings were pending at the question
            // and a third was added since, the snapshot of three replaces the old one and the exit
            // goes on.
            if (!kept_snapshot || fresh != *kept_snapshot) {
                log()->info("Registros de restauração atualizados antes da saída autorizada.");
                kept_snapshot = std::move(fresh);
            }
        } catch (...) {
            snapshot_error = true;
            log()->error("Histórico mudou/ficou ilegível durante a saída ({}); será preservado.",
                         failure_kind(std::current_exception()));
        }
    }
    // 3. The id is spent from here on, whatever follows.
    {
        // Spending the id before the restoration keeps a second click from starting another one:
        // it gets EXIT_ID_INVALID. An exit that fails later needs a new prepare_exit.
        std::lock_guard lock(state_lock_);
        exit_.id.reset();
        exit_.snapshot = kept_snapshot;
        exit_.snapshot_error = snapshot_error;
    }
    begin_exit_restoration();
    // Ends the restoration state on each return and on an exception, including the early return
    // for an update that did not start. Without it, the state begun above would outlast the exit.
    struct EndRestoration {
        DesktopAPI& api;
        ~EndRestoration() { api.end_exit_restoration(); }
    } end_restoration{*this};

    // 4. Update mode.
    bool update_mode = false;
    // If the waiting installer cannot be checked, `update_mode` stays false and the exit takes the
    // ordinary path, which restores everything.
    if (exit_updates_) {
        try {
            update_mode = exit_updates_->installer_waiting();
        } catch (...) {
            log()->warn("Atualização pendente não conferida ({}); saída sem atualização.", failure_kind(std::current_exception()));
        }
    }
    // 5. The restoration.
    Json results = Json::array();
    // A restoration that raises becomes one failed row; its backups stay recorded.
    const auto restore_with = [&](const std::function<Json()>& work) {
        try {
            append_rows(results, work());
        } catch (...) {
            logging::log_exception(*log(), spdlog::level::err,
                                   "Falha inesperada na restauração de saída; backups serão preservados.",
                                   std::current_exception());
            results.push_back(failed_row("Restauração", exit_texts::UNEXPECTED_RESTORE_FAILURE));
        }
    };
    const auto restore_all = [&] { restore_with([this] { return restore_work(); }); };
    // For an update only the session's temporary changes are released and the lasting ones stay
    // applied for the new version; an ordinary exit restores both.
    if (update_mode) {
        restore_with([this] { return restore_for_update(); });
    } else {
        restore_all();
    }
    platform_.checkpoint("exit.restored");
    // 6. and 7. What remains.
    bool unresolved = any_unresolved(results);
    bool check_failed = false;
    Json temporary = Json::array();
    std::optional<Json> latest;
    Json remaining;
    try {
        Json after = pending_snapshot();
        latest = after;
        // In update mode, lasting records are expected and do not count as leftovers. Doubt comes
        // from a temporary record still pending or a lasting one not in its applied state, and
        // only the temporary ones are listed as remaining.
        if (update_mode) {
            temporary = update_temporary_pending();
            if (!temporary.empty() || !persistent_update_state_is_valid()) unresolved = true;
            remaining = Json{{"power", nullptr}, {"settings", temporary}};
        } else {
            // On an ordinary exit, one record still pending is enough, even if each row reported
            // success.
            if (!snapshot_empty(after)) unresolved = true;
            remaining = std::move(after);
        }
    } catch (...) {
        log()->error("Não foi possível conferir pendências ao sair; backups preservados ({}).",
                     failure_kind(std::current_exception()));
        check_failed = true;
        unresolved = true;
        remaining = unknown_remaining("Conferência dos backups");
    }
    // 8. Any doubt postpones the update and restores everything.
    if (update_mode && (unresolved || !temporary.empty() || check_failed || snapshot_error)) {
        update_mode = false;
        {
            std::lock_guard lock(state_lock_);
            exit_.update_gate.reset();
        }
        restore_all();
        try {
            latest = pending_snapshot();
        } catch (...) {
            snapshot_error = true;
            results.push_back(failed_row("Restauração restante", "Backups preservados para revisão."));
        }
        // If the second reading fails, `latest` still holds the first one when that succeeded; the
        // unknown row is used only when neither did.
        remaining = latest ? *latest : unknown_remaining("Backups preservados");
        unresolved = any_unresolved(results);
        log()->warn("Atualização adiada; saída autorizada continua com os backups preservados.");
    }
    {
        std::lock_guard lock(state_lock_);
        exit_.snapshot_error = snapshot_error;
    }
    // 9. No reopening after a restart outlives an authorised exit.
    try {
        (void)restart_resume().cancel_pending();
    } catch (...) {
        log()->warn("Retomada pendente cancelada localmente; tarefa requer revisão ({}).",
                    failure_kind(std::current_exception()));
    }
    {
        // An earlier restart request must not remain set once this exit is authorised.
        std::lock_guard lock(state_lock_);
        exit_.restart_requested = false;
    }
    // 10. The installer's hand-off, announced to the next start before it is armed.
    if (update_mode) {
        const std::string marker = platform::path::join(data_dir_, UPDATE_RESUME_FILE);
        std::optional<std::string> gate;
        try {
            // The marker comes first because the next start has to find it; armed the other way
            // round, the installer could be set to run with no marker written.
            storage::atomic_write_json(platform_, marker,
                                       Json{{"schema", 1},
                                            {"at", unix_seconds(platform_.clock())},
                                            {"from_build", std::string(config::BUILD_LABEL)}});
            gate = exit_updates_->launch_after_exit();
            // A missing or empty gate is turned into an exception, so it shares the clean-up of a
            // failed write or launch.
            if (!gate || gate->empty()) throw std::runtime_error("sem arquivo de liberação");
        } catch (...) {
            log()->error("Atualização pós-saída não foi armada ({}).", failure_kind(std::current_exception()));
            try {
                // Removal is best effort: when the write itself failed there may be no marker, and
                // that must not hide the answer below.
                platform_.fs().remove_nofollow(marker);
            } catch (...) {
            }
            // The program stays open and still accepts requests, since stop_accepting comes later.
            // The offer is cleared, so the user has to choose to exit again and gets a new id.
            std::lock_guard lock(state_lock_);
            exit_.update_gate.reset();
            exit_.id.reset();
            exit_.snapshot.reset();
            exit_.snapshot_error = false;
            return Json{{"closed", false},
                        {"unresolved", false},
                        {"message", exit_texts::UPDATE_NOT_STARTED},
                        {"results", results}};
        }
        std::lock_guard lock(state_lock_);
        // Kept so that finish_exit can withdraw the hand-off if the window does not close.
        exit_.update_gate = gate;
    } else {
        std::lock_guard lock(state_lock_);
        exit_.update_gate.reset();
    }
    // 11. Authorised: from here every request under the lock is refused as closing.
    stop_accepting(true);
    // 12. The overlay, the benchmark hotkeys and the frame capture do not exist in this build.
    // 13. The report, kept for the next start.
    const Json report = services::exit_restore_report::build_report(results, remaining, snapshot_error, unresolved,
                                                                     journal::stamp(platform_.clock()));
    // A report that cannot be saved does not stop the exit; the reply still carries it.
    try {
        services::exit_restore_report::save_report(
            platform_, platform::path::join(data_dir_, services::exit_restore_report::REPORT_FILE), report);
    } catch (...) {
        log()->error("Relatório da saída não pôde ser salvo; backups mantidos.");
    }
    // 14.
    return Json{{"closed", true},
                {"unresolved", report.value("unresolved", true)},
                {"message", report.value("message", std::string())},
                {"exit_report", report},
                {"results", results}};
}

// Passes on a reply that did not authorise closing. For an authorised one it destroys the window
// and, if that throws, withdraws the update's hand-off, accepts requests again and answers with a
// refusal in place of the success.
Json DesktopAPI::finish_exit(Json reply) {
    if (!envelope::is_ok(reply) || !reply.contains("data") || reply["data"].value("closed", false) != true) return reply;
    const std::shared_ptr<WindowEvents> events = window();
    // Nothing to destroy, so the authorised reply stands.
    if (!events) return reply;
    try {
        events->destroy();
        return reply;
    } catch (const std::exception& e) {
        log()->error("Janela não encerrou: {}", logging::short_type_name(typeid(e)));
    }
    // The hand-off must not run the installer under a program that stays open; the next start
    // is no resumption after an update either.
    const auto gate = update_gate();
    if (gate) {
        if (exit_updates_) {
            // Disarming and removing the marker are tried separately: a failure of the first must
            // not leave the second undone.
            try {
                exit_updates_->disarm(*gate);
            } catch (...) {
                log()->error("Arquivo de liberação da atualização não foi removido.");
            }
        }
        try {
            platform_.fs().remove_nofollow(platform::path::join(data_dir_, UPDATE_RESUME_FILE));
        } catch (const platform::FsError& e) {
            // A marker that is already gone is the wanted result, so only other errors are logged.
            if (e.code() != platform::FsErrc::not_found) log()->error("Marca de retomada da atualização não foi removida.");
        } catch (...) {
            log()->error("Marca de retomada da atualização não foi removida.");
        }
    }
    {
        std::lock_guard lock(state_lock_);
        exit_.update_gate.reset();
    }
    // Undoes the stop_accepting of exit_app; otherwise the user could not choose to exit again
    // from the window that stayed open.
    resume_accepting();
    // `gate` is the copy taken before the reset, so it still tells whether lasting settings were
    // kept for an update or everything was restored.
    return envelope::refusal(gate ? exit_texts::WINDOW_NOT_CLOSED_UPDATE : exit_texts::WINDOW_NOT_CLOSED);
}

// ---- background, window and restart ----

Json DesktopAPI::continue_background(const Json& consent) {
    if (consent != Json(true)) throw RefusalError(exit_texts::CONFIRM_BACKGROUND);
    const std::shared_ptr<BridgeTray> icon = tray();
    // All conditions are tested before the exit offer is cleared, so a refusal here leaves a
    // pending confirmation usable.
    if (!icon || !icon->ready() || !has_window()) throw RefusalError(exit_texts::BACKGROUND_UNAVAILABLE);
    clear_exit_offer();
    icon->hide();
    // The result of hiding is read from the visibility state, so that success is not reported
    // while the window can still be seen.
    if (visible()) throw RefusalError(exit_texts::HIDE_FAILED);
    return Json{{"background", true}};
}

Json DesktopAPI::window_control(const Json& action) {
    // An action that is not a string becomes "", which the next test refuses.
    const std::string what = action.is_string() ? action.get<std::string>() : std::string();
    if (what != "minimize" && what != "close" && what != "drag") throw RefusalError(exit_texts::INVALID_WINDOW_CONTROL);
    const std::shared_ptr<WindowEvents> events = window();
    if (!events) throw RefusalError(exit_texts::NO_WINDOW);
    if (what == "minimize") {
        events->minimise();
    } else if (what == "close") {
        // The running change first: neither test waits for it.
        if (action_lock_.held() || point_busy()) throw RefusalError(exit_texts::WAIT_BEFORE_CLOSING);
        // Runs on the calling thread, unlike the request from can_close. The reply says
        // `requested` even if another exit request is under way and this one returns at once.
        request_exit();
    } else {
        events->drag();
    }
    return Json{{"requested", true}};
}

Json DesktopAPI::restart_computer(const Json& consent, const Json& reopen) {
    if (consent != Json(true)) throw RefusalError(exit_texts::CONFIRM_RESTART);
    if (!reopen.is_boolean()) throw RefusalError(exit_texts::INVALID_REOPEN);
    if (!platform_.system_info().is_windows()) throw RefusalError(exit_texts::RESTART_WINDOWS_ONLY);
    if (point_busy()) throw RefusalError(exit_texts::RESTART_POINT_BUSY);
    // Empty when reopening was not wanted or could not be arranged. Neither stops the restart;
    // only the message changes.
    std::optional<std::string> armed;
    if (reopen.get<bool>()) {
        try {
            armed = restart_resume().arm();
        } catch (...) {
            log()->warn("Reabertura automática indisponível; reinício autorizado segue sem ela.");
        }
    }
    {
        std::lock_guard lock(state_lock_);
        // Set before the command, because with a delay of 0 Windows may start ending the session
        // before run_command returns.
        exit_.restart_requested = true;
    }
    try {
        const auto result = services::winutil::run_command(
            platform_, *tracking_, {services::winutil::system32_exe(platform_, "shutdown.exe"), "/r", "/t", "0"},
            RESTART_TIMEOUT_S);
        // Thrown inside the try, so a refusal by Windows gets the same undoing as a command that
        // could not run or timed out.
        if (result.exit_code != 0) throw RefusalError(exit_texts::RESTART_REFUSED);
    } catch (...) {
        {
            std::lock_guard lock(state_lock_);
            exit_.restart_requested = false;
        }
        // Cancels just the reopening armed by this call. A failure to cancel is logged, and the
        // original error is still the one rethrown.
        if (armed) {
            try {
                restart_resume().cancel(*armed);
            } catch (...) {
                log()->warn("Retomada do reinício requer revisão no Agendador de Tarefas.");
            }
        }
        throw;
    }
    return Json{{"requested", true},
                {"reopen", armed.has_value()},
                {"message", armed ? exit_texts::RESTART_REQUESTED : exit_texts::RESTART_WITHOUT_REOPEN}};
}

// Created on first use and not replaced here, so the reference stays usable after the lock is
// released. The mutex keeps two first callers from creating two objects.
services::restart_resume::RestartResume& DesktopAPI::restart_resume() {
    std::lock_guard lock(resume_mutex_);
    if (!restart_resume_) {
        restart_resume_ = std::make_unique<services::restart_resume::RestartResume>(
            platform_, platform_.elevated_scripts(), *tracking_,
            executable_ ? *executable_ : platform_.processes().own_executable(), data_dir_);
    }
    return *restart_resume_;
}

// ---- the update's session-only restoration ----

namespace {

// The owners of a running session's temporary changes, with what the update's restoration says
// when one fails: its row's title and message, and its warning.
struct TemporaryStep {
    RestoreOrder order;
    const char* title;
    const char* message;
    const char* warning;  // {} is the error's type; a service's warning also names its title
};

constexpr const char* TEMPORARY_NOT_RELEASED = "Não foi possível confirmar a restauração deste ajuste temporário.";

// The order of the entries is the order of release in restore_for_update. The list also divides
// the owners: one not named here counts as lasting and is checked by
// persistent_update_state_is_valid.
constexpr TemporaryStep TEMPORARY_STEPS[] = {
    {RestoreOrder::game_qos, "Prioridade de rede do jogo", "Não foi possível liberar o ajuste temporário de rede.",
     "QoS de sessão não pôde ser encerrado para atualização: {}"},
    {RestoreOrder::game_session, "Sessão do jogo", "Não foi possível confirmar o encerramento dos ajustes temporários.",
     "Sessão do jogo não pôde ser encerrada para atualização: {}"},
    {RestoreOrder::profile_automation, "Perfil automático", "Não foi possível encerrar a automação temporária.",
     "Perfil automático não pôde ser desativado para atualização: {}"},
    {RestoreOrder::profile_extras, "Opções extras de perfis de jogos",
     "Não foi possível restaurar as opções temporárias do perfil.", "Opções extras do perfil não foram liberadas: {}"},
    {RestoreOrder::game_energy, "Eficiência do jogo", TEMPORARY_NOT_RELEASED, nullptr},
    {RestoreOrder::game_focus, "Windows durante a partida", TEMPORARY_NOT_RELEASED, nullptr},
    {RestoreOrder::game_services, "Serviços durante o jogo", TEMPORARY_NOT_RELEASED, nullptr},
    {RestoreOrder::background_priority, "Sincronizadores durante o jogo", TEMPORARY_NOT_RELEASED, nullptr},
    {RestoreOrder::work_energy, "Eficiência dos programas", TEMPORARY_NOT_RELEASED, nullptr},
    {RestoreOrder::work_priority, "Prioridade dos programas", TEMPORARY_NOT_RELEASED, nullptr},
};

bool temporary(RestoreOrder order) {
    return std::any_of(std::begin(TEMPORARY_STEPS), std::end(TEMPORARY_STEPS),
                       [order](const TemporaryStep& step) { return step.order == order; });
}

// An owner without a `pending` function, or one whose answer is not an array, counts as having
// nothing pending.
Json pending_of(const RestoreOwner& owner) {
    if (!owner.pending) return Json::array();
    Json rows = owner.pending();
    return rows.is_array() ? rows : Json::array();
}

}  // namespace

Json DesktopAPI::restore_for_update() {
    // Previews, offered ids and the cached inventory date from before this restoration, so they
    // are dropped before settings change under them.
    offers_.preview.reset();
    offers_.preview_id.reset();
    offers_.settings_id.reset();
    {
        std::lock_guard lock(state_lock_);
        inventory_.state.reset();
        inventory_.state_at = 0;
    }
    // Only the session's temporary changes go; the services of this list that are not built have
    // no owner and so nothing to release.
    Json results = Json::array();
    for (const TemporaryStep& step : TEMPORARY_STEPS) {
        // The table decides the order and this loop finds the matching owner. Each owner has its
        // own try, so one failure adds one failed row and the remaining steps still run.
        for (const RestoreOwner* owner : restore_owners_.in_order()) {
            if (owner->order != step.order || !owner->restore) continue;
            try {
                if (step.order == RestoreOrder::profile_extras) {
                    // By name: the composite's whole restoration would take its lasting base too.
                    std::vector<std::string> names;
                    for (const auto& row : profile_session_->extra_pending()) {
                        if (row.contains("name") && row["name"].is_string()) names.push_back(row["name"]);
                    }
                    // The rows are wrapped in an object because append_rows reads them from
                    // `results`. With no named extra pending, restore is not called.
                    if (!names.empty()) append_rows(results, Json{{"results", profile_session_->restore(names)}});
                } else {
                    append_rows(results, Json{{"results", owner->restore()}});
                }
            } catch (...) {
                const std::string kind = failure_kind(std::current_exception());
                if (step.warning) {
                    log()->warn(fmt::runtime(step.warning), kind);
                } else {
                    log()->warn("Ajuste temporário {} não foi liberado: {}", step.title, kind);
                }
                results.push_back(failed_row(step.title, step.message));
            }
        }
    }
    return Json{{"before_name", nullptr}, {"results", results}};
}

// Read after the restoration: a single row left here makes exit_app postpone the update.
Json DesktopAPI::update_temporary_pending() {
    Json out = Json::array();
    for (const RestoreOwner* owner : restore_owners_.snapshot_order()) {
        if (!temporary(owner->order)) continue;
        for (const auto& row : pending_of(*owner)) out.push_back(row);
    }
    return out;
}

// False sends exit_app back to a full restoration instead of the update, so a lasting change
// caught halfway is not handed to the new version.
bool DesktopAPI::persistent_update_state_is_valid() {
    const Json power = power_->pending();
    // No power record is fine. One without a `state` reads as "" and fails, like one in a state
    // other than "applied".
    if (!power.is_null() && power.value("state", "") != "applied") return false;
    for (const RestoreOwner* owner : restore_owners_.snapshot_order()) {
        if (temporary(owner->order)) continue;
        for (const auto& row : pending_of(*owner)) {
            if (!kept_as_applied(owner->order, row)) return false;
        }
    }
    return true;
}

}  // namespace velqora
