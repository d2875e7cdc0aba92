/*
 * Has the Windows task scheduler reopen the program once after a restart, and keeps a marker file
 * that says which task is expected. arm() clears old tasks, registers one under a random name and
 * then writes the marker; authorized() compares a name with that marker and consume() deletes it.
 * cancel() removes the task before its marker, while cancel_pending() first marks the marker as
 * revoked, so that a task it fails to remove is no longer accepted. The task scripts get their
 * data as JSON and exit with 0 for success, 21 when the user or task does not match and 20 for a
 * failure.
 */
#include "velqora/services/recovery/restart_resume.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <typeinfo>

#include "velqora/base/command_line.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/shell/elevation.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::restart_resume {

namespace {

auto logger() { return logging::get("velqora.restart"); }

// [Security.Principal.WindowsIdentity]::GetCurrent().User.Value: the SID as text, printed as it is.
constexpr const char* IDENTITY_TEXT = R"PS(
[Security.Principal.WindowsIdentity]::GetCurrent().User.Value
)PS";

// What the task and clean-up scripts share: the data, the user check and the scheduler's root
// folder. The helpers define no functions of their own: every command a script runs is a
// module-qualified cmdlet, so their tests are written out where they are used.
#define VELQORA_TASK_COMMON                                                                              \
    "$task = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | "        \
    "Microsoft.PowerShell.Utility\\ConvertFrom-Json\n"                                                   \
    "try {\n"                                                                                            \
    "    if ([Security.Principal.WindowsIdentity]::GetCurrent().User.Value -cne $task.sid) { exit 21 }\n" \
    "    $service = Microsoft.PowerShell.Utility\\New-Object -ComObject Schedule.Service\n"               \
    "    $service.Connect()\n"                                                                           \
    "    $folder = $service.GetFolder('\\')\n"

// Registration (remove false) or removal (remove true) of the one task `name`, then the test that
// the task of that name is exactly ours: our description, the same user (its SID, or an account
// name that translates to exactly it; a failed translation is not ours), logon type 3
// (interactive token), run level 1 (highest), and one action whose path, arguments and working
// folder are exactly ours. A lookup fails with "not found" when the error or one of its inner
// errors carries -2147024894 (0x80070002).
constexpr const char* TASK_TEXT = "\n" VELQORA_TASK_COMMON
    R"PS(    $existing = $null
    try {
        $existing = $folder.GetTask($task.name)
    } catch {
        $notFound = $false
        $e = $_.Exception
        while ($null -ne $e) {
            if ($e.HResult -eq -2147024894) { $notFound = $true }
            $e = $e.InnerException
        }
        if (-not $notFound) { throw }
    }
    if ($task.remove) {
        if ($null -eq $existing) { exit 0 }
        $definition = $existing.Definition
    } else {
        if ($null -ne $existing) { exit 21 }
        $new = $service.NewTask(0)
        $new.RegistrationInfo.Description = 'Velqora: reabrir uma vez depois do reinicio autorizado'
        $new.Principal.UserId = $task.sid
        $new.Principal.LogonType = 3
        $new.Principal.RunLevel = 1
        $settings = $new.Settings
        $settings.Enabled = $true
        $settings.AllowDemandStart = $false
        $settings.DisallowStartIfOnBatteries = $false
        $settings.StopIfGoingOnBatteries = $false
        $settings.ExecutionTimeLimit = 'PT0S'
        $settings.DeleteExpiredTaskAfter = 'PT1H'
        $trigger = $new.Triggers.Create(9)
        $trigger.UserId = $task.sid
        $trigger.Delay = 'PT10S'
        $trigger.EndBoundary = [DateTime]::Now.AddDays(1).ToString('s')
        $action = $new.Actions.Create(0)
        $action.Path = $task.exe
        $action.Arguments = $task.args
        $action.WorkingDirectory = $task.root
        $registered = $folder.RegisterTaskDefinition($task.name, $new, 2, $task.sid, $null, 3)
        $definition = $registered.Definition
    }
    $ours = [string]$definition.RegistrationInfo.Description -ceq 'Velqora: reabrir uma vez depois do reinicio autorizado'
    $principal = $definition.Principal
    $userId = [string]$principal.UserId
    $sameUser = $userId -ceq $task.sid
    if (-not $sameUser) {
        try {
            $sameUser = [Security.Principal.NTAccount]::new($userId).Translate([Security.Principal.SecurityIdentifier]).Value -ceq $task.sid
        } catch {
            $sameUser = $false
        }
    }
    $ours = $ours -and $sameUser -and ($principal.LogonType -eq 3) -and ($principal.RunLevel -eq 1) -and ($definition.Actions.Count -eq 1)
    if ($ours) {
        $only = $definition.Actions.Item(1)
        $ours = ($only.Path -ceq $task.exe) -and ($only.Arguments -ceq $task.args) -and ($only.WorkingDirectory -ceq $task.root)
    }
    if (-not $ours) { exit 21 }
    if ($task.remove) { $folder.DeleteTask($task.name, 0) }
    exit 0
} catch {
    exit 20
}
)PS";

// Every stale reopen task of ours in the root folder, hidden ones included (GetTasks(1)): our name
// form, our description, the same user, logon type 3, run level 1, one action with our path and
// working folder, and arguments that end with "--resume-task" and the task's own name (at the
// start or after a space). Prints how many were deleted.
constexpr const char* CLEANUP_TEXT = "\n" VELQORA_TASK_COMMON
    R"PS(    $count = 0
    foreach ($registered in @($folder.GetTasks(1))) {
        $name = [string]$registered.Name
        if ($name -cnotmatch '^Velqora-Retomar-[0-9a-f]{32}$') { continue }
        $definition = $registered.Definition
        if ([string]$definition.RegistrationInfo.Description -cne 'Velqora: reabrir uma vez depois do reinicio autorizado') { continue }
        $principal = $definition.Principal
        $userId = [string]$principal.UserId
        $sameUser = $userId -ceq $task.sid
        if (-not $sameUser) {
            try {
                $sameUser = [Security.Principal.NTAccount]::new($userId).Translate([Security.Principal.SecurityIdentifier]).Value -ceq $task.sid
            } catch {
                $sameUser = $false
            }
        }
        if (-not $sameUser) { continue }
        if ($principal.LogonType -ne 3 -or $principal.RunLevel -ne 1) { continue }
        if ($definition.Actions.Count -ne 1) { continue }
        $action = $definition.Actions.Item(1)
        if (($action.Path -cne $task.exe) -or ($action.WorkingDirectory -cne $task.root)) { continue }
        $arguments = [string]$action.Arguments
        $own = '--resume-task ' + $name
        if (($arguments -cne $own) -and -not $arguments.EndsWith(' ' + $own, [StringComparison]::Ordinal)) { continue }
        $folder.DeleteTask($name, 0)
        $count++
    }
    $count
    exit 0
} catch {
    exit 20
}
)PS";

#undef VELQORA_TASK_COMMON

// Sample data for the registrations below. The arguments have the form the clean-up script looks
// for, the flag, a space and the task's own name, and the SID has the shape valid_user_sid()
// accepts.
TaskData example_data(const std::string& name) {
    return TaskData{name, "C:\\Program Files\\Velqora\\Velqora.exe", std::string(RESUME_FLAG) + " " + name,
                    "C:\\Program Files\\Velqora", "S-1-5-21-3623811015-3361044348-30300820-1001"};
}

// These objects are constructed during static initialisation, and each pairs a script name with a
// function that builds sample requests for it.
const platform::ScriptRegistration IDENTITY_REGISTRATION(IDENTITY_SCRIPT, [] { return std::vector{identity_request()}; });
const platform::ScriptRegistration TASK_REGISTRATION(TASK_SCRIPT, [] {
    const TaskData data = example_data("Velqora-Retomar-0123456789abcdef0123456789abcdef");
    // Both forms are given because `remove` selects a different branch of the same script.
    return std::vector{task_request(data, false), task_request(data, true)};
});
const platform::ScriptRegistration CLEANUP_REGISTRATION(CLEANUP_SCRIPT, [] {
    return std::vector{cleanup_request(example_data(PLACEHOLDER_TASK))};
});

// all_of is true for an empty text, so it is `min` that refuses one. Signs, spaces and digits
// outside ASCII fail the range test.
bool digits(std::string_view text, std::size_t min, std::size_t max) {
    return text.size() >= min && text.size() <= max &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number of seconds, never a boolean.
std::optional<double> seconds_of(const Json& value) {
    if (!value.is_number()) return std::nullopt;
    const double v = value.get<double>();
    // Infinity or NaN is dropped here, before waiting() calculates an age from it.
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Keeps the fraction of a second. arm() rounds down before storing, so a marker read back at once
// does not seem to come from the future.
double unix_now(platform::Clock& clock) {
    return std::chrono::duration<double>(clock.utc_now().time_since_epoch()).count();
}

// The pointer leads into the marker itself, so the Json must stay alive and unchanged while it is
// used. Null stands for a marker that is no object, has no name or has a name that is not text.
const std::string* marker_name(const Json& marker) {
    if (!marker.is_object()) return nullptr;
    const auto it = marker.find("name");
    return it != marker.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// An exact text match with the three accounts that protected_installation() accepts as owner or
// writer.
bool trusted_sid(const std::string& sid) {
    return sid == ADMINISTRATORS_SID || sid == SYSTEM_SID || sid == TRUSTED_INSTALLER_SID;
}

}  // namespace

// From the clean-up script, 21 means that it ran as another user and 20 that one of its steps
// failed.
std::string cleanup_failed(int exit_code) {
    return "Não foi possível limpar tarefas antigas de reabertura do Velqora (código " + std::to_string(exit_code) + ").";
}

// Code 21 can also mean that a task of this name already existed or that the registered task did
// not read back as ours.
std::string arm_failed(int exit_code) {
    return "Reabertura automática não confirmada pelo Agendador do Windows (código " + std::to_string(exit_code) +
           "). O reinício pode continuar sem ela.";
}

// The length is compared first, which makes the later substr valid. Upper-case hex is refused, in
// line with the case-sensitive pattern of the clean-up script; a name accepted here but not there
// would leave a task that clean-up skips.
bool valid_task_name(std::string_view name) {
    const std::string_view prefix(TASK_PREFIX);
    if (name.size() != prefix.size() + TASK_HEX_DIGITS || name.substr(0, prefix.size()) != prefix) return false;
    const std::string_view hex = name.substr(prefix.size());
    return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Accepts the two SID forms with exactly four number groups after the prefix, both prefixes being
// 9 characters long. A service account such as S-1-5-18 is refused.
bool valid_user_sid(std::string_view sid) {
    std::string_view rest;
    if (sid.substr(0, 9) == "S-1-5-21-") {
        rest = sid.substr(9);
    } else if (sid.substr(0, 9) == "S-1-12-1-") {
        rest = sid.substr(9);
    } else {
        return false;
    }
    // The first three groups end at a dash and the fourth takes whatever is left. For
    // 1-22-333-1001 the parts are 1, 22, 333 and 1001; a fifth group would leave a dash in the
    // last part, which digits() refuses.
    for (int group = 0; group < 4; ++group) {
        const auto dash = rest.find('-');
        const std::string_view part = group < 3 ? rest.substr(0, dash) : rest;
        if (group < 3 && dash == std::string_view::npos) return false;
        if (!digits(part, 1, 12)) return false;
        if (group < 3) rest = rest.substr(dash + 1);
    }
    return true;
}

// The scripts read these members by name, as in $task.sid, so a member renamed here must be
// renamed in their text too.
Json TaskData::json() const {
    return Json{{"name", name}, {"exe", exe}, {"args", args}, {"root", root}, {"sid", sid}};
}

// Passes null as data because the script text has no place for any.
platform::ScriptRequest identity_request() { return platform::script_request(IDENTITY_SCRIPT, IDENTITY_TEXT, Json()); }

// One script serves both directions, so registration and removal apply the same test of whether
// the task is ours.
platform::ScriptRequest task_request(const TaskData& data, bool remove) {
    Json literal = data.json();
    literal["remove"] = remove;
    return platform::script_request(TASK_SCRIPT, TASK_TEXT, std::move(literal));
}

// The clean-up script reads only exe, root and sid. The name and the arguments are not used, which
// is why a placeholder name will do.
platform::ScriptRequest cleanup_request(const TaskData& data) {
    return platform::script_request(CLEANUP_SCRIPT, CLEANUP_TEXT, data.json());
}

// Walks from the program file up to the root and stops at the first entry that fails. For
// C:\Program Files\Velqora\Velqora.exe it checks the file, its folder, Program Files and the drive
// root. The parents count because the task runs at the highest run level, and whoever can change a
// folder above the program can put another file in its place.
bool protected_installation(platform::FileSystem& fs, const std::string& path, std::string* unprotected) {
    std::string current = path;
    for (int depth = 0; depth < 64 && !current.empty(); ++depth) {
        try {
            const platform::FileStat stat = fs.stat_nofollow(current);
            // Thrown into the handler below, so that a missing entry, a link, a failed query and a
            // foreign writer all report the path in the same way.
            if (!stat.exists || stat.is_reparse()) throw platform::FsError(platform::FsErrc::invalid_path, current);
            const platform::WriteAccess access = fs.write_access(current);
            // The owner is tested along with the writers because a Windows owner can change the
            // permissions of the object.
            bool trusted = trusted_sid(access.owner);
            for (const auto& writer : access.writers) trusted = trusted && trusted_sid(writer);
            if (!trusted) throw platform::FsError(platform::FsErrc::access_denied, current);
        } catch (const std::exception&) {
            if (unprotected) *unprotected = current;
            return false;
        }
        const std::string parent = platform::path::parent(current);
        // A root is its own parent, which is how the walk recognises that it has checked the last
        // level.
        if (parent == current) return true;
        current = parent;
    }
    // A path that still has levels left after 64 steps counts as unprotected.
    return current.empty();
}

RestartResume::RestartResume(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking,
                             std::string executable, std::string data_dir)
    : platform_(platform),
      elevated_(elevated),
      tracking_(tracking),
      executable_(std::move(executable)),
      data_dir_(std::move(data_dir)) {}

// One fixed file in the data folder, so no more than one pending task is on record.
std::string RestartResume::marker_path() const { return platform::path::join(data_dir_, MARKER_FILE); }

// Leaves `sid` empty; the callers fill it from identity() before they build a request. The path,
// arguments and folder must come out the same on each call, since the removal script compares them
// exactly with those of the registered task.
TaskData RestartResume::launch(const std::string& name) {
    if (!valid_task_name(name)) throw RefusalError(INVALID_RESUME);
    bool exists = false;
    // A failed stat leaves `exists` false and so ends in the same refusal as a missing program.
    try {
        const platform::FileStat stat = platform_.fs().stat_nofollow(executable_);
        exists = stat.exists && !stat.is_directory;
    } catch (const std::exception&) {
    }
    if (executable_.empty() || !exists) throw RefusalError(INCOMPLETE_INSTALLATION);
    TaskData data;
    data.name = name;
    data.exe = executable_;
    data.root = platform::path::parent(executable_);
    data.args = command_line::join_arguments(std::vector<std::string>{RESUME_FLAG, name});
    return data;
}

// Asks PowerShell for the current user's SID, and callers can rely on the result having passed
// valid_user_sid().
std::string RestartResume::identity() {
    platform::ScriptRequest request = identity_request();
    request.timeout_seconds = IDENTITY_TIMEOUT_S;
    winutil::CommandResult result;
    try {
        result = winutil::run_script(platform_, tracking_, request);
    } catch (const std::exception& e) {
        logger()->warn("Identidade do usuário indisponível ({}).", logging::short_type_name(typeid(e)));
        throw RefusalError(USER_NOT_CONFIRMED);
    }
    // The byte-order mark goes first: it is not ASCII white space, so trimming alone would leave
    // it in front of the SID.
    std::string sid = text::trim_ascii(text::strip_bom(result.output));
    if (result.exit_code != 0 || !valid_user_sid(sid)) throw RefusalError(USER_NOT_CONFIRMED);
    return sid;
}

// Returns how many tasks the script deleted, limited to MAX_CLEANUP_COUNT. Other systems have no
// such scheduler and give 0.
int RestartResume::cleanup_owned_tasks() {
    if (!platform_.system_info().is_windows()) return 0;
    TaskData data = launch(PLACEHOLDER_TASK);
    data.sid = identity();
    platform::ScriptRequest request = cleanup_request(data);
    request.timeout_seconds = CLEANUP_TIMEOUT_S;
    const winutil::CommandResult result = winutil::run_script(platform_, tracking_, request);
    if (result.exit_code != 0) throw AdjustmentError(cleanup_failed(result.exit_code));
    // The script prints its count last, so the last line with text is taken and earlier output is
    // ignored.
    std::string last;
    for (const std::string_view line : text::split_lines(result.output)) {
        std::string trimmed = text::trim_ascii(line);
        if (!trimmed.empty()) last = std::move(trimmed);
    }
    long long count = 0;
    const auto [end, ec] = std::from_chars(last.data(), last.data() + last.size(), count);
    // The number must fill the whole line: "3" is accepted, "3 tasks" is not, even though
    // from_chars reads the 3.
    if (last.empty() || ec != std::errc() || end != last.data() + last.size()) {
        throw AdjustmentError(CLEANUP_NOT_CONFIRMED);
    }
    // Limited while still a long long, so the cast to int cannot lose digits.
    return static_cast<int>(std::clamp<long long>(count, 0, MAX_CLEANUP_COUNT));
}

// Returns the name of the new task once both the task and the marker exist. A failure on the way
// throws, and if only the marker failed, the task is removed again where possible.
std::string RestartResume::arm() {
    std::string unprotected;
    if (!protected_installation(platform_.fs(), executable_, &unprotected)) {
        logger()->warn("Reabertura automática não armada: {} pode ser alterada sem permissão de administrador.",
                       unprotected);
        throw AdjustmentError(UNPROTECTED_INSTALLATION);
    }
    // Its count is not needed, but an exception from it stops arming before a new task is
    // registered.
    cleanup_owned_tasks();
    // Each byte gives two hex digits, high half first: A7 becomes "a7". The 32 digits the clean-up
    // pattern expects therefore take 16 bytes.
    const std::vector<std::uint8_t> bytes = platform_.random().bytes(TASK_HEX_DIGITS / 2);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string name = TASK_PREFIX;
    for (const std::uint8_t b : bytes) {
        name += HEX[b >> 4];
        name += HEX[b & 15];
    }
    TaskData data = launch(name);
    // Read in this process, before any elevation. If the elevated script then runs under another
    // account, its user check exits with 21 and registers nothing.
    data.sid = identity();
    platform::ScriptRequest request = task_request(data, false);
    std::int64_t code = 0;
    // An administrator process runs the script directly. Otherwise the launcher starts it
    // elevated, with its lock held until the code is known.
    if (elevation::is_admin(platform_)) {
        request.timeout_seconds = REGISTER_TIMEOUT_S;
        code = winutil::run_script(platform_, tracking_, request).exit_code;
    } else {
        CapturePermissions launcher(platform_, elevated_, tracking_);
        std::lock_guard<std::recursive_mutex> guard(launcher.lock());
        code = launcher._launch(winutil::powershell_exe(platform_), request);
    }
    if (code != 0) throw AdjustmentError(arm_failed(static_cast<int>(code)));
    // The marker comes second, so it does not name a task whose registration failed. The reverse
    // case, a task without a marker, is undone in the handler.
    try {
        const Json marker{{"name", name},
                          {"at", static_cast<std::int64_t>(std::floor(unix_now(platform_.clock())))}};
        storage::atomic_write_bytes(platform_, marker_path(), jsonutil::dump_state(marker), MAX_MARKER_BYTES);
    } catch (...) {
        try {
            cancel(name);
        } catch (const std::exception& e) {
            logger()->warn("Retomada sem registro não foi removida: {}", e.what());
        }
        // Rethrows the failure of the marker write; an error from cancel() has only been logged.
        throw;
    }
    return name;
}

// The script also exits with 0 when the task is already gone, so cancelling twice succeeds. If
// removal fails, the marker stays.
void RestartResume::cancel(const std::string& name) {
    TaskData data = launch(name);
    data.sid = identity();
    platform::ScriptRequest request = task_request(data, true);
    request.timeout_seconds = CANCEL_TIMEOUT_S;
    const winutil::CommandResult result = winutil::run_script(platform_, tracking_, request);
    if (result.exit_code != 0) {
        logger()->warn("Remoção da tarefa de retomada terminou com o código {}.", result.exit_code);
        throw AdjustmentError(CANCEL_NOT_CONFIRMED);
    }
    consume(name);
}

// Nothing means that there is no marker. A folder, a link, a file that is too large or invalid
// JSON throws instead, which cancel_pending() reports and waiting() takes as a no.
std::optional<Json> RestartResume::read_marker() {
    const std::string path = marker_path();
    const platform::FileStat stat = platform_.fs().stat_nofollow(path);
    if (!stat.exists) return std::nullopt;
    if (stat.is_directory || stat.is_reparse()) throw platform::FsError(platform::FsErrc::invalid_path, path);
    const std::string text = platform_.fs().read_file(path, MAX_MARKER_BYTES);
    jsonutil::ParseOptions options;
    options.max_bytes = MAX_MARKER_BYTES;
    return jsonutil::parse(text, options);
}

// An unreadable marker or one with a malformed name is refused before a task or file is touched.
// The result counts the tasks found by the clean-up, not the one removed through cancel(): a
// single pending task that cancels normally gives 0.
int RestartResume::cancel_pending() {
    std::optional<Json> marker;
    try {
        marker = read_marker();
    } catch (const std::exception&) {
        throw RefusalError(INVALID_MARKER);
    }
    std::optional<std::string> name;
    if (marker && marker->is_object() && marker->contains("name")) {
        const std::string* text = marker_name(*marker);
        if (!text || !valid_task_name(*text)) throw RefusalError(INVALID_MARKER);
        name = *text;
        Json revoked = *marker;
        revoked["revoked"] = true;
        // Written before the task is removed. If the removal fails or the program ends here,
        // waiting() already answers false for this marker.
        storage::atomic_write_bytes(platform_, marker_path(), jsonutil::dump_state(revoked), MAX_MARKER_BYTES);
    }
    if (name) {
        // A failure is not final, because the clean-up below looks for the same task again by its
        // form.
        try {
            cancel(*name);
        } catch (const std::exception& e) {
            logger()->warn("Retomada pendente não removida: {}", e.what());
        }
    }
    // If this throws, the revoked marker remains and still blocks the task.
    const int count = cleanup_owned_tasks();
    try {
        // After a successful cancel() the marker is normally gone already. This also removes one
        // without a name, and an error here does not change the result.
        if (platform_.fs().stat_nofollow(marker_path()).exists) platform_.fs().remove_nofollow(marker_path());
    } catch (const std::exception&) {
    }
    return count;
}

// Any doubt about the marker answers false, so a damaged file cannot lead to a resume.
bool RestartResume::waiting() {
    try {
        const std::optional<Json> marker = read_marker();
        if (!marker || !marker->is_object()) return false;
        if (const auto revoked = marker->find("revoked"); revoked != marker->end() && jsonutil::is_exactly_true(*revoked)) {
            return false;
        }
        const std::string* name = marker_name(*marker);
        if (!name || !valid_task_name(*name)) return false;
        const auto at = marker->find("at");
        if (at == marker->end()) return false;
        const auto armed = seconds_of(*at);
        if (!armed) return false;
        const double age = unix_now(platform_.clock()) - *armed;
        // The start of the window counts and its end does not. A negative age, as after the clock
        // was set back, is refused as well.
        return age >= 0 && age < MAX_WAIT_S;
    } catch (const std::exception&) {
        return false;
    }
}

// Leaves the marker in place, so the same name is accepted again until consume() deletes it or the
// time runs out.
bool RestartResume::authorized(const std::string& name) {
    if (!valid_task_name(name) || !waiting()) return false;
    try {
        const std::optional<Json> marker = read_marker();
        const std::string* named = marker ? marker_name(*marker) : nullptr;
        return named && *named == name;
    } catch (const std::exception&) {
        return false;
    }
}

// Deletes the marker only when it names this task, so an older task that finishes late leaves a
// newer task's marker alone. Errors are logged and not thrown; a marker that stays behind expires
// through the age test in waiting().
void RestartResume::consume(const std::string& name) {
    try {
        const std::optional<Json> marker = read_marker();
        const std::string* named = marker ? marker_name(*marker) : nullptr;
        if (named && *named == name) platform_.fs().remove_nofollow(marker_path());
    } catch (const std::exception& e) {
        logger()->warn("Registro de retomada não foi apagado ({}).", logging::short_type_name(typeid(e)));
    }
}

}  // namespace velqora::services::restart_resume
