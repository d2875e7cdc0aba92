#pragma once
// The UI bridge: `DesktopAPI` is the one object the front end talks to. It owns the services,
// the settings store and the window's event side; the page reaches it only through the request
// table (`call`), and every request answers a reply envelope. The requests themselves live in
// requests/, one file per family (requests/family.hpp says how one is added).
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velqora/bridge/background_monitor.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/task_runner.hpp"
#include "velqora/bridge/action_lock.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/game_scopes.hpp"
#include "velqora/bridge/request_table.hpp"
#include "velqora/bridge/restore_owners.hpp"
#include "velqora/platform/file_dialogs.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/tuning/cpu_power.hpp"
#include "velqora/services/tuning/network_analysis.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/shell/app_updates.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/services/diagnostics/display_adjustment.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/settings.hpp"

namespace velqora::services::user_adjustment_journal {
class UserAdjustments;
}
namespace velqora::services::gaming_adjustments {
class GamingAdjustments;
}
namespace velqora::services::game_services {
class GameServices;
}
namespace velqora::services::restore_point {
class RestorePoint;
}
namespace velqora::services {
class DNSCache;
}
namespace velqora::services::network_preparation {
class NetworkPreparation;
}
namespace velqora::services::network_assistance {
class NetworkAssistance;
}
namespace velqora::services::game_marks {
class GameMarks;
}
namespace velqora::services::game_targets {
class GameTargets;
}
namespace velqora::services::program_installations {
class ProgramInstallations;
}
namespace velqora::services::game_installations {
class GameInstallations;
}
namespace velqora::services::game_ini_options {
class GameIniOptions;
}
namespace velqora::services::game_config_locator {
class GameConfigLocator;
}
namespace velqora::services::game_launcher {
class GameLauncher;
}
namespace velqora::services::minecraft_options {
class MinecraftOptions;
}
namespace velqora::services::game_conflicts {
class GameConflicts;
}
namespace velqora::services::roblox_options {
class RobloxOptions;
}
namespace velqora::services::roblox_bundle {
class RobloxBundle;
}
namespace velqora::services::sodium_options {
class SodiumOptions;
}
namespace velqora::services::restart_resume {
class RestartResume;
}
namespace velqora::services::autostart {
class Autostart;
}

namespace velqora {

// ---- window events ----

// The window's side of events sent to the page: a `CustomEvent` named `name` (velqora-<event>)
// dispatched on `window` with `detail`. The page receives it only as window_event::statement,
// the one fixed dispatch whose name and detail are JSON literals; no text is ever joined into a
// script. The web host implements it; a bridge without a window has none.
class WindowEvents {
public:
    virtual ~WindowEvents() = default;
    virtual void dispatch(const std::string& name, const Json& detail) = 0;

    // What the exit and the window's controls ask of the window beside its events. Each fails
    // with an exception when the window cannot do it.
    // Runs the expression `script` in the page and answers its value; fails when no value
    // arrives within `timeout_s` or the script threw.
    virtual Json evaluate(const std::string& script, double timeout_s);
    // Shows the window, restored and out of its background state.
    virtual void show() {}
    virtual void minimise();
    // The system's move loop from the page's own title bar; AdjustmentError outside Windows.
    virtual void drag();
    // Whether minimise() and drag() can work here: the page offers only what can.
    virtual bool can_minimise() const { return false; }
    virtual bool can_drag() const { return false; }
    // Closes the window without asking; the window's loop then ends and the program shuts down.
    virtual void destroy();
    // The system's open-file dialog for the window's user (platform/file_dialogs.hpp): the chosen
    // paths, empty when the user cancelled. Fails when the window cannot show one.
    virtual std::vector<std::string> open_files(const platform::OpenFileRequest& request);
};

// What the exit asks of the application updates.
class ExitUpdates {
public:
    virtual ~ExitUpdates() = default;
    // A downloaded installer is waiting to be run.
    virtual bool installer_waiting() = 0;
    // Arms the hand-off that runs the installer once this process has ended and answers its gate
    // file; nothing or a failure: not armed.
    virtual std::optional<std::string> launch_after_exit() = 0;
    // Undoes an armed hand-off: without its gate file the installer does not run.
    virtual void disarm(const std::string& gate) = 0;
};

// ---- the tray ----

// The notification-area icon as the bridge uses it (`_tray`): whether background mode is
// possible, hiding the window into it, and a notice while the window is hidden. The window
// role creates it with the window and hands it over; a bridge without a window has none.
class BridgeTray {
public:
    virtual ~BridgeTray() = default;
    virtual bool ready() const = 0;
    // Hides the window to the tray; afterwards visible() says whether it worked.
    virtual void hide() = 0;
    // A notification balloon; false when the icon is not ready or it was refused.
    virtual bool balloon(const std::string& message, const std::string& title) = 0;
};

// The type name the logs give a failure.
std::string failure_kind(std::exception_ptr error);

// ---- the bridge ----

// What the PC analysis reads beyond the services it asks directly. Each has a default the bridge
// builds; a test may replace it.
struct AnalysisSources {
    // The static machine inventory (StaticInfo's fields); `stop` ends it when the bridge stops.
    // Default: collect_static of the diagnosis service.
    std::function<Json(const CancelToken& stop)> inventory;
    // The load evidence of three samples; `cancelled` is asked before each and answers true once
    // the bridge no longer accepts requests. Default: LoadEvidence's plain form on the platform's
    // metrics, sleeping between samples.
    std::function<Json(const std::function<bool()>& cancelled)> load;
    // The profile session's optional rows: its session experiments, then its pausable services.
    // Default: analyze_extra of `_profile_session`.
    std::function<Json()> session_rows;
    // A game analysis's installation check: returns when the installation is confirmed, else
    // refuses with its sentence. Default: DesktopAPI::require_game_installation.
    std::function<void(const std::string& game_id)> game_installation;
};

// What the page's window brings from above the bridge: its images by identifier and the full
// tutorial's address. A bridge without a window (the crash watcher's, most tests') has neither.
struct PageMedia {
    // The data address of an image identifier; raises the images' own refusals. Empty: every
    // identifier is refused as not allowed.
    std::function<std::string(const Json& identifier)> image_data;
    // The configured tutorial address, already checked; empty when there is none.
    std::string tutorial_url;
};

// What the optimization overview reads beyond the bridge's own services; an empty member takes
// the bridge's own. Tests replace them.
struct OverviewSources {
    // The Windows analysis's rows, `progress` called with the rows so far after each one.
    // Default: the analysis of `_adjustments`.
    std::function<Json(const std::function<void(const Json& rows)>& progress)> windows_rows;
    // The games and programs of the read-only installed-games batch ({games, warning}). Default:
    // none, so no game or program area is counted.
    std::function<Json()> batch;
};

struct BridgeOptions {
    // The data folder; by default the one the environment names (VELQORA_DATA_DIR, else the
    // per-user folder).
    std::optional<std::string> data_dir;
    // The installation's read-only assets folder; by default the one beside the program.
    std::optional<std::string> assets_dir;
    // The user-adjustment journal; by default one on user_adjustments.json in the data folder.
    std::shared_ptr<services::user_adjustment_journal::UserAdjustments> adjustments;
    // The profile session's service pauses; none until the game session's journal exists.
    std::shared_ptr<services::game_services::GameServices> profile_services;
    // Replacements for services the constructor would build (inventory, power plan, restore
    // points, cleanup, memory assistance, overlay) are added here with the services themselves.
    // The analysis's sources; an empty member takes the bridge's own.
    AnalysisSources analysis;
    // The overview's sources; an empty member takes the bridge's own.
    OverviewSources overview;
    // The network diagnosis's wait for its traffic sample; by default the thread sleeps.
    services::load_evidence::Pause network_pause;
    // `_restore_point`; by default one on the platform's elevated helpers and the bridge's writer
    // tracking.
    std::shared_ptr<services::restore_point::RestorePoint> restore_point;
    // The gate's game scopes by game id; none until game adapters exist.
    std::map<std::string, std::shared_ptr<GameOfferScope>> game_scopes;
    // The application updates as the exit sees them; by default the bridge's own update service.
    std::shared_ptr<ExitUpdates> exit_updates;
    // The program the reopening after a restart starts; by default the running one.
    std::optional<std::string> executable;
    // The update channel; by default the one this build was made with.
    std::optional<services::app_updates::UpdateConfig> updates;
    // The HTTPS client of the updates; by default the platform's (it must outlive the bridge).
    platform::Http* updates_http = nullptr;
    // The window's images and tutorial address.
    PageMedia media;
    // The refresh-rate trial's backend, clocks and watcher start; by default the platform's.
    services::display_adjustment::Options display;
    // `_diagnosis`, the inventory service; by default one on the platform's adapters and metrics
    // and the bridge's writer tracking.
    std::shared_ptr<services::diagnosis::DiagnosisService> diagnosis;
};

class DesktopAPI {
public:
    // Builds every service in its fixed order. Starts no thread and opens no window, so the crash
    // watcher builds one without a window. `settings` must outlive the bridge.
    DesktopAPI(platform::Platform& platform, SettingsStore& settings, BridgeOptions options = {});
    // Stops the background monitor (waiting for its thread) before anything it uses goes away.
    ~DesktopAPI();
    DesktopAPI(const DesktopAPI&) = delete;
    DesktopAPI& operator=(const DesktopAPI&) = delete;

    // ---- the page's entry ----

    // Runs the request `name` with the page's positional arguments (a JSON array) and answers its
    // reply envelope. Never throws: an unknown name or wrong arguments are refused, anything
    // unexpected is the generic failure.
    Json call(std::string_view name, const Json& args = Json::array());
    const RequestTable& requests() const { return requests_; }

    // ---- envelope and lock, for the requests and the internal callers ----

    // `_response`: the operation's result as the success form, or the failure form it earned.
    // A `context` (the request's name) is the outermost call step of an unexpected failure,
    // recorded at `where` (where its family registered it, or the internal caller).
    Json response(const std::function<Json()>& operation, std::string_view context = {},
                  std::source_location where = std::source_location::current());
    // `_action`: runs the operation for `request` under the action lock, through the envelope,
    // as the table's lock kind of that name says. Without `wait_s` the wait is the request's own
    // (ANALYSIS_LOCK_WAIT_S for an analysis, else none). Internal callers pass their own names,
    // which begin with "_", are outside the table and so are changes that are not counted;
    // `give_up` ends a wait early (a stopping monitor), answered as busy.
    Json action(std::string_view request, const std::function<Json()>& operation,
                std::optional<double> wait_s = std::nullopt, const std::function<bool()>& give_up = {},
                std::source_location where = std::source_location::current());
    // Whether a change is running (the tray, the window's closing and the overview only look).
    bool action_busy() const { return action_lock_.held(); }
    int action_waiters() const { return action_lock_.waiters(); }
    // Page requests that ran under the lock and may have changed something (neither read-only
    // nor an analysis), counted once each after they ended.
    std::uint64_t completed_changes() const noexcept { return completed_changes_.load(std::memory_order_acquire); }

    // ---- the background monitor ----

    void start_background_monitor();
    // Stops the monitor and the live components it drives; waits a bounded time for the thread.
    // True when no monitor thread is left running.
    bool stop_background_monitor();
    BackgroundMonitor& monitor() { return monitor_; }
    // `monitor_stop`.
    MonitorSignal& monitor_stop() { return monitor_.signal(); }
    // Set by the crash watcher's session start before the monitor starts.
    void set_session_resume(bool preserve_after_crash, bool resume_after_restart);
    // `_previous_recovered`: the session guard dealt with the previous session at start-up.
    void set_previous_recovered(bool recovered);

    // ---- whole restoration ----

    // `_restore_work`: every owner's records restored in the fixed order, one row per outcome;
    // {"before_name": the restored power plan's name or null, "results"}. Never raises for a
    // failing owner; works without a window and without the monitor.
    Json restore_work();
    // `_pending_snapshot`: {"power": the pending power-plan record or null, "settings": every
    // owner's pending rows in the snapshot's order}. Raises what an owner's `pending` raises.
    Json pending_snapshot();
    // `_recover_previous_session`: keeps a confirmed previous session or restores it; the rows of
    // the restoration, empty when nothing was restored.
    Json recover_previous_session();
    // `_retry_game_restoration`: retries the scopes whose program closed (or opened, where the
    // program restores its own preferences) and tells the page, or the tray while hidden.
    Json retry_game_restoration();
    // Owners are added by the constructor at their place; also by tests.
    void add_restore_owner(RestoreOwner owner);
    // `_game_restore_waiting`.
    std::set<std::string> game_restore_waiting() const;
    const RestoreOwners& restore_owners() const { return restore_owners_; }

    // ---- the restoration page (selective_restoration.cpp) ----

    // `_restore_choices`: every owner's choices read afresh, the power plan's first, each owner
    // all or nothing; a failing owner adds a read warning instead. The warnings come with the
    // choices, so each caller (the page's requests, the overview's own thread) has its own.
    RestoreChoices restore_choices();
    // `_restore_selected`: restores the chosen route identifiers, scope by scope in the fixed
    // order; {results, remaining, read_warnings}. Refuses an invalid or stale selection before
    // anything runs; a failing owner is one failed row.
    Json restore_selected(const Json& selection);
    // `_last_restore_summary`: {restored, review, remaining} of the last `restore`, or null.
    Json last_restore_summary() const;
    void set_last_restore_summary(Json summary);

    // ---- the optimization overview (overview.cpp) ----
    // Counted on a thread of its own, never under the action lock; a result of an older
    // generation is never shown.

    static constexpr double OVERVIEW_FRESH_S = 30.0;
    // `optimization_overview`: {paused: true}, the complete result (with `refreshing` while a new
    // one is computed) or the partial one; starts a computation when the cache is missing or
    // stale, or `force` is true. `force` must be a boolean ("Atualização inválida.").
    Json optimization_overview(const Json& force);
    // `optimization_overview_progress`: the progress of the current generation while a
    // computation runs or once it completed; otherwise an empty object.
    Json optimization_overview_progress();
    // `_start_optimization_overview_refresh`: false while the action lock is held, the bridge is
    // stopping or the thread could not start; true when one was started or one runs.
    bool start_optimization_overview_refresh();
    // Ends the overview: no computation starts any more, and a running one is joined (it ends at
    // its next check).
    void stop_overview();

    // ---- the crash watcher's session (session_guard) ----

    // `_recovery_notice`: the notice the previous run or the start-up recovery left, for the page.
    std::optional<Json> recovery_notice() const;
    void set_recovery_notice(std::optional<Json> notice);
    // The notice for the start-up payload, handed over once: the page shows it a single time.
    std::optional<Json> take_recovery_notice();
    // `_previous_recovered` as set_previous_recovered left it.
    bool previous_recovered() const;
    // `_preserve_after_crash`: adjustments of a crashed run were kept, or restoration left items.
    bool preserve_after_crash() const;
    void set_preserve_after_crash(bool value);
    // `_resume_after_restart`: the previous run ended with an orderly shutdown record that asked
    // to resume.
    bool resume_after_restart() const;
    void set_resume_after_restart(bool value);

    // ---- closing state ----

    bool accepting() const;
    bool closing_restore() const;
    bool exit_authorized() const;
    // The exit restoration begins / ends: waiting requests are refused meanwhile.
    void begin_exit_restoration();
    void end_exit_restoration();
    // The bridge stops accepting requests under the action lock and cancels the stop token;
    // `authorized` marks a confirmed exit whose restoration finished.
    void stop_accepting(bool authorized);
    // Back to open (the user cancelled, or the window could not close): a new stop token.
    void resume_accepting();
    // `_stop`: cancelled when the bridge stops accepting requests; long reads take it.
    std::shared_ptr<CancelToken> stop_token() const;

    // ---- close, exit and restart (exit_flow.cpp) ----

    // `_can_close`: the window's closing event. Allowed after a confirmed exit or while Windows
    // closes the window; refused while a change or a restore point runs; otherwise refused and
    // the exit is asked for on a thread of its own. Without a window the bridge stops and allows.
    bool can_close();
    // `_request_exit`: prepares the exit and hands it to the page, or to the native notice when
    // the page cannot answer. Ignored while another one runs, the bridge is closing or a change
    // holds the lock.
    void request_exit();
    // `_native_exit_notice`: the system's boxes for the exit request's payload (its reply data,
    // or {"error"}); a yes confirms the exit.
    void native_exit_notice(const Json& payload);
    // The request bodies of the exit family, run under the action lock.
    Json prepare_exit();
    Json exit_app(const Json& exit_id, const Json& consent);
    // What exit_app does once the lock is released: the window of a confirmed exit goes.
    Json finish_exit(Json reply);
    Json continue_background(const Json& consent);
    Json restart_computer(const Json& consent, const Json& reopen);
    // Outside the lock.
    Json window_control(const Json& action);
    // `_restore_for_update`: the session-only restoration before an update (before_name, results).
    Json restore_for_update();
    // `_update_temporary_pending`: what the update's restoration should have left nothing of.
    Json update_temporary_pending();
    // `_persistent_update_state_is_valid`: every lasting change is applied and confirmed.
    bool persistent_update_state_is_valid();
    // The window's session-closing handler: Windows itself closes the window.
    void set_system_shutdown(bool on);
    // Windows called its shutdown off: the restart the user asked for is no longer under way.
    void clear_restart_request();
    // The same: any armed one-shot reopening is revoked and removed (its failure reaches the caller).
    void cancel_pending_resume();
    bool restart_requested() const;
    // The gate file of an armed installer hand-off.
    std::optional<std::string> update_gate() const;

    // ---- state read by other parts of the program ----

    bool resume_after_update() const noexcept { return resume_after_update_; }
    std::uint64_t overview_generation() const;
    double overview_at() const;
    const std::string& data_dir() const { return data_dir_; }
    // The installation's read-only assets folder.
    const std::string& assets_dir() const { return assets_dir_; }
    platform::Platform& platform() { return platform_; }
    // `_adjustments`: the user's own Windows adjustments (shared with the plain analysis).
    services::user_adjustment_journal::UserAdjustments& adjustments() { return *adjustments_; }
    // `_profile_session`: the manual game profile's composite over `_adjustments`, its session
    // experiments and its service pauses.
    services::gaming_adjustments::GamingAdjustments& profile_session() { return *profile_session_; }
    // A setting as the program uses it: the stored value, unless the bridge had to correct it and
    // could not save the correction (then the corrected value, for this process).
    Json setting(std::string_view key) const;
    // Saves a setting and drops a correction the bridge kept for it; refusals and write failures
    // are passed on.
    void save_setting(const std::string& key, const Json& value);
    double auto_cleanup_due() const;

    // ---- services, built once by the constructor ----

    services::WriterTracking& tracking() { return *tracking_; }
    // `_updates`: the application updates. The exit flow asks `update_waiting()` for update
    // mode, arms with `launch_after_exit()` and undoes an armed hand-off with `disarm(gate)`.
    services::app_updates::AppUpdates& updates() { return *updates_; }
    // `_diagnosis`.
    services::diagnosis::DiagnosisService& diagnosis() { return *diagnosis_; }
    // The network diagnosis (its request comes with the network page; the session's QoS test asks
    // its require_recent).
    services::network_analysis::NetworkAnalysis& network() { return *network_; }
    // `_network_apps`: the browsers and sync apps offered for closing before a match.
    services::network_assistance::NetworkAssistance& network_apps() { return *network_apps_; }
    // `_dns`: the DNS client cache flush and its elevated launcher.
    services::DNSCache& dns() { return *dns_; }
    // `_targets`: the running games and applications a capture, session or automation acts on;
    // no request of its own.
    services::game_targets::GameTargets& targets() { return *targets_; }
    // `_connection_options`: the network options over `_profile_session`.
    services::network_preparation::NetworkPreparation& connection_options() { return *connection_options_; }
    // `_power`: the user's power-plan switches.
    services::power_adjustment::PowerAdjustment& power() { return *power_; }
    // `_cpu_power`: the processor power settings.
    services::cpu_power::CpuPower& cpu_power() { return *cpu_power_; }
    // `_restore_point`: Windows restore points.
    services::restore_point::RestorePoint& restore_point() { return *restore_point_; }
    // `_display`: the refresh-rate trial over display_adjustment.json.
    services::display_adjustment::DisplayAdjustment& display() { return *display_; }
    // `_autostart`: start with Windows, with the start command of the running (or given) program.
    services::autostart::Autostart& autostart() { return *autostart_; }
    const PageMedia& media() const { return media_; }
    // The game scope of `game` (a game id), or null when it is not one.
    GameOfferScope* game_scope(const Json& game);
    // `_program_installations`: whether each work and companion program is installed and running,
    // with the user's choices in program_installations.json.
    services::program_installations::ProgramInstallations& program_installations() { return *program_installations_; }
    // `_game_marks`: which Windows adjustments were applied for each game.
    services::game_marks::GameMarks& game_marks() { return *game_marks_; }
    services::game_installations::GameInstallations& game_installations() { return *game_installations_; }
    // `_game_config_locator`: where each INI game keeps its settings file, and its one choice list.
    services::game_config_locator::GameConfigLocator& game_config_locator() { return *game_config_locator_; }
    const AnalysisSources& analysis_sources() const { return analysis_sources_; }

    // `_static`: the static machine inventory (StaticInfo's fields), collected once with the stop
    // token under the diagnosis lock. A collection that fails is raised and nothing is kept, so
    // the next caller tries again.
    Json static_inventory();
    // `_state`: the machine state (the active plan read again) read now and kept as its fields,
    // under the information lock only while the kept copy changes.
    services::diagnosis::SystemState read_system_state();
    // The kept machine state; nothing before one was read.
    std::optional<Json> cached_system_state() const;
    // The diagnosis-read lock, only ever tried: owned when no other diagnosis read (the support
    // report, the system information) runs; the caller holds it for its read.
    std::unique_lock<std::mutex> try_diagnosis_read();
    // The last complete overview with its monotonic time; nothing while none is kept.
    std::optional<std::pair<Json, double>> overview_cache() const;
    // Keeps a complete overview computed now (the overview's computation stores its result here).
    void set_overview_cache(Json result);
    // Changes the kept inventory under the same lock; nothing when there is none yet.
    void update_static_inventory(const std::function<void(Json& inventory)>& change);
    // A copy of the kept inventory, read without waiting for a collection that runs; nothing
    // before one was kept.
    std::optional<Json> kept_static_inventory() const;
    // The next system-information request reads the system state afresh (after a change).
    void invalidate_system_state();
    // The kept machine state's fields when they were read less than `max_age_s` ago, else the
    // state read now (read_system_state) and kept.
    Json system_state(double max_age_s);
    // One live sample of the diagnosis page (`_diagnosis_lock`, only ever tried): nothing while
    // the window is hidden or another sample, or a collection of the inventory, holds the lock.
    // Processes are included when PROCESS_SAMPLE_S passed since the last sample that had them;
    // `tick` is the number of samples served, this one included.
    struct LiveReading {
        services::diagnosis::LiveSample sample;
        std::uint64_t tick = 0;
    };
    static constexpr double PROCESS_SAMPLE_S = 12.0;
    std::optional<LiveReading> sample_live();

    // `_last_optimization_results`: {title, status, message} of the first rows of the last batch
    // that reached its end; empty before one did.
    Json last_optimization_results() const;
    void set_last_optimization_results(Json rows);

    // `_require_game_installation`: returns when the game's installation is confirmed by the
    // installed-game detection ("robloxflags" is checked as "roblox"), else refuses with the
    // detection's sentence.
    void require_game_installation(const std::string& game_id);
    // `_require_gta_legacy_installation`: the GTA V installation confirmed and holding the
    // Legacy executable, else its refusal.
    void require_gta_legacy_installation();
    // `_ini_games`: the settings adapter of each INI game, in catalogue order; null for an id
    // that is not one.
    services::game_ini_options::GameIniOptions* ini_game(std::string_view id);
    const std::vector<std::unique_ptr<services::game_ini_options::GameIniOptions>>& ini_games() const {
        return ini_games_;
    }
    // `_minecraft`: the Minecraft Java options adapter over minecraft_options.json.
    services::minecraft_options::MinecraftOptions& minecraft() { return *minecraft_; }
    // `_valorant_fps`: VALORANT's second adapter, on the Riot frame-rate limits of the selected
    // account (valorant_fps.json), with the primary adapter's running probe and installation hook.
    services::game_ini_options::GameIniOptions& valorant_fps() { return *valorant_fps_; }
    // `_game_conflicts`: the review of game settings changed after the program's own change.
    services::game_conflicts::GameConflicts& game_conflicts() { return *game_conflicts_; }
    // `_analyze_valorant_limits`: the VALORANT analysis `data` with the Riot limits merged in
    // (the Riot review is cleared first); never refuses for a Riot problem.
    Json analyze_valorant_limits(const Json& data, const Json& hardware, const Json& preferences);
    // `_apply_valorant_limits`: the VALORANT apply, split between the primary and the Riot adapter.
    Json apply_valorant_limits(const Json& token, const Json& selected, const Json& consent);
    // `_roblox`: the Roblox options adapter over roblox_options.json.
    services::roblox_options::RobloxOptions& roblox() { return *roblox_; }
    // `_roblox_bundle`: the one Roblox review, bound again to `_roblox` and the robloxflags
    // adapter on every use.
    services::roblox_bundle::RobloxBundle& roblox_bundle();
    // `_minecraft_launcher`: the launcher the user chose, over minecraft_launcher.json.
    services::game_launcher::GameLauncher& minecraft_launcher() { return *minecraft_launcher_; }
    // The Minecraft card's state (the options and their companion mod's, then the running
    // client's folder); raises what reading a journal or a settings file raises.
    std::string minecraft_card_state();
    // `_sodium`: the Sodium options adapter over sodium_options.json, on the Minecraft folder and
    // running probe of `_minecraft`; its apply pins that folder before its journal names it.
    services::sodium_options::SodiumOptions& sodium() { return *sodium_; }

    // ---- the review ----

    // The open review and the offers beside it; most are read and cleared by several families
    // (the analysis, the gate, the batch apply, the game session, the restorations). Read and
    // changed only by requests under the action lock, which serialises them.
    struct Offers {
        std::optional<Json> preview;
        std::optional<std::string> preview_id;
        double preview_at = 0;
        std::optional<Json> settings_offer;
        std::optional<std::string> settings_id;
        double settings_at = 0;
        std::optional<double> point_verified_at;
        std::optional<Json> review_security;
        std::map<std::string, Json> game_points;
        std::optional<double> session_point_at;
        std::map<std::string, Json> local_backup_approvals;
        std::optional<Json> point_skip_offer;
        std::optional<std::string> point_skipped_id;
        std::optional<std::string> analysis_profile_id;
        std::optional<std::string> optimization_game;
        std::optional<std::string> work_program;
        std::optional<Json> work_extras;
        std::optional<Json> work_analysis_diagnostic;
        std::optional<Json> installed_game_batch;
        std::optional<Json> minecraft_mod_offer;
        std::optional<Json> valorant_fps_review;
    };
    Offers& offers() { return offers_; }

    // ---- the restore-point and local-backup gate (restore_gate.cpp) ----
    // A change is written only when its review or game offer is protected: by a restore point
    // Windows confirmed within 24 hours, bound to it, or by the user's approval to continue with
    // the program's own backups. Called under the action lock by the requests that write.

    // `_recent_point_seconds`: seconds left of the session's point (1 to 86,400), or 0.
    std::int64_t recent_point_seconds();
    // Creates a Windows restore point and counts it as the session's, made 86,400 s minus its
    // validity ago; refuses (RefusalError) with `not_confirmed` unless Windows created or found
    // one and verified it, or when its validity is not within 1 to 86,400 s. Its result.
    Json create_session_point(const std::string& not_confirmed);
    // `_bind_recent_pc_point`: binds a recent point to the open PC review;
    // {point_confirmed true, point_valid_seconds} or {point_confirmed false}.
    Json bind_recent_pc_point();
    // `_bind_recent_game_point`: binds a recent point to a game analysis's offer for 300 s; the
    // result with point_confirmed and point_valid_seconds (at most 300) added, or unchanged.
    Json bind_recent_game_point(const std::string& game, const Json& result);
    // `_require_point`: returns when the PC review (or the installed-games batch `batch_id`) is
    // protected, else refuses with a RefusalError.
    void require_point(const std::optional<std::string>& batch_id = std::nullopt);
    // `_require_game_point`: the same for one game offer.
    void require_game_point(const std::string& game, const std::string& offer_id);
    // `_renew_pc_review`: for the protected review `token`, checks the gate and renews the
    // lifetimes of the review and of the offers beside it; nothing for any other token.
    void renew_pc_review(const Json& token);
    // `_local_backup_approved`: whether the approval of `scope` ("pc" or a game id) holds for `token`.
    bool local_backup_approved(const std::string& scope, const std::string& token);
    // Binds the session's point to the open PC review (mode "point"); both must exist.
    void bind_point_to_review();
    // The id of the open installed-games batch review, or null.
    Json installed_batch_id() const;

    // ---- the window ----

    void attach_window_events(std::shared_ptr<WindowEvents> events);
    bool has_window() const;
    // What the window's own title bar may offer: {"minimise": bool, "drag": bool} (both false
    // without a window).
    Json window_controls() const;
    // The window's open-file dialog; nothing without a window (the crash watcher's bridge).
    std::optional<std::vector<std::string>> choose_files(const platform::OpenFileRequest& request);
    // `_visible`: the window is shown (the window's own handlers and the tray keep it).
    bool visible() const { return visible_.load(); }
    void set_visible(bool visible) { visible_.store(visible); }
    // `_tray`: handed over by the window role (nothing before, after and without a window).
    void attach_tray(std::shared_ptr<BridgeTray> tray);
    void detach_tray();
    std::shared_ptr<BridgeTray> tray() const;
    // A notice for a hidden window as a tray balloon; false when there is no ready tray or it
    // was refused.
    bool tray_balloon(const std::string& message, const std::string& title = "Velqora");
    // Forgets the exit id and its snapshot (the user went on in the background instead).
    void clear_exit_offer();
    // Sends a window event to the page; false without a window, for a name that is not
    // window_event::valid_name, or when the host failed (logged at `failure_level`).
    bool dispatch_event(const std::string& name, const Json& detail,
                        spdlog::level::level_enum failure_level = spdlog::level::warn);

    // Makes every wait of the bridge (action lock, monitor) look at the clock again now; for a
    // clock that was moved by hand.
    void wake_waiters();

private:
    // Constructor steps that the bridge does itself.
    void read_update_resume();
    void normalise_settings();
    // Writes `value` when the stored value differs; a failed write is logged and the value is
    // kept for this process only.
    void ensure_setting(const std::string& key, const Json& value);
    void register_requests();
    void add_built_restore_owners();
    // Step 27: the INI games' adapters; their gate scopes and restoration owners.
    void build_ini_games();
    void add_ini_game_scopes();
    void add_ini_game_owners();
    // Step 40: the Minecraft Java options adapter and the Sodium one on its folder; their
    // restoration owners.
    void build_minecraft();
    void add_minecraft_owner();
    void add_sodium_owner();
    // Step 42: the conflict review over the game adapters built so far.
    void build_game_conflicts();
    // Step 50: the Riot limits adapter and its restoration owner.
    void build_valorant_fps();
    void add_valorant_fps_owner();
    // Steps 42 and 51: the Roblox adapter and the bundle; Roblox's owner and gate scope.
    void build_roblox();
    void build_roblox_bundle();
    void add_roblox_owner();
    void add_roblox_scope();
    void add_minecraft_scope();
    void restore_owner(const RestoreOwner& owner, Json& results);
    // The review, the power-plan offer and the cached machine state no longer describe the
    // machine once something was restored.
    void discard_review_state();
    void set_waiting(const std::string& scope, bool waiting);
    // The monitor's round: the waiting restorations, at most every 5 s.
    void retry_due_game_restoration();
    bool send_restoration_event(const Json& detail);

    platform::Platform& platform_;
    SettingsStore& settings_;
    std::string data_dir_;
    std::string assets_dir_;
    // What the request families keep for their handlers (their offers, counters); declared before
    // the table, so the handlers go first.
    std::vector<std::shared_ptr<void>> family_state_;
    RequestTable requests_;

    // locks
    mutable std::mutex state_lock_;  // short changes of the fields below; never held while a service runs
    ActionLock action_lock_;
    std::mutex diagnosis_lock_;
    mutable std::mutex info_lock_;
    std::mutex diagnosis_read_lock_;
    // Serialises starting and joining the overview's thread (`_overview_lock` is the `running`
    // flag under state_lock_: a mutex must be released by the thread that took it).
    std::mutex overview_thread_mutex_;
    std::thread overview_thread_;
    // Copies the kept inventory for kept_static_inventory (under diagnosis_lock_).
    void keep_static_copy();

    // window role
    std::shared_ptr<WindowEvents> window_events_;
    std::shared_ptr<BridgeTray> tray_;
    std::atomic<bool> visible_{true};

    // closing
    bool accepting_ = true;
    bool closing_restore_ = false;
    std::shared_ptr<CancelToken> stop_ = std::make_shared<CancelToken>();

    // exit (exit_flow.cpp)
    void start_exit_request();
    void join_exit_requests();
    // The one-shot reopening after a restart, built on first use.
    services::restart_resume::RestartResume& restart_resume();
    std::mutex resume_mutex_;
    std::unique_ptr<services::restart_resume::RestartResume> restart_resume_;
    bool point_busy();
    std::shared_ptr<WindowEvents> window() const;
    std::shared_ptr<ExitUpdates> exit_updates_;
    std::optional<std::string> executable_;
    std::mutex exit_threads_mutex_;
    std::vector<std::thread> exit_threads_;
    struct ExitState {
        bool authorized = false;
        bool notifying = false;
        std::optional<std::string> id;
        double at = 0;
        std::optional<Json> snapshot;
        bool snapshot_error = false;
        std::optional<std::string> update_gate;
        bool restart_requested = false;
        bool system_shutdown = false;
    } exit_;

    // update resume
    bool resume_after_update_ = false;

    // the application updates
    std::unique_ptr<services::app_updates::AppUpdates> updates_;

    // the processor power settings over cpu_power.json
    std::unique_ptr<services::cpu_power::CpuPower> cpu_power_;
    // the refresh-rate trial over display_adjustment.json
    std::unique_ptr<services::display_adjustment::DisplayAdjustment> display_;
    // the program installations over program_installations.json
    std::unique_ptr<services::program_installations::ProgramInstallations> program_installations_;
    // the game marks over game_windows_marks.json
    std::unique_ptr<services::game_marks::GameMarks> game_marks_;
    std::unique_ptr<services::game_installations::GameInstallations> game_installations_;
    std::unique_ptr<services::game_config_locator::GameConfigLocator> game_config_locator_;
    std::vector<std::unique_ptr<services::game_ini_options::GameIniOptions>> ini_games_;
    std::unique_ptr<services::minecraft_options::MinecraftOptions> minecraft_;
    std::unique_ptr<services::game_ini_options::GameIniOptions> valorant_fps_;
    std::unique_ptr<services::game_conflicts::GameConflicts> game_conflicts_;
    std::unique_ptr<services::roblox_options::RobloxOptions> roblox_;
    std::unique_ptr<services::roblox_bundle::RobloxBundle> roblox_bundle_;
    std::unique_ptr<services::game_launcher::GameLauncher> minecraft_launcher_;
    std::unique_ptr<services::sodium_options::SodiumOptions> sodium_;
    // start with Windows over autostart.json and the Run value
    std::unique_ptr<services::autostart::Autostart> autostart_;
    PageMedia media_;
    // the last batch's rows
    Json last_optimization_results_ = Json::array();
    // the last restoration's counts
    Json last_restore_summary_;

    // inventory caches
    struct InventoryCache {
        std::optional<Json> static_info;
        std::optional<Json> static_copy;  // under info_lock_: readers that must not wait for a scan
        std::optional<Json> state;
        double state_at = 0;
        std::uint64_t tick = 0;
        double process_at = -std::numeric_limits<double>::infinity();
    } inventory_;

    // overview: under state_lock_; the callbacks are copied out before they are called
    struct Overview {
        std::optional<Json> progress;
        std::optional<Json> cache;
        std::optional<Json> partial;
        double at = 0;
        std::uint64_t generation = 0;
        bool running = false;
        bool stopped = false;
        std::function<void()> check;
        std::function<void(const Json& areas, std::string_view scope)> publish;
    } overview_;
    OverviewSources overview_sources_;
    // `_compute_optimization_overview`, on the overview's thread.
    void compute_optimization_overview(std::uint64_t generation);
    // The computation for `generation` is still wanted: the generation is current, the action
    // lock is free and the bridge is not stopping.
    bool overview_current(std::uint64_t generation) const;

    // services
    std::unique_ptr<services::WriterTracking> tracking_;
    std::shared_ptr<services::diagnosis::DiagnosisService> diagnosis_;
    std::unique_ptr<services::network_analysis::NetworkAnalysis> network_;
    std::unique_ptr<services::network_assistance::NetworkAssistance> network_apps_;
    std::unique_ptr<services::game_targets::GameTargets> targets_;
    std::unique_ptr<services::DNSCache> dns_;
    std::unique_ptr<services::power_adjustment::PowerAdjustment> power_;
    std::shared_ptr<services::restore_point::RestorePoint> restore_point_;
    std::map<std::string, std::shared_ptr<GameOfferScope>> game_scopes_;
    AnalysisSources analysis_sources_;

    Offers offers_;

    // background monitor
    double automation_due_ = 0;
    std::set<std::string> game_restore_waiting_;
    double game_restore_due_ = 0;
    double auto_cleanup_due_ = 0;
    std::optional<double> auto_cleanup_last_;
    bool preserve_after_crash_ = false;
    bool resume_after_restart_ = false;
    bool previous_recovered_ = false;
    std::optional<Json> recovery_notice_;

    // settings the bridge corrected without being able to save them
    Json setting_overrides_ = Json::object();

    std::atomic<std::uint64_t> completed_changes_{0};

    // services
    std::shared_ptr<services::user_adjustment_journal::UserAdjustments> adjustments_;
    std::shared_ptr<services::gaming_adjustments::GamingAdjustments> profile_session_;
    std::unique_ptr<services::network_preparation::NetworkPreparation> connection_options_;
    // Whole restoration's owners; filled by the constructor only.
    RestoreOwners restore_owners_;

    // Last member: destroyed first, so its thread never outlives what it uses.
    BackgroundMonitor monitor_;
};

}  // namespace velqora
