/*
 * Restores changes still in force when the window process ends without an orderly exit.
 * SessionGuard, in that process, deals with the previous run's record, writes its own as active
 * and starts a detached watcher; shutdown and finish later change the record's state. The watcher
 * runs watch, which waits for the process to go and restores through a headless bridge if the
 * record is still active. Token, process id with creation time, and boot identity tie a record to
 * one run. begin comes first, since shutdown and finish act on a record carrying this guard's
 * token. Outcomes reach the user as notices.
 */
#include "velqora/bridge/session_guard.hpp"

#include <chrono>
#include <cmath>
#include <thread>

#include "velqora/base/command_line.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/ids.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/host/paths.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/system_info.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/recovery/restart_tracker.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::session_guard {

namespace {

auto logger() { return logging::get("velqora.recovery"); }

constexpr const char* INVALID_RECORD = "Registro da sessão do Velqora inválido.";

// Both scripts open the same way: the payload, and the environment the started process gets -
// the launcher's own with the payload's variables over it, since a process that WMI starts does
// not inherit it.
constexpr const char* LAUNCH_OPENING = R"PS($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$names = @($request.environment.PSObject.Properties | Microsoft.PowerShell.Core\ForEach-Object { $_.Name })
$environment = @()
foreach ($entry in [Environment]::GetEnvironmentVariables().GetEnumerator()) {
    if ($names -notcontains [string]$entry.Key) { $environment += ([string]$entry.Key + '=' + [string]$entry.Value) }
}
foreach ($pair in $request.environment.PSObject.Properties) { $environment += ($pair.Name + '=' + [string]$pair.Value) }
)PS";

// ShowWindow 0 (hidden), CreateFlags 8 (a detached process): not a child of the window process.
constexpr const char* CIM_LAUNCH = R"PS($startup = CimCmdlets\New-CimInstance -ClassName Win32_ProcessStartup -ClientOnly -Property @{ ShowWindow = [uint16]0; CreateFlags = [uint32]8; EnvironmentVariables = [string[]]$environment }
$arguments = @{ CommandLine = [string]$request.command; CurrentDirectory = [string]$request.cwd; ProcessStartupInformation = [ciminstance]$startup }
$result = CimCmdlets\Invoke-CimMethod -ClassName Win32_Process -MethodName Create -Arguments $arguments
Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject ([ordered]@{ code = [int]$result.ReturnValue; pid = [int]$result.ProcessId }) -Compress
)PS";

// The second way to start the watcher, through the [wmiclass] accelerator instead of CimCmdlets.
// It answers with the same {code, pid} object, so detached_launch reads both alike.
constexpr const char* WMI_LAUNCH = R"PS($startup = ([wmiclass]'Win32_ProcessStartup').CreateInstance()
$startup.ShowWindow = [uint16]0
$startup.CreateFlags = [uint32]8
$startup.EnvironmentVariables = [string[]]$environment
$result = ([wmiclass]'Win32_Process').Create([string]$request.command, [string]$request.cwd, $startup)
Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject ([ordered]@{ code = [int]$result.ReturnValue; pid = [int]$result.ProcessId }) -Compress
)PS";

Json example_payload() {
    return Json{{"command", "\"C:\\Program Files\\Velqora\\Velqora-Recovery.exe\" --session-guard 4242 1767000000.125 " +
                                std::string(64, 'a')},
                {"cwd", "C:\\Program Files\\Velqora"},
                {"environment", {{"VELQORA_DATA_DIR", "C:\\Users\\jogador\\AppData\\Local\\Velqora"}}}};
}

const platform::ScriptRegistration CIM_REGISTRATION(CIM_LAUNCH_SCRIPT,
                                                    [] { return std::vector{cim_launch_request(example_payload())}; });
const platform::ScriptRegistration WMI_REGISTRATION(WMI_LAUNCH_SCRIPT,
                                                    [] { return std::vector{wmi_launch_request(example_payload())}; });

// A value that is not text is given as its JSON, the number 5 as "5" for instance; absent and null
// give an empty text.
std::string text_or_empty(const Json& row, const char* field) {
    const auto it = row.find(field);
    if (it == row.end() || it->is_null()) return {};
    return it->is_string() ? it->get<std::string>() : it->dump();
}

// Anything in `power` except null or an empty list or object counts as pending, and so does a
// non-empty `settings` list. {"power": null, "settings": []} gives false; one settings row is
// enough for true.
bool remaining_in(const Json& snapshot) {
    const Json power = snapshot.value("power", Json());
    const Json settings = snapshot.value("settings", Json::array());
    const bool power_pending = !(power.is_null() || ((power.is_array() || power.is_object()) && power.empty()));
    return power_pending || (settings.is_array() && !settings.empty());
}

Json preserved_notice(const std::string& message) {
    Json notice = plain_notice(message);
    notice["remaining"] = true;
    notice["preserved"] = true;
    return notice;
}

std::string data_path(const std::string& data_dir, const char* name) { return platform::path::join(data_dir, name); }

// The watcher's own failure, for the next start to show.
void leave_watcher_notice(platform::Platform& platform, const std::string& data_dir);

void delete_file(platform::Platform& platform, const std::string& path) {
    if (platform.fs().stat_nofollow(path).exists) platform.fs().remove_nofollow(path);
}

// Uses the same conversion as parent_state, which compares the two doubles for exact equality;
// converting in another way here would make a living parent look gone.
double own_created(platform::Platform& platform) {
    return services::created_seconds(platform.processes().own_creation_time());
}

std::string boot_of(platform::Platform& platform, const std::string& data_dir) {
    services::WriterTracking tracking(platform, data_dir);
    services::restart_tracker::BootIdentity boot(platform, platform.metrics(), tracking);
    return boot.value();
}

}  // namespace

// ---- the pieces ----

std::optional<Json> read_record(platform::Platform& platform, const std::string& data_dir, const std::string& name) {
    const std::string path = platform::path::join(data_dir, name);
    // No file is an empty result, while a file that exists and cannot be used raises. begin relies
    // on the difference: the first is a first start, the second a run with no orderly end.
    if (!platform.fs().stat_nofollow(path).exists) return std::nullopt;
    try {
        return storage::read_json_strict(platform, path, Json::object(), MAX_FILE_BYTES);
    } catch (const storage::StateFileError& e) {
        // A file that could not be read keeps its own exception; the other kinds become one
        // refusal with a fixed sentence.
        if (e.kind() == storage::StateFileErrorKind::unreadable) throw;
        throw RefusalError(INVALID_RECORD);
    }
}

ParentState parent_state(platform::Platform& platform, std::int64_t pid, double created) {
    // Ids outside 1 to 0xFFFFFFFF belong to no process, and the cast below would wrap them:
    // 4294967297 would be looked up as 1.
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return ParentState::gone;
    std::optional<platform::ProcessIdentity> id;
    try {
        id = platform.processes().identity(static_cast<std::uint32_t>(pid));
    } catch (const std::exception&) {
        return ParentState::unknown;  // the system would not say: it may well be there
    }
    if (!id) return ParentState::gone;
    if (id->creation_time == 0) return ParentState::unknown;  // there, but closed to us
    // The id alone does not prove that this is the parent, since Windows reuses ids. `created`
    // must therefore come back from the command line as the very same double.
    return services::created_seconds(id->creation_time) == created ? ParentState::alive : ParentState::gone;
}

bool parent_alive(platform::Platform& platform, std::int64_t pid, double created) {
    return parent_state(platform, pid, created) != ParentState::gone;
}

// Errs towards true: an unanswered metric or an exception counts as a shutdown, and watch then
// leaves the restoration to the next start. Outside Windows the answer is false.
bool windows_shutting_down(platform::Platform& platform) {
    try {
        if (!platform.system_info().is_windows()) return false;
        const auto metric = platform.system_info().system_metric(platform::SHUTTING_DOWN_METRIC);
        return !metric || *metric != 0;
    } catch (const std::exception&) {
        return true;
    }
}

// detached_launch handles 0 before it calls this. A code without its own sentence keeps its number
// in the text, so 8 is shown as (WMI 8).
std::string launch_failure(std::int64_t code) {
    switch (code) {
        case 2: return "Acesso negado pelo Windows (WMI 2).";
        case 3: return "Permissão insuficiente no Windows (WMI 3).";
        case 9: return "Auxiliar ou pasta não encontrado (WMI 9).";
        case 21: return "Parâmetro recusado pelo Windows (WMI 21).";
        default: return "Windows não iniciou o auxiliar (WMI " + std::to_string(code) + ").";
    }
}

// The opening must come first, because the launch part uses the $request and $environment it sets.
platform::ScriptRequest cim_launch_request(const Json& payload) {
    return platform::script_request(CIM_LAUNCH_SCRIPT, std::string(LAUNCH_OPENING) + CIM_LAUNCH, payload);
}

platform::ScriptRequest wmi_launch_request(const Json& payload) {
    return platform::script_request(WMI_LAUNCH_SCRIPT, std::string(LAUNCH_OPENING) + WMI_LAUNCH, payload);
}

// Tries CIM and then WMI, and returns the first valid process id that comes with code 0. Otherwise
// it raises LaunchError with the last refusal heard: if CIM answers 2 and WMI does not answer, the
// user reads the sentence for 2; if neither gives a code, LAUNCH_NO_ANSWER.
std::uint32_t detached_launch(platform::Platform& platform, services::WriterTracking& tracking,
                              const std::vector<std::string>& args, const std::string& cwd, const Json& environment) {
    if (args.empty()) throw InternalError("detached_launch without a program");
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    const Json payload{{"command", command_line::build<char>(args.front(), rest)},
                       {"cwd", cwd},
                       {"environment", environment.is_object() ? environment : Json::object()}};
    std::optional<std::string> failure;
    for (const auto& request : {cim_launch_request(payload), wmi_launch_request(payload)}) {
        Json answer;
        try {
            answer = services::machine_experiments::ps(platform, tracking, request, LAUNCH_TIMEOUT_S);
        } catch (const std::exception& e) {
            logger()->info("Início destacado por {} não respondeu ({}).", request.name, logging::short_type_name(typeid(e)));
            continue;
        }
        const Json code = answer.is_object() ? answer.value("code", Json()) : Json();
        if (!code.is_number_integer()) continue;
        const Json pid = answer.value("pid", Json());
        if (code.get<std::int64_t>() == 0 && pid.is_number_integer() && pid.get<std::int64_t>() > 0 &&
            pid.get<std::int64_t>() <= 0xFFFFFFFFLL) {
            return static_cast<std::uint32_t>(pid.get<std::int64_t>());
        }
        // A success without a process to show for it confirms nothing.
        const std::int64_t value = code.get<std::int64_t>();
        failure = value == 0 ? std::string(LAUNCH_NO_ANSWER) : launch_failure(value);
    }
    throw LaunchError(failure.value_or(LAUNCH_NO_ANSWER));
}

Json plain_notice(const std::string& message) {
    return Json{{"message", message}, {"remaining", false}, {"preserved", false}};
}

// Keeps the last NOTICE_ROWS rows. If the limit were 3, five rows would start at index 2 and leave
// rows 2, 3 and 4. `remaining` comes from the caller, so the headline follows what is still
// pending and not the statuses of the rows.
Json restoration_notice(const Json& rows, bool remaining) {
    Json results = Json::array();
    if (rows.is_array()) {
        const std::size_t first = rows.size() > NOTICE_ROWS ? rows.size() - NOTICE_ROWS : 0;
        for (std::size_t i = first; i < rows.size(); ++i) {
            const Json& row = rows[i].is_object() ? rows[i] : Json::object();
            results.push_back(Json{{"title", text::cut_characters(text_or_empty(row, "title"), ROW_TITLE_CHARACTERS)},
                                   {"status", text::cut_characters(text_or_empty(row, "status"), ROW_TITLE_CHARACTERS)},
                                   {"message", text::cut_characters(text_or_empty(row, "message"), ROW_MESSAGE_CHARACTERS)}});
        }
    }
    return Json{{"message", remaining ? RESTORED_SOME : RESTORED_ALL},
                {"remaining", remaining},
                {"preserved", false},
                {"restored", true},
                {"results", results}};
}

void write_notice(platform::Platform& platform, const std::string& data_dir, Json notice) {
    // The stored form is the state files' one; rows go, oldest first, until the reader takes it.
    while (jsonutil::dump_state(notice).size() > MAX_FILE_BYTES) {
        auto results = notice.find("results");
        if (results == notice.end() || !results->is_array() || results->empty()) break;
        results->erase(results->begin());
    }
    storage::atomic_write_json(platform, data_path(data_dir, NOTICE_FILE), notice);
}

namespace {

// Swallows its own failure after logging it: watch calls this when something has already gone
// wrong and must still return in the ordinary way.
void leave_watcher_notice(platform::Platform& platform, const std::string& data_dir) {
    try {
        write_notice(platform, data_dir, preserved_notice(WATCHER_FAILED));
    } catch (const std::exception& e) {
        logger()->error("Aviso do restaurador independente não gravado ({}).", logging::short_type_name(typeid(e)));
    }
}

}  // namespace

// ---- the restoration ----

HeadlessBridge::HeadlessBridge(platform::Platform& platform, const std::string& data_dir) {
    settings_ = std::make_unique<SettingsStore>(platform, platform::path::join(data_dir, "settings.json"));
    BridgeOptions options;
    options.data_dir = data_dir;
    api_ = std::make_unique<DesktopAPI>(platform, *settings_, std::move(options));
}

HeadlessBridge::~HeadlessBridge() = default;

// The snapshot is taken after restore_work, so `remaining` is what the restoration left behind and
// not what its rows claim. An exception from either call skips the preserve flag and the notice,
// and the caller has to report it.
Json recover(DesktopAPI& api) {
    const Json work = api.restore_work();
    const bool remaining = remaining_in(api.pending_snapshot());
    Json notice = restoration_notice(work.value("results", Json::array()), remaining);
    api.set_preserve_after_crash(remaining);
    write_notice(api.platform(), api.data_dir(), notice);
    return notice;
}

Json recover(platform::Platform& platform, const std::string& data_dir) {
    HeadlessBridge bridge(platform, data_dir);
    return recover(bridge.api());
}

// ---- the window process's half ----

SessionGuard::SessionGuard(DesktopAPI& api, GuardOptions options)
    : api_(api), options_(std::move(options)), token_(utils::hex_token(api.platform().random().bytes(32))) {
    // A launcher given in the options takes precedence. The default one captures `this`, so the
    // guard must stay where it was built.
    if (!options_.launch) {
        options_.launch = [this](const std::vector<std::string>& args, const std::string& cwd, const Json& environment) {
            return detached_launch(api_.platform(), api_.tracking(), args, cwd, environment);
        };
    }
}

// The form that watch and the next begin test: state, token and boot help decide whether to
// restore, pid and created which process's helpers to cancel. Outside Windows there is no watcher,
// and created is 0.0.
Json SessionGuard::active_record(const std::string& boot) const {
    platform::Platform& platform = api_.platform();
    return Json{{"token", token_},
                {"state", STATE_ACTIVE},
                {"boot", boot},
                {"restore_on_termination", true},
                {"pid", platform.processes().own_pid()},
                {"created", platform.system_info().is_windows() ? own_created(platform) : 0.0}};
}

void SessionGuard::write_record(const Json& record) {
    storage::atomic_write_json(api_.platform(), data_path(api_.data_dir(), RECORD_FILE), record);
}

std::string SessionGuard::fresh_boot() { return boot_of(api_.platform(), api_.data_dir()); }

// No record means false; one that cannot be read raises to the caller. The token test keeps this
// run from overwriting the record of another.
bool SessionGuard::record_is_ours() {
    const auto record = read_record(api_.platform(), api_.data_dir(), RECORD_FILE);
    return record && record->value("token", Json()) == Json(token_);
}

// Works in a fixed order: read what the previous run left, recover it if needed, then replace its
// record by this run's and start the watcher. Cancellation is checked between the stages and not
// inside a recovery.
void SessionGuard::begin(const CancelToken* stop) {
    platform::Platform& platform = api_.platform();
    const std::string& data_dir = api_.data_dir();
    const auto stopped = [stop]() {
        if (!stop || !stop->cancelled()) return false;
        logger()->info("Encerramento pedido durante a inicialização; a sessão da vigia não foi iniciada por inteiro.");
        return true;
    };
    if (stopped()) return;
    // 1. What the previous run left. A record that cannot be read says nothing about how that
    // run ended: it is dealt with as a run that did not end in an orderly way.
    std::optional<Json> previous;
    // `previous` is empty both for no record and for an unreadable one; this flag tells them
    // apart, since the first counts as orderly and the second does not.
    bool unreadable = false;
    try {
        previous = read_record(platform, data_dir, RECORD_FILE);
    } catch (const std::exception& e) {
        unreadable = true;
        logger()->warn("Registro da sessão anterior ilegível ({}).", logging::short_type_name(typeid(e)));
    }
    try {
        // Read now because the file is deleted before this run's record is written. A newer notice
        // from the steps below replaces this one.
        api_.set_recovery_notice(read_record(platform, data_dir, NOTICE_FILE));
    } catch (const std::exception& e) {
        logger()->warn("Aviso de recuperação anterior ilegível ({}).", logging::short_type_name(typeid(e)));
    }
    // 2. An orderly end by Windows that asked to come back. A session that Windows merely ended
    // (the user shut it down) is no restart: the next start follows the keep-or-restore setting.
    const Json previous_state = previous ? previous->value("state", Json()) : Json();
    const bool shut_down = previous_state == Json(STATE_SHUTDOWN);
    api_.set_resume_after_restart(shut_down && jsonutil::is_exactly_true(previous->value("restart_requested", Json())));
    // An authorised exit (the update's one included) and a first start leave nothing to recover
    // here: what is still pending is the previous-session recovery's to decide.
    const bool orderly = shut_down || previous_state == Json(STATE_EXITED) || (!previous && !unreadable);
    // 3. This boot.
    services::restart_tracker::BootIdentity boot_identity(platform, platform.metrics(), api_.tracking());
    const std::string boot = boot_identity.value();
    // Asked to end: the previous run's record stays as it is, for the next start.
    if (stopped()) return;
    // 4. A run that did not end in an orderly way (or that the watcher already dealt with).
    if (!orderly) {
        api_.set_previous_recovered(true);
        // Both flags are set before anything is tried and so hold when recovery is blocked; a
        // recover that completes then sets this one to whether something is still pending.
        api_.set_preserve_after_crash(true);
        // A journal that cannot be read stops only the automatic restoration: the program still
        // opens, nothing is changed, and the bad journal keeps blocking its own operations.
        const auto blocked = [&](const AdjustmentError& e) {
            logger()->warn("Recuperação da sessão anterior não iniciada: {}", e.what());
            api_.set_recovery_notice(
                preserved_notice(std::string(START_RECOVERY_BLOCKED_START) + e.what() + START_RECOVERY_BLOCKED_END));
        };
        bool pending = false;
        try {
            pending = remaining_in(api_.pending_snapshot());
        } catch (const AdjustmentError& e) {
            blocked(e);
        }
        if (pending) {
            // Automatic restoration needs a readable record, restore_on_termination exactly true
            // and the same boot. After a Windows restart, for example, `same` is false: nothing is
            // restored here, and the user gets a notice instead.
            const bool same = previous && jsonutil::is_exactly_true(previous->value("restore_on_termination", Json())) &&
                              previous->value("boot", Json()).is_string() &&
                              services::restart_tracker::same_boot(previous->value("boot", ""), boot);
            if (same) {
                try {
                    const Json pid = previous->value("pid", Json());
                    const Json created = previous->value("created", Json());
                    // A record without a usable id or creation time skips the cancelling, not the
                    // recovery. The helpers go first so that none writes over what recover
                    // restores.
                    if (pid.is_number_integer() && created.is_number() && pid.get<std::int64_t>() > 0 &&
                        pid.get<std::int64_t>() <= 0xFFFFFFFFLL) {
                        (void)api_.tracking().cancel_owned(static_cast<std::uint32_t>(pid.get<std::int64_t>()),
                                                           created.get<double>());
                    }
                    api_.set_recovery_notice(recover(api_));
                } catch (const AdjustmentError& e) {
                    blocked(e);
                }
            } else {
                api_.set_recovery_notice(preserved_notice(MESSAGE));
            }
        }
    }
    // 5. This run's record.
    delete_file(platform, data_path(data_dir, NOTICE_FILE));
    // Written after the previous run was dealt with: if this process dies earlier, the old record
    // still stands and the next start takes up the recovery again. It must also exist before the
    // watcher starts, because watch restores nothing without it.
    write_record(active_record(boot));
    // 6. Only Windows has a watcher; a run that ends already needs none (nothing was changed).
    if (!platform.system_info().is_windows() || stopped()) return;
    start_watcher(boot);
}

// Each obstacle below ends in a notice with the record left active, so an abrupt end is then
// recovered at the next start instead of by the watcher.
void SessionGuard::start_watcher(const std::string& boot) {
    platform::Platform& platform = api_.platform();
    // 7. Entries of an unconfirmed boot could never be matched by the watcher.
    if (!services::restart_tracker::confirmed_boot(boot)) {
        api_.set_recovery_notice(preserved_notice(BOOT_UNCONFIRMED));
        return;
    }
    // 8. Velqora-Recovery beside the running executable, with its extension.
    const std::string folder = platform::path::parent(options_.executable);
    const std::string name = platform::path::file_name(options_.executable);
    // For "Velqora.exe" the dot is at 7 and the extension is ".exe"; a name without a dot gives an
    // empty one.
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    const std::string watcher = platform::path::join(folder, WATCHER_STEM + extension);
    bool present = false;
    try {
        const platform::FileStat stat = platform.fs().stat_nofollow(watcher);
        present = stat.exists && !stat.is_directory;
    } catch (const std::exception&) {
    }
    if (options_.executable.empty() || !present) {
        api_.set_recovery_notice(preserved_notice(WATCHER_MISSING));
        return;
    }
    // 9. The watcher's command line: our id, our creation time as it reads back, the token.
    const std::vector<std::string> args = {watcher, ROLE_FLAG, std::to_string(platform.processes().own_pid()),
                                           services::format_created(own_created(platform)), token_};
    try {
        watcher_ = options_.launch(args, options_.program_dir, options_.environment);
    } catch (const std::exception& e) {
        // 10. Recovery falls back to the next start.
        logger()->warn("Guardião independente indisponível ({}); recuperação ocorre na próxima abertura.",
                       logging::short_type_name(typeid(e)));
        // The text of a LaunchError is a sentence for the user and is shown, cut to length;
        // another exception's text is replaced by SEE_LOGS.
        const auto* launch = dynamic_cast<const LaunchError*>(&e);
        const std::string detail = launch ? text::cut_characters(e.what(), LAUNCH_DETAIL_CHARACTERS) : SEE_LOGS;
        api_.set_recovery_notice(preserved_notice(LAUNCH_FAILED_START + detail + LAUNCH_FAILED_END));
    }
}

// Replaces the whole record, so pid and boot are gone from it. The watcher sees a state other than
// active and leaves, and the next begin reads restart_requested to decide whether to resume.
void SessionGuard::shutdown(bool system_shutdown) {
    if (!record_is_ours()) return;
    bool preparing = false;
    if (options_.preparing_restart) preparing = options_.preparing_restart();
    write_record(Json{{"token", token_},
                      {"state", STATE_SHUTDOWN},
                      {"restart_requested", api_.restart_requested() || preparing},
                      {"system_shutdown", system_shutdown}});
}

// Writes the active record with the same token, so a watcher already running accepts it again. It
// does not ask whose record stands there.
void SessionGuard::resume() { write_record(active_record(fresh_boot())); }

void SessionGuard::finish() {
    // An exit without authorisation writes nothing: the record keeps its state, and if that is
    // active the watcher takes the end as one to recover from.
    if (!api_.exit_authorized() || !record_is_ours()) return;
    write_record(Json{{"token", token_}, {"state", STATE_EXITED}});
}

// ---- the watcher ----

bool valid_token(std::string_view token) {
    // The guard draws 32 random bytes, two hexadecimal digits each, hence 64. Capitals are
    // refused.
    if (token.size() != 64) return false;
    for (char c : token) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Returns 2 for arguments it refuses and 0 at its other returns, even after a failed restoration,
// which shows in the log and the notice file. The checks go from the process to Windows, the
// single instance, the record and the boot, and the first that does not fit leaves the record as
// it is.
int watch(WatchContext& context, std::int64_t pid, double created, const std::string& token) {
    // 1.
    if (pid <= 0 || !valid_token(token)) return 2;
    platform::Platform& platform = context.platform;
    const auto sleep = context.sleep ? context.sleep
                                     : [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); };
    // 2. A reused id has another creation time: that counts as gone, and the record decides. A
    // parent that cannot be inspected counts as alive, but not for ever: the record then stays
    // "active", and the next start restores as after a crash.
    // A plain flag and time: GCC reads an optional reset in this loop as maybe uninitialised.
    bool failing = false;
    double failing_since = 0;
    for (;;) {
        const ParentState state = parent_state(platform, pid, created);
        if (state == ParentState::gone) break;
        if (state == ParentState::alive) {
            // One good look starts the count afresh: with failures from second 100, a success at
            // 103 and a failure at 110, the time runs from 110.
            failing = false;
        } else {
            const double now = platform.clock().monotonic();
            if (!failing) failing_since = now;
            failing = true;
            if (now - failing_since >= PARENT_CHECK_GIVE_UP_S) {
                logger()->error("Guardião independente encerrado: o processo {} não pôde ser conferido por {:.0f} s; "
                                "a recuperação ocorre na próxima abertura.",
                                pid, now - failing_since);
                return 0;
            }
        }
        sleep(POLL_S);
    }
    // 3. The next start decides.
    if (windows_shutting_down(platform)) return 0;
    // 4. A window process started meanwhile recovers at its own start.
    if (!context.acquire_instance()) return 0;
    // Gives the instance back on every way out below, exceptions included. The headless bridge
    // lives inside the later try block and is therefore gone before the instance is free.
    struct Release {
        WatchContext& context;
        ~Release() {
            if (context.release_instance) context.release_instance();
        }
    } release{context};
    // 5. Only our own record, still active. One that cannot be read is no reason to restore
    // anything, nor to show anything: the next start deals with it.
    std::optional<Json> record;
    try {
        record = read_record(platform, context.data_dir, RECORD_FILE);
    } catch (const std::exception& e) {
        logger()->error("Registro da sessão ilegível para o guardião independente ({}: {}); recuperação na próxima "
                        "abertura.",
                        logging::short_type_name(typeid(e)), e.what());
        leave_watcher_notice(platform, context.data_dir);
        return 0;
    }
    // Another token means that the record belongs to a different run; another state means that the
    // end was announced, authorised or already handled.
    if (!record || record->value("token", Json()) != Json(token) ||
        record->value("state", Json()) != Json(STATE_ACTIVE)) {
        return 0;
    }
    // 6.
    if (windows_shutting_down(platform) || !jsonutil::is_exactly_true(record->value("restore_on_termination", Json()))) {
        return 0;
    }
    const Json record_boot = record->value("boot", Json());
    if (!record_boot.is_string()) return 0;
    try {
        services::WriterTracking tracking(platform, context.data_dir);
        services::restart_tracker::BootIdentity boot(platform, platform.metrics(), tracking);
        if (!services::restart_tracker::same_boot(record_boot.get<std::string>(), boot.value())) return 0;
    } catch (const AdjustmentError&) {
        return 0;  // no boot to compare with: the next start decides
    }
    try {
        // 7. The dead process's helpers first, so none of them writes after the restoration.
        services::WriterTracking tracking(platform, context.data_dir);
        // The parameter is wider than a process id, and the cast would wrap a larger number onto
        // another process.
        if (pid <= 0xFFFFFFFFLL) (void)tracking.cancel_owned(static_cast<std::uint32_t>(pid), created);
        // 8.
        std::unique_ptr<HeadlessBridge> bridge =
            context.bridge ? context.bridge() : std::make_unique<HeadlessBridge>(platform, context.data_dir);
        // 9.
        bool remaining = true;
        // Repeats while something is still pending, with a pause between attempts. An exception is
        // not retried: it ends the loop and goes to the handler below.
        for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
            if (attempt > 0) sleep(POLL_S);
            if (windows_shutting_down(platform)) return 0;
            const Json notice = recover(bridge->api());
            remaining = jsonutil::is_exactly_true(notice.value("remaining", Json()));
            if (!remaining) break;
        }
        // 10.
        Json written = *record;
        // Neither state counts as orderly in begin, so the next start looks again. Token and pid
        // are carried over, and with the boot refreshed that start can retry what is pending
        // within the same boot.
        written["state"] = remaining ? STATE_PENDING : STATE_RESTORED;
        written["boot"] = boot_of(platform, context.data_dir);
        written["restore_on_termination"] = true;
        storage::atomic_write_json(platform, data_path(context.data_dir, RECORD_FILE), written);
        return 0;
    } catch (const std::exception&) {
        // 11.
        logging::log_exception(*logger(), spdlog::level::err, "Restauração independente requer recuperação na próxima abertura.",
                               std::current_exception());
        leave_watcher_notice(platform, context.data_dir);
        return 0;
    }
}

}  // namespace velqora::session_guard
