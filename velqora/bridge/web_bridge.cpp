/*
 * Carries each page request from its name to a JSON envelope, and builds and holds the services
 * that do the work. A request enters through call, which looks it up in the request table and
 * binds its arguments; work that must not overlap goes through action, which takes the action lock
 * and runs it in response, where exceptions become envelopes. The constructor creates the services
 * in a fixed order and registers the requests last. The flags shared between threads sit under
 * state_lock_, the system state and the inventory copy under info_lock_, and the inventory itself
 * under diagnosis_lock_. Closing clears accepting_, cancels the stop token and wakes the waiters;
 * resume_accepting allows work again with a new token.
 */
#include "velqora/bridge/web_bridge.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/window_event.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/diagnostics/load_evidence.hpp"
#include "velqora/services/discovery/game_config_locator.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/game_config/game_conflicts.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/discovery/game_launcher.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/roblox_bundle.hpp"
#include "velqora/services/game_config/roblox_options.hpp"
#include "velqora/services/game_config/sodium_options.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/game_targets.hpp"
#include "velqora/services/discovery/program_installations.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/recovery/restore_point.hpp"
#include "velqora/services/recovery/restart_resume.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/shell/autostart.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/services/tuning/network_assistance.hpp"
#include "velqora/services/tuning/network_preparation.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

// Looked up in the data folder at construction and deleted after the read, valid or not, so that a
// marker serves a single start.
constexpr const char* UPDATE_RESUME_FILE = "update_resume.json";
// The marker is a few dozen bytes; anything much larger is not one.
constexpr std::size_t UPDATE_RESUME_MAX_BYTES = 64 * 1024;
// In seconds, with the limit itself included: a marker stamped 1000 is accepted at 1900 and
// refused at 1901.
constexpr double UPDATE_RESUME_MAX_AGE_S = 900.0;

// What a name from the page may look like in the log.
std::string printable_name(std::string_view name) {
    // The filter works byte by byte, so an accented letter of two UTF-8 bytes becomes two question
    // marks. Line breaks and control characters are replaced too, so a name cannot start a line of
    // its own in the log.
    std::string out;
    for (const char c : name.substr(0, 64)) {
        const bool plain =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += plain ? c : '?';
    }
    // Added after the loop because the filter would replace its bytes. A name of 70 bytes gives 64
    // characters and the ellipsis; one of exactly 64 gives no ellipsis.
    if (name.size() > 64) out += "…";
    return out;
}

// Requests that are refused at once while another runs, like a change, but change nothing on
// the machine.
constexpr std::array<std::string_view, 3> UNCHANGING{"network_analysis", "analyze_network_options", "prepare_network_dns"};

// A request of the page that may have changed something: the internal callers, the read-only
// requests, the analyses, the inspections and the unchanging ones do not count.
bool counts_as_change(std::string_view request, LockKind kind) {
    // The empty test has to come first, since front() on an empty view is undefined.
    return !request.empty() && request.front() != '_' && kind == LockKind::change &&
           std::find(UNCHANGING.begin(), UNCHANGING.end(), request) == UNCHANGING.end();
}

double unix_now(platform::Clock& clock) {
    // Wall-clock time, because the marker was written by an earlier process and its stamp has to
    // mean the same in this one. The fraction of the second is kept.
    return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
}

// `update_resume.json` as the exit path writes it: schema 1, `at` a number (never a boolean) not
// older than 900 s and not in the future, `from_build` a text or a whole number.
bool update_resume_valid(const Json& doc, double now) {
    if (!doc.is_object()) return false;
    const auto schema = doc.find("schema");
    // The type is tested before the value, so a missing schema or one given as text ends here
    // without being compared.
    if (schema == doc.end() || !jsonutil::is_whole(*schema) || *schema != 1) return false;
    const auto at = doc.find("at");
    if (at == doc.end() || !at->is_number()) return false;
    const double when = at->get<double>();
    // The finite test is needed because comparisons with NaN are false, so NaN would pass both age
    // tests. With now at 5000, a stamp of 4100 passes, while 4099 is too old and 5001 lies in the
    // future.
    if (!std::isfinite(when) || when > now || now - when > UPDATE_RESUME_MAX_AGE_S) return false;
    const auto from = doc.find("from_build");
    return from != doc.end() && (from->is_string() || jsonutil::is_whole(*from));
}

}  // namespace

// Names the type of a held exception by throwing it again and catching it by reference, so typeid
// sees the class that was thrown and not the base it is caught as. The pointer must hold an
// exception: rethrowing a null one is undefined.
std::string failure_kind(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return logging::type_name(typeid(e));
    } catch (...) {
#if defined(__GNUC__)
        // A thrown value that is no std::exception, such as an int, still has a type the GNU ABI
        // can name; with other compilers only the fixed text below is left.
        if (const std::type_info* t = abi::__cxa_current_exception_type()) return logging::type_name(*t);
#endif
        return "exceção desconhecida";
    }
}

namespace {

// Gives a number only for a std::system_error of the system category, where the value is the
// operating system's own code. An error of another category leaves the try block without returning
// and ends, like the other exceptions, at the dash.
std::string failure_code(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::system_error& e) {
        if (e.code().category() == std::system_category()) return std::to_string(e.code().value());
    } catch (...) {
    }
    return "-";
}

// The update service as the exit flow asks it: an installer waiting, arming and disarming.
class AppUpdatesForExit final : public ExitUpdates {
public:
    explicit AppUpdatesForExit(services::app_updates::AppUpdates& updates) : updates_(updates) {}
    bool installer_waiting() override { return updates_.update_waiting(); }
    std::optional<std::string> launch_after_exit() override { return updates_.launch_after_exit(); }
    void disarm(const std::string& gate) override { updates_.disarm(gate); }

private:
    // Not owned: the adapter may be used only while the update service it was built from is alive.
    services::app_updates::AppUpdates& updates_;
};

}  // namespace

// ---- DesktopAPI ----

DesktopAPI::DesktopAPI(platform::Platform& platform, SettingsStore& settings, BridgeOptions options)
    : platform_(platform),
      settings_(settings),
      data_dir_(options.data_dir ? *options.data_dir : paths::data_dir(platform.environment())),
      assets_dir_(options.assets_dir ? *options.assets_dir : paths::assets_dir()),
      exit_updates_(std::move(options.exit_updates)),
      executable_(std::move(options.executable)),
      tracking_(std::make_unique<services::WriterTracking>(platform, data_dir_)),
      monitor_(platform.clock(),
               BackgroundMonitor::Hooks{
                   [this](const std::string& request, const std::function<Json()>& operation, double wait_s) {
                       // Background work takes the same action lock as the page's requests, so the
                       // two do not overlap. The monitor's stop signal serves as the give-up test,
                       // which lets a stop end a wait for the lock before its time is up.
                       return action(request, operation, wait_s, [this] { return monitor_.signal().is_set(); });
                   },
                   [this] { return completed_changes(); },
                   [this] { action_lock_.wake(); },
               }) {
    // The wiring order is fixed: a service is given the ones built before it. Each service is
    // added at its own step, with its monitor steps (monitor_.add_*); its requests are in the file
    // of their family (requests/).
    //  1. update resume marker
    read_update_resume();
    //  2. _updates: the update service (manifest address, signing key, build, channel, version)
    updates_ = std::make_unique<services::app_updates::AppUpdates>(
        platform_, options.updates_http ? *options.updates_http : platform_.https(), data_dir_,
        options.updates ? std::move(*options.updates) : services::app_updates::built_in_config());
    // The exit sees the updates through its own seam; tests may give their own.
    if (!exit_updates_) exit_updates_ = std::make_shared<AppUpdatesForExit>(*updates_);
    // No installer of an earlier run is left behind once its hand-off has had its turn.
    updates_->remove_stale(true);
    //  3. _work_energy      4. _obs_settings       5. _native_work (one per work program)
    //  6. _work_priority, _background_priority     7. _game_services, _game_energy
    //  8. _game_focus       9. _match_diagnostics 10. _code_settings, _work_marks
    // 11. _program_installations: the user's choices are read now, nothing is searched yet
    program_installations_ = std::make_unique<services::program_installations::ProgramInstallations>(
        platform_, platform::path::join(data_dir_, services::program_installations::RECORD_NAME));
    // 12. overview, work-program and offer fields: member initialisers
    // 13. _memory, _memory_ops                    14. _companions
    // 15. _game_apps, _cache_apps
    // 16. _network, _network_apps (its own memory assistant: its offers never mix with another
    //     review's)
    network_ = std::make_unique<services::network_analysis::NetworkAnalysis>(
        platform_, *tracking_, options.network_pause ? options.network_pause : services::load_evidence::sleeping_pause());
    network_apps_ = std::make_unique<services::network_assistance::NetworkAssistance>(platform_);
    // 17. _game_qos        18. _dns
    dns_ = std::make_unique<services::DNSCache>(platform_, platform_.elevated_scripts(), *tracking_);
    // 19. _auto_cleanup, _game_temp_cleanup
    // 20. automatic cleanup settings
    normalise_settings();
    // 21. _targets
    targets_ = std::make_unique<services::game_targets::GameTargets>(platform_);
    // 22. _frames           23. _game_session
    // 24. _benchmark_shortcuts                    25. _overlay; _settings is `settings_`
    // 26. _game_marks, _game_installations, _game_config_locator
    game_marks_ = std::make_unique<services::game_marks::GameMarks>(
        platform_, platform::path::join(data_dir_, services::game_marks::MARKS_FILE),
        options.adjustments ? options.adjustments->catalogue() : nullptr);
    {
        services::game_installations::Options detection;
        detection.record = platform::path::join(data_dir_, services::game_installations::RECORD_NAME);
        game_installations_ =
            std::make_unique<services::game_installations::GameInstallations>(platform_, std::move(detection));
    }
    game_config_locator_ = std::make_unique<services::game_config_locator::GameConfigLocator>(platform_);
    // 27. _ini_games
    build_ini_games();
    // 28. _autostart
    autostart_ = std::make_unique<services::autostart::Autostart>(
        platform_, platform::path::join(data_dir_, services::autostart::RECORD_FILE), nullptr,
        [this] { return services::autostart::launch_command(platform_, executable_); });
    // `options` is the constructor's own object and is emptied member by member. A moved member
    // must not be read further down, so the catalogue of options.adjustments has to be taken
    // above, before adjustments itself is moved.
    media_ = std::move(options.media);
    // 29. periodic shader cleaning stays off
    ensure_setting("shader_auto", 0);
    // 30. _community       31. _cleanup, _disk_cleanup                  32. _capture_permissions
    // 33. _maintenance_budget, _shaders
    // 34. _diagnosis, over the bridge's writer tracking
    diagnosis_ = options.diagnosis ? std::move(options.diagnosis)
                                   : std::make_shared<services::diagnosis::DiagnosisService>(
                                         platform_, *tracking_, platform_.gpu(), platform_.metrics());
    // 35. _power
    power_ = std::make_unique<services::power_adjustment::PowerAdjustment>(
        platform_, platform::path::join(data_dir_, services::power_adjustment::JOURNAL_FILE));
    // 36. _cpu_power
    cpu_power_ = std::make_unique<services::cpu_power::CpuPower>(
        platform_, platform::path::join(data_dir_, services::cpu_power::JOURNAL_FILE));
    // 37. monitor fields: `monitor_`; the previous session's recovery and the waiting restorations
    monitor_.add_first_run(FirstRunStep::recover_previous_session, "_recover_previous_session",
                           [this] { return recover_previous_session(); });
    monitor_.add_round(RoundStep::game_restorations, "restaurações aguardando",
                       [this] { retry_due_game_restoration(); });
    // 38. _display; an unconfirmed trial of a run that ended is recovered at the first run,
    // after a crash or an update only while its record is still "prepared".
    display_ = std::make_unique<services::display_adjustment::DisplayAdjustment>(
        platform_, platform::path::join(data_dir_, services::display_adjustment::RECORD_FILE), std::move(options.display));
    // The last callable is the condition for the step. It reads the flags when it is called, not
    // now, so a value given later through set_session_resume still counts.
    monitor_.add_first_run(
        FirstRunStep::recover_display_trial, "_recover_display_trial", [this] { return display_->recover_previous(); },
        [this] { return (!preserve_after_crash() && !resume_after_update_) || display_->has_prepared(); });
    // 39. _bin, _quick_cleanup, _startup           40. _minecraft, _sodium
    build_minecraft();
    // 41. _game_closure    42. _roblox, _game_conflicts
    build_roblox();
    build_game_conflicts();
    // 43. _minecraft_launcher
    minecraft_launcher_ = std::make_unique<services::game_launcher::GameLauncher>(
        platform_, platform::path::join(data_dir_, services::game_launcher::RECORD_FILE));
    // 44. _adjustments
    adjustments_ = options.adjustments
                       ? std::move(options.adjustments)
                       : std::make_shared<services::user_adjustment_journal::UserAdjustments>(
                             platform_, platform::path::join(data_dir_, services::user_adjustment_journal::MANUAL_FILE));
    // 45. _profile_session: no game services journal until the game session has one.
    profile_session_ = std::make_shared<services::gaming_adjustments::GamingAdjustments>(
        adjustments_,
        std::make_shared<services::session_tweaks::SessionTweaks>(
            platform_, platform::path::join(data_dir_, services::session_tweaks::PROFILE_FILE)),
        std::move(options.profile_services));
    // Whole restoration's owners built so far, each at its place.
    add_built_restore_owners();
    add_minecraft_owner();
    add_sodium_owner();
    add_roblox_owner();
    add_ini_game_owners();
    // 46. _automation
    // 47. review fields: member initialisers; _restore_point
    restore_point_ = options.restore_point ? std::move(options.restore_point)
                                           : std::make_shared<services::restore_point::RestorePoint>(
                                                 platform_, platform_.elevated_scripts(), *tracking_);
    game_scopes_ = std::move(options.game_scopes);
    add_minecraft_scope();
    add_ini_game_scopes();
    add_roblox_scope();
    // 48. _connection_options
    connection_options_ =
        std::make_unique<services::network_preparation::NetworkPreparation>(platform_, *profile_session_);
    // 49. exit, window-role, lock, closing and cache fields: member initialisers
    // 50. _valorant_fps
    build_valorant_fps();
    add_valorant_fps_owner();
    // 51. _roblox_bundle
    build_roblox_bundle();
    // 52. _stop and the preview fields: member initialisers
    // The analysis's sources: the ones given, else the bridge's own.
    analysis_sources_ = std::move(options.analysis);
    // Each source is filled in by itself, so the options may replace one and keep the others. The
    // default lambdas capture this and must not run after the bridge is gone.
    if (!analysis_sources_.inventory) {
        analysis_sources_.inventory = [this](const CancelToken& stop) {
            return services::diagnosis::to_json(diagnosis_->collect_static(&stop));
        };
    }
    if (!analysis_sources_.load) {
        // The plain form: three samples half a second apart, the thread sleeping between them.
        analysis_sources_.load = [this](const std::function<bool()>& cancelled) {
            // Built anew for each call, so the object carries nothing over from an earlier
            // analysis.
            const services::load_evidence::LoadEvidence evidence(platform_.metrics(), platform_.clock(),
                                                                 services::load_evidence::sleeping_pause());
            return evidence.analyze(cancelled);
        };
    }
    if (!analysis_sources_.session_rows) {
        analysis_sources_.session_rows = [this] { return profile_session_->analyze_extra(); };
    }
    overview_sources_ = std::move(options.overview);
    if (!overview_sources_.windows_rows) {
        overview_sources_.windows_rows = [this](const std::function<void(const Json&)>& progress) {
            return adjustments_->analyze(std::nullopt, progress);
        };
    }
    // Last, so that the services created above exist by the time their handlers are in the table.
    register_requests();
}

DesktopAPI::~DesktopAPI() {
    // First: the overview's thread reads every service.
    stop_overview();
    // The monitor's steps capture this and use display_, so the monitor has to stop before the
    // display is shut down below.
    if (monitor_.started()) stop_background_monitor();
    join_exit_requests();
    if (display_) display_->shutdown();
}

// Turns the marker file into resume_after_update_ and deletes it whatever the verdict. Errors end
// inside this method, because it runs in the constructor and a bad marker must not keep the bridge
// from being built.
void DesktopAPI::read_update_resume() {
    const std::string path = platform::path::join(data_dir_, UPDATE_RESUME_FILE);
    auto& fs = platform_.fs();
    bool valid = false;
    try {
        const platform::FileStat st = fs.stat_nofollow(path);
        // The usual case: no marker, nothing to delete, and resume_after_update_ keeps its initial
        // value.
        if (!st.exists) return;
        // Never read through a link in the user's data folder; it is deleted all the same.
        if (!st.is_directory && !st.is_reparse()) {
            const Json doc = jsonutil::parse(fs.read_file(path, UPDATE_RESUME_MAX_BYTES),
                                             jsonutil::ParseOptions{true, UPDATE_RESUME_MAX_BYTES, 16});
            valid = update_resume_valid(doc, unix_now(platform_.clock()));
        }
    } catch (...) {
        // A failure to look at, read or parse the file counts as an invalid marker. Control still
        // goes on to the deletion, so the same file is not met again at the next start.
        valid = false;
    }
    // Stored before the deletion, whose failure is only logged, so the resume does not depend on
    // the file going away.
    resume_after_update_ = valid;
    try {
        fs.remove_nofollow(path);
    } catch (const platform::FsError& e) {
        // A file that is already gone is the result wanted here, so only other errors are worth a
        // warning.
        if (e.code() != platform::FsErrc::not_found) {
            log()->warn("Marcador de retomada da atualização não pôde ser removido.");
        }
    } catch (...) {
        log()->warn("Marcador de retomada da atualização não pôde ser removido.");
    }
}

void DesktopAPI::normalise_settings() {
    // The interval counts only once the user switched the automatic cleanup on through its request.
    if (settings_.get("cleanup_minutes") != 0 && settings_.get("cleanup_policy") == 0) {
        // Goes through ensure_setting so that the zero holds for this run even when it cannot be
        // saved.
        ensure_setting("cleanup_minutes", 0);
    }
    // Read through setting() and not from the store, because the line above may have left its zero
    // only as an override.
    const Json minutes = setting("cleanup_minutes");
    const double m = jsonutil::is_whole(minutes) ? minutes.get<double>() : 0.0;
    // A time on the monotonic clock, which changes of the system date do not move. With 30 minutes
    // at a reading of 100 s, the cleanup is due at 100 + 1800 = 1900. With 0 minutes, or a value
    // that is not whole, the due time equals now, so this field alone does not tell whether the
    // cleanup is switched on.
    auto_cleanup_due_ = platform_.clock().monotonic() + m * 60.0;
}

// Makes a setting hold a value for this run, saved if possible. An override exists only while the
// last write of that key failed: if saving shader_auto = 0 throws, setting("shader_auto") answers
// 0 whatever the store holds. The lock covers comparison, write and override, so setting() does
// not see a state in between.
void DesktopAPI::ensure_setting(const std::string& key, const Json& value) {
    std::lock_guard lock(state_lock_);
    // The store already has the value, so nothing is written. An override left by an earlier
    // failure is dropped, since it would hide later values of the store.
    if (settings_.get(key) == value) {
        setting_overrides_.erase(key);
        return;
    }
    try {
        settings_.set(key, value);
        setting_overrides_.erase(key);
    } catch (...) {
        // A full disk or a read-only settings file must not stop the bridge (and with it the
        // crash watcher's restoration): the corrected value holds for this process.
        setting_overrides_[key] = value;
        logging::log_exception(*log(), spdlog::level::warn,
                               "Configuração " + key + " não pôde ser gravada; o valor corrigido vale nesta execução.",
                               std::current_exception());
    }
}

// Settings that ensure_setting may have corrected have to be read here: settings_.get alone does
// not know the overrides, which come first.
Json DesktopAPI::setting(std::string_view key) const {
    std::lock_guard lock(state_lock_);
    const auto it = setting_overrides_.find(std::string(key));
    if (it != setting_overrides_.end()) return *it;
    return settings_.get(key);
}

// Unlike ensure_setting, this lets a failed write reach the caller. The erase is then not reached,
// so an existing override stays in force.
void DesktopAPI::save_setting(const std::string& key, const Json& value) {
    std::lock_guard lock(state_lock_);
    settings_.set(key, value);
    setting_overrides_.erase(key);
}

double DesktopAPI::auto_cleanup_due() const {
    std::lock_guard lock(state_lock_);
    return auto_cleanup_due_;
}

// ---- services ----

Json DesktopAPI::static_inventory() {
    // Holding the shared pointer keeps the token alive through the collection even if
    // resume_accepting replaces stop_ meanwhile.
    const std::shared_ptr<CancelToken> stop = stop_token();
    std::lock_guard lock(diagnosis_lock_);
    // Collected once and then kept. The first caller does the slow read with diagnosis_lock_ held
    // and the others wait for its result. If the source throws, static_info stays empty and the
    // next call tries again.
    if (!inventory_.static_info) {
        inventory_.static_info = analysis_sources_.inventory(*stop);
        keep_static_copy();
    }
    return *inventory_.static_info;
}

// Edits the kept inventory in place and does nothing when none has been collected yet. The
// callback runs under diagnosis_lock_, and the copy for other readers is refreshed only once it
// has returned.
void DesktopAPI::update_static_inventory(const std::function<void(Json& inventory)>& change) {
    std::lock_guard lock(diagnosis_lock_);
    if (!inventory_.static_info) return;
    change(*inventory_.static_info);
    keep_static_copy();
}

// Must be called with diagnosis_lock_ held, because it reads static_info. info_lock_ is taken
// inside it, and code that needs both must keep that order or risk a deadlock. The copy lets
// kept_static_inventory answer without waiting for a collection in progress.
void DesktopAPI::keep_static_copy() {
    std::lock_guard lock(info_lock_);
    inventory_.static_copy = inventory_.static_info;
}

std::optional<Json> DesktopAPI::kept_static_inventory() const {
    std::lock_guard lock(info_lock_);
    return inventory_.static_copy;
}

// The slow read and the conversion to JSON run without info_lock_, which is taken only to put the
// result in place, so readers of the cached state are not held up. The time is stamped after the
// read, so the age counts from its end.
services::diagnosis::SystemState DesktopAPI::read_system_state() {
    const std::shared_ptr<CancelToken> stop = stop_token();
    services::diagnosis::SystemState state = diagnosis_->collect_state(stop.get(), true);
    Json fields = services::diagnosis::to_json(state);
    std::lock_guard lock(info_lock_);
    inventory_.state = std::move(fields);
    inventory_.state_at = platform_.clock().monotonic();
    return state;
}

// Returns the last state however old it is, even after invalidate_system_state, which touches only
// the time. It is empty until a first read has succeeded.
std::optional<Json> DesktopAPI::cached_system_state() const {
    std::lock_guard lock(info_lock_);
    return inventory_.state;
}

// Does not wait, so the returned lock may own nothing. The caller has to test owns_lock() and keep
// the object for as long as it reads.
std::unique_lock<std::mutex> DesktopAPI::try_diagnosis_read() {
    return std::unique_lock<std::mutex>(diagnosis_read_lock_, std::try_to_lock);
}

// Gives the result together with its time, even when action has since set that time to 0. Whether
// it is still fresh is for the caller to judge.
std::optional<std::pair<Json, double>> DesktopAPI::overview_cache() const {
    std::lock_guard lock(state_lock_);
    if (!overview_.cache) return std::nullopt;
    return std::make_pair(*overview_.cache, overview_.at);
}

// Stores without looking at overview_.generation, so a caller that took a while to compute the
// result has to compare the generation beforehand.
void DesktopAPI::set_overview_cache(Json result) {
    const double now = platform_.clock().monotonic();
    std::lock_guard lock(state_lock_);
    overview_.cache = std::move(result);
    overview_.at = now;
}

void DesktopAPI::invalidate_system_state() {
    std::lock_guard lock(info_lock_);
    // Minus infinity makes the age infinite, which is below no limit, so the next system_state
    // reads again. Zero would not do: with the clock at 20 and a limit of 60, an age of 20 would
    // still pass as fresh.
    inventory_.state_at = -std::numeric_limits<double>::infinity();
}

Json DesktopAPI::system_state(double max_age_s) {
    {
        const double now = platform_.clock().monotonic();
        std::lock_guard lock(info_lock_);
        // Strictly younger than the limit: a state 5 s old does not serve a limit of 5, and a
        // limit of 0 forces a read.
        if (inventory_.state && now - inventory_.state_at < max_age_s) return *inventory_.state;
    }
    // Outside the block above, since read_system_state takes info_lock_ itself. Two callers that
    // both find the state too old may both read it.
    return services::diagnosis::to_json(read_system_state());
}

// Gives no reading rather than wait: nothing is sampled while the window is not visible or while
// another thread holds diagnosis_lock_, as during the first inventory.
std::optional<DesktopAPI::LiveReading> DesktopAPI::sample_live() {
    if (!visible()) return std::nullopt;
    std::unique_lock lock(diagnosis_lock_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    const std::shared_ptr<CancelToken> stop = stop_token();
    const double now = platform_.clock().monotonic();
    // Processes are sampled only when PROCESS_SAMPLE_S has passed since the last time; the calls
    // in between take the sample without them.
    const bool with_processes = now - inventory_.process_at >= PROCESS_SAMPLE_S;
    LiveReading out;
    out.sample = diagnosis_->sample_live(with_processes, stop.get());
    // Set only once the sample has come back, so one that throws does not use up the interval.
    if (with_processes) inventory_.process_at = now;
    // Raised only for a reading that is handed out, so skipped or failed samples leave no gap in
    // the numbers.
    out.tick = ++inventory_.tick;
    return out;
}

Json DesktopAPI::last_optimization_results() const {
    std::lock_guard lock(state_lock_);
    return last_optimization_results_;
}

void DesktopAPI::set_last_optimization_results(Json rows) {
    std::lock_guard lock(state_lock_);
    last_optimization_results_ = std::move(rows);
}

void DesktopAPI::require_game_installation(const std::string& game_id) {
    // The Roblox graphics flags live in the Roblox installation; the Minecraft adapter's folder is
    // a known one, when it can be told.
    std::map<std::string, std::string> known;
    if (game_id == "minecraft" && minecraft_) {
        try {
            // An assignment evaluates its right side first, so if root_folder throws, the map is
            // left without an empty "minecraft" entry.
            known["minecraft"] = minecraft_->root_folder();
        } catch (const std::exception&) {
            // no folder to add: the detection looks on its own
        }
    }
    (void)game_installations_->require(game_id == "robloxflags" ? "roblox" : game_id, known);
}

// ---- requests ----

void DesktopAPI::register_requests() {
    // The page's whole API, family by family (requests/families.def).
    RequestFamily family(*this, requests_, family_state_);
    register_request_families(family);
}

// Answers a page request by name and turns what goes wrong into an envelope: an unknown name or
// unsuitable arguments become a refusal with a sentence, and an exception that escapes the handler
// becomes the generic failure.
Json DesktopAPI::call(std::string_view name, const Json& args) {
    try {
        const Request* request = requests_.find(name);
        if (request == nullptr) {
            // The name comes from the page as it is, so it is shortened and filtered before it is
            // logged.
            log()->warn("Solicitação desconhecida da página: {}", printable_name(name));
            return envelope::refusal("Solicitação desconhecida.");
        }
        Json bound;
        try {
            // Only the binding lies inside this inner try. A RefusalError that escapes the handler
            // itself goes to the outer catch and reaches the page as the generic failure.
            bound = RequestTable::bind(*request, args);
        } catch (const RefusalError& e) {
            return envelope::refusal(e.what());
        }
        return request->handler(bound);
    } catch (...) {
        // Handlers answer through the envelope; this is the last line.
        try {
            // Building or writing the message can throw as well, for example when memory runs out;
            // the try around it makes sure the page still gets its answer.
            logging::log_exception(*log(), spdlog::level::err,
                                   "Solicitação " + printable_name(name) + " falhou fora do envelope.",
                                   std::current_exception());
        } catch (...) {
        }
        return envelope::generic_failure();
    }
}

// Runs an operation and makes an envelope of its outcome. The text of a UserError goes to the
// page, while other failures give it only a generic answer and leave type, system code and step
// trail in the log. It takes no action lock; work that needs one comes through action.
Json DesktopAPI::response(const std::function<Json()>& operation, std::string_view context,
                          std::source_location where) {
    // Drops steps left by earlier work, so the trail logged on a failure belongs to this
    // operation.
    call_steps::clear();
    const auto run = [&] {
        if (context.empty()) return operation();
        const call_steps::Step step(context, where);
        return operation();
    };
    try {
        return envelope::success(run());
    } catch (const UserError& e) {
        // Only a user sentence reaches the page; anything else is logged below.
        return envelope::refusal(e.what());
    } catch (const OperationCancelled&) {
        // Long reads are cancelled when the program starts closing.
        if (!accepting()) return envelope::closing();
        // A cancellation while the bridge still accepts work has nothing to do with closing, so it
        // is logged as a failure. It carries no system error number, hence the fixed dash.
        const auto error = std::current_exception();
        const std::string steps = call_steps::describe(call_steps::trail());
        logging::log_exception(*log(), spdlog::level::err,
                               "Operação não confirmada: " + failure_kind(error) + "; winerror=-; etapas=" + steps,
                               error);
        return envelope::generic_failure();
    } catch (...) {
        const auto error = std::current_exception();
        const std::string steps = call_steps::describe(call_steps::trail());
        // An exception from the logging itself must not replace the answer to the page.
        try {
            logging::log_exception(*log(), spdlog::level::err,
                                   "Operação não confirmada: " + failure_kind(error) + "; winerror=" +
                                       failure_code(error) + "; etapas=" + steps,
                                   error);
        } catch (...) {
        }
        call_steps::clear();
        return envelope::generic_failure();
    }
}

// Runs an operation under the action lock, one at a time. Closing is tested before the wait,
// during it and after it, because accepting_ may change at each of those points. A read-only
// request takes the lock too, but leaves the overview and the count of changes alone.
Json DesktopAPI::action(std::string_view request, const std::function<Json()>& operation, std::optional<double> wait_s,
                        const std::function<bool()>& give_up, std::source_location where) {
    const LockKind kind = requests_.lock_kind(request);
    // An explicit wait_s wins over the kind, even when it is 0, which makes an analysis give up at
    // once on a held lock. Without it, only analyses wait.
    const double wait = wait_s ? *wait_s : (kind == LockKind::analysis ? ANALYSIS_LOCK_WAIT_S : 0.0);
    const bool waiting = wait > 0;
    {
        std::lock_guard lock(state_lock_);
        if (!accepting_) return envelope::closing();
        // Turns away only requests that would wait. One with no wait goes on to try the lock, and
        // is told it is busy if the lock is held.
        if (waiting && closing_restore_) return envelope::exit_restoration_busy();
    }
    bool obtained = false;
    if (waiting) {
        // The predicate answers true when the wait should end early. begin_exit_restoration and
        // stop_accepting set their flags before they wake the lock, so a waiter that tests again
        // finds the reason.
        obtained = action_lock_.acquire(platform_.clock(), wait, [&] {
            {
                std::lock_guard lock(state_lock_);
                if (!accepting_ || closing_restore_) return true;
            }
            // Called after the inner block has let go of state_lock_, so the caller's test may use
            // methods of the bridge that take that lock.
            return give_up && give_up();
        });
    } else {
        obtained = action_lock_.try_acquire();
    }
    // A failed attempt does not tell its reason, so the flags are read again. Closing comes before
    // the exit restoration, and what is left, a time-out, a give-up or a lock held by another, is
    // reported as busy.
    if (!obtained) {
        std::lock_guard lock(state_lock_);
        if (!accepting_) return envelope::closing();
        if (waiting && closing_restore_) return envelope::exit_restoration_busy();
        return envelope::busy();
    }
    // Frees the lock on each way out, exceptions included. It is declared before Invalidate and so
    // destroyed after it: the overview is marked stale and the change counted while the lock is
    // still held.
    struct Release {
        ActionLock& lock;
        ~Release() { lock.release(); }
    } release{action_lock_};
    {
        // stop_accepting may have run between obtaining the lock and this point, so the flag is
        // tested once more before any work starts.
        std::lock_guard lock(state_lock_);
        if (!accepting_) return envelope::closing();
    }
    if (kind == LockKind::read_only) return response(operation, request, where);

    {
        std::lock_guard lock(state_lock_);
        // If the generation was 7, it is 8 while the operation runs and 9 afterwards. An overview
        // begun at 7, or halfway through at 8, no longer matches at the end.
        ++overview_.generation;
    }
    // Also after a failure: the two raises make an overview computed meanwhile stale.
    struct Invalidate {
        DesktopAPI& api;
        bool change;
        ~Invalidate() {
            {
                std::lock_guard lock(api.state_lock_);
                // Only the time is reset; the cached result stays, and overview_cache still
                // returns it with the time 0.
                api.overview_.at = 0;
                ++api.overview_.generation;
            }
            // Counted after a failure as well, since a failed operation may have changed part of
            // what it set out to. Requests answered as busy or closing do not get this far and are
            // not counted.
            if (change) api.completed_changes_.fetch_add(1, std::memory_order_acq_rel);
        }
    } invalidate{*this, counts_as_change(request, kind)};
    return response(operation, request, where);
}

// ---- monitor ----

void DesktopAPI::start_background_monitor() { monitor_.start(); }

bool DesktopAPI::stop_background_monitor() { return monitor_.stop(); }

// The first-run condition of the display trial reads preserve_after_crash_, so the value has to be
// set before start_background_monitor to be sure to count there.
void DesktopAPI::set_session_resume(bool preserve_after_crash, bool resume_after_restart) {
    std::lock_guard lock(state_lock_);
    preserve_after_crash_ = preserve_after_crash;
    resume_after_restart_ = resume_after_restart;
}

std::optional<Json> DesktopAPI::recovery_notice() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return recovery_notice_;
}

void DesktopAPI::set_recovery_notice(std::optional<Json> notice) {
    std::lock_guard<std::mutex> lock(state_lock_);
    recovery_notice_ = std::move(notice);
}

// Takes the notice and empties the field under one lock, so two callers cannot both receive the
// same one.
std::optional<Json> DesktopAPI::take_recovery_notice() {
    std::lock_guard<std::mutex> lock(state_lock_);
    std::optional<Json> notice = std::move(recovery_notice_);
    // Moving from an optional leaves it engaged with an emptied value. Without the reset, the next
    // caller would get a notice with nothing in it.
    recovery_notice_.reset();
    return notice;
}

bool DesktopAPI::previous_recovered() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return previous_recovered_;
}

bool DesktopAPI::preserve_after_crash() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return preserve_after_crash_;
}

void DesktopAPI::set_preserve_after_crash(bool value) {
    std::lock_guard<std::mutex> lock(state_lock_);
    preserve_after_crash_ = value;
}

bool DesktopAPI::resume_after_restart() const {
    std::lock_guard<std::mutex> lock(state_lock_);
    return resume_after_restart_;
}

void DesktopAPI::set_resume_after_restart(bool value) {
    std::lock_guard<std::mutex> lock(state_lock_);
    resume_after_restart_ = value;
}

// ---- closing ----

bool DesktopAPI::accepting() const {
    std::lock_guard lock(state_lock_);
    return accepting_;
}

bool DesktopAPI::closing_restore() const {
    std::lock_guard lock(state_lock_);
    return closing_restore_;
}

bool DesktopAPI::exit_authorized() const {
    std::lock_guard lock(state_lock_);
    return exit_.authorized;
}

// Makes requests waiting for the action lock leave with the answer that an exit restoration is
// running, and keeps new ones from starting to wait. The flag is set before the wake so that woken
// waiters see it, and state_lock_ is released first because their test takes it.
void DesktopAPI::begin_exit_restoration() {
    {
        std::lock_guard lock(state_lock_);
        closing_restore_ = true;
    }
    action_lock_.wake();
}

// Needs no wake: clearing the flag gives no waiter a reason to leave.
void DesktopAPI::end_exit_restoration() {
    std::lock_guard lock(state_lock_);
    closing_restore_ = false;
}

void DesktopAPI::stop_accepting(bool authorized) {
    {
        std::lock_guard lock(state_lock_);
        accepting_ = false;
        // Only raises the flag: a call with false leaves an earlier authorization standing, and
        // resume_accepting takes it back.
        if (authorized) exit_.authorized = true;
        // Cancelled under the lock that guards the replacement of stop_, so the cancel reaches the
        // current token. accepting_ is already false by then, so response answers a cancelled read
        // with the closing envelope and not with a failure.
        stop_->cancel();
    }
    action_lock_.wake();
}

// Undoes stop_accepting when the program stays open after all, and withdraws the authorization to
// exit.
void DesktopAPI::resume_accepting() {
    std::lock_guard lock(state_lock_);
    accepting_ = true;
    exit_.authorized = false;
    // The token is replaced and not reset: work begun before the stop keeps its cancelled token
    // and still ends, while new work gets one that is not cancelled.
    stop_ = std::make_shared<CancelToken>();
}

std::shared_ptr<CancelToken> DesktopAPI::stop_token() const {
    std::lock_guard lock(state_lock_);
    return stop_;
}

std::uint64_t DesktopAPI::overview_generation() const {
    std::lock_guard lock(state_lock_);
    return overview_.generation;
}

double DesktopAPI::overview_at() const {
    std::lock_guard lock(state_lock_);
    return overview_.at;
}

// ---- window ----

void DesktopAPI::attach_window_events(std::shared_ptr<WindowEvents> events) {
    std::lock_guard lock(state_lock_);
    window_events_ = std::move(events);
}

bool DesktopAPI::has_window() const {
    std::lock_guard lock(state_lock_);
    return window_events_ != nullptr;
}

Json DesktopAPI::window_controls() const {
    // One copy of the pointer serves both questions, so the two answers describe the same window
    // even if another is attached meanwhile.
    const std::shared_ptr<WindowEvents> events = window();
    return Json{{"minimise", events != nullptr && events->can_minimise()}, {"drag", events != nullptr && events->can_drag()}};
}

std::vector<std::string> WindowEvents::open_files(const platform::OpenFileRequest&) {
    // The default for a window that has no file picker; one that has a picker overrides this
    // method.
    throw std::runtime_error("janela sem seletor de arquivos");
}

// An empty optional means that no window is attached. A window without a picker throws instead,
// which response turns into a failure.
std::optional<std::vector<std::string>> DesktopAPI::choose_files(const platform::OpenFileRequest& request) {
    const std::shared_ptr<WindowEvents> events = window();
    if (!events) return std::nullopt;
    return events->open_files(request);
}

void DesktopAPI::attach_tray(std::shared_ptr<BridgeTray> tray) {
    std::lock_guard lock(state_lock_);
    tray_ = std::move(tray);
}

void DesktopAPI::detach_tray() {
    // Declared outside the locked block so that, if this was the last reference, the tray is
    // destroyed after state_lock_ is released. A destructor that called back into the bridge would
    // otherwise meet a held lock.
    std::shared_ptr<BridgeTray> gone;
    {
        std::lock_guard lock(state_lock_);
        gone.swap(tray_);
    }
}

std::shared_ptr<BridgeTray> DesktopAPI::tray() const {
    std::lock_guard lock(state_lock_);
    return tray_;
}

bool DesktopAPI::tray_balloon(const std::string& message, const std::string& title) {
    const auto tray = this->tray();
    // The local shared pointer keeps the tray alive through the balloon even if detach_tray runs
    // in the meantime.
    if (!tray || !tray->ready()) return false;
    try {
        return tray->balloon(message, title);
    } catch (const std::exception& e) {
        log()->warn("Aviso da bandeja indisponível: {}", e.what());
        return false;
    }
}

// Clears the offer's id, snapshot and error mark together under one lock, so a reader holding it
// does not find an id beside another offer's snapshot. The authorization to exit is left as it is.
void DesktopAPI::clear_exit_offer() {
    std::lock_guard lock(state_lock_);
    exit_.id.reset();
    exit_.snapshot.reset();
    exit_.snapshot_error = false;
}

bool DesktopAPI::dispatch_event(const std::string& name, const Json& detail, spdlog::level::level_enum failure_level) {
    // Tested before the window is looked up, so a bad name is logged even when no window is
    // attached.
    if (!window_event::valid_name(name)) {
        log()->error("Evento de janela com nome inválido recusado: {}", printable_name(name));
        return false;
    }
    std::shared_ptr<WindowEvents> events;
    {
        std::lock_guard lock(state_lock_);
        // Copied out so that the dispatch below runs without state_lock_: the window may then call
        // back into the bridge, and the object lives on even if another is attached meanwhile.
        events = window_events_;
    }
    if (!events) return false;
    try {
        events->dispatch(name, detail);
        return true;
    } catch (...) {
        // The name goes in as it is, having passed valid_name above. The caller chooses the level,
        // since a lost event does not matter equally everywhere.
        logging::log_exception(*log(), failure_level, "Evento " + name + " não chegou à janela.",
                               std::current_exception());
        return false;
    }
}

// Sets no flag of its own: the state a waiter tests has to be changed before this is called, or
// the waiter finds no reason to stop waiting.
void DesktopAPI::wake_waiters() {
    action_lock_.wake();
    monitor_.nudge();
}

}  // namespace velqora
