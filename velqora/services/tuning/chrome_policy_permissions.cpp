/*
 * Changes a Chrome policy DWORD of the current user through an elevated PowerShell helper. write()
 * first learns the user's SID from a separate script, because an elevated process may run under
 * another account whose HKEY_CURRENT_USER is a different hive; the helper therefore opens the hive
 * by SID under HKEY_USERS. script_for() validates the request and joins it to the script, which
 * changes the value only if it still equals the expected one. The helper answers through its exit
 * code alone, and write() turns anything but 0 into an AdjustmentError.
 */
#include "velqora/services/tuning/chrome_policy_permissions.hpp"

#include <algorithm>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/machine_policies.hpp"

namespace velqora::services::chrome_policy_permissions {

namespace {

constexpr const char* NOT_AUTHORISED = "Política não autorizada.";
constexpr const char* UNMANAGED_UNCONFIRMED = "Gestão corporativa ausente não confirmada; política preservada.";
constexpr const char* ACCOUNT_UNCONFIRMED = "Conta original não confirmada; política preservada.";
constexpr const char* POLICY_OR_IDENTITY = "Política ou identidade não autorizada.";
constexpr const char* INVALID_VALUE = "Valor de política inválido.";
constexpr const char* HELPER_RUNNING = "A autorização administrativa anterior ainda está em andamento.";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.policies"); }

using jsonutil::integer_of;

// Null, meaning not configured, is accepted for every row. Anything else must be an integer,
// tested before the search because two empty results would compare equal and could match the null
// in the row's list. For chrome_autoplay 1 passes and 2 does not.
bool allowed(const Label& row, const Json& value) {
    if (value.is_null()) return true;
    const auto n = integer_of(value);
    return n && std::any_of(row.values.begin(), row.values.end(), [&](const Json& v) { return integer_of(v) == n; });
}

// Prints the SID of the account it runs as, so it has to run outside the elevated launch to name
// the original user.
constexpr std::string_view SID_SCRIPT = "[Security.Principal.WindowsIdentity]::GetCurrent().User.Value\n";

// After the managed-machine prelude (which leaves HKLM's 64-bit view open as $base): a machine
// policy of the name owns it (22), the account's hive must be loaded (23), then the
// compare-and-set in that hive. Any error: 24.
constexpr std::string_view BODY =
    "$machine = $base.OpenSubKey('Software\\Policies\\Google\\Chrome', $false)\n"
    "if ($null -ne $machine) {\n"
    "    $owned = @($machine.GetValueNames()) -contains [string]$request.value\n"
    "    $machine.Dispose()\n"
    "    if ($owned) { exit 22 }\n"
    "}\n"
    "$base.Dispose()\n"
    "$users = [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::Users, "
    "[Microsoft.Win32.RegistryView]::Registry64)\n"
    "$hive = $users.OpenSubKey([string]$request.sid, $false)\n"
    "if ($null -eq $hive) { exit 23 }\n"
    "$hive.Dispose()\n"
    "$path = [string]$request.sid + '\\Software\\Policies\\Google\\Chrome'\n"
    "$key = $users.OpenSubKey($path, $true)\n"
    "$current = $null\n"
    "if ($null -ne $key -and @($key.GetValueNames()) -contains [string]$request.value) {\n"
    "    if ($key.GetValueKind([string]$request.value) -ne [Microsoft.Win32.RegistryValueKind]::DWord) { exit 22 }\n"
    "    $current = [BitConverter]::ToUInt32([BitConverter]::GetBytes([int32]$key.GetValue([string]$request.value)), 0)\n"
    "}\n"
    "$expected = $request.expected\n"
    "$target = $request.target\n"
    "if ($current -ne $expected) { exit 22 }\n"
    "if ($null -eq $target) {\n"
    "    if ($null -ne $key) { $key.DeleteValue([string]$request.value, $false) }\n"
    "} else {\n"
    "    if ($null -eq $key) { $key = $users.CreateSubKey($path) }\n"
    "    $key.SetValue([string]$request.value, [BitConverter]::ToInt32([BitConverter]::GetBytes([uint32]$target), 0), "
    "[Microsoft.Win32.RegistryValueKind]::DWord)\n"
    "}\n"
    "if ($null -ne $key) { $key.Dispose() }\n"
    "$users.Dispose()\n"
    "exit 0\n"
    "} catch {\n"
    "    exit 24\n"
    "}\n";

// Must satisfy is_local_user_sid(), or script_for() throws while the samples below are built.
constexpr const char* EXAMPLE_SID = "S-1-5-21-3623811015-3361044348-30300820-1001";

// The two samples cover both branches of the script: creating an absent value as 0, and deleting a
// value that is 2.
const platform::ScriptRegistration WRITE_REGISTRATION(SCRIPT_NAME, [] {
    return std::vector{script_for("chrome_autoplay", EXAMPLE_SID, Json(), Json(0)),
                       script_for("chrome_notifications", EXAMPLE_SID, Json(2), Json())};
});
const platform::ScriptRegistration SID_REGISTRATION(SID_SCRIPT_NAME, [] { return std::vector{sid_query()}; });

}  // namespace

// Built on the first call and never changed afterwards, so the pointers label() hands out stay
// valid. A null in a list stands for not configured.
const std::vector<Label>& LABELS() {
    static const std::vector<Label> labels = {
        {"chrome_autoplay", "AutoplayAllowed", Json::array({nullptr, 0, 1})},
        {"chrome_notifications", "DefaultNotificationsSetting", Json::array({nullptr, 1, 2, 3})},
        {"chrome_background", "BackgroundModeEnabled", Json::array({nullptr, 0, 1})},
        {"chrome_network_prediction", "NetworkPredictionOptions", Json::array({nullptr, 0, 1, 2})},
        {"chrome_memory_saver", "HighEfficiencyModeEnabled", Json::array({nullptr, 0, 1})},
        {"chrome_memory_savings", "MemorySaverModeSavings", Json::array({nullptr, 0, 1, 2})},
    };
    return labels;
}

const Label* label(std::string_view row) {
    for (const Label& l : LABELS()) {
        if (l.row == row) return &l;
    }
    return nullptr;
}

platform::ScriptRequest sid_query() {
    platform::ScriptRequest r = platform::script_request(SID_SCRIPT_NAME, SID_SCRIPT, Json());
    r.timeout_seconds = SID_TIMEOUT_SECONDS;
    return r;
}

// Throws for an unknown row, an unsuitable SID or a number outside the row's list, so a direct
// call is held to the same limits as write(). The SID becomes part of a registry path in the
// script.
platform::ScriptRequest script_for(const std::string& row, const std::string& sid, const Json& expected,
                                   const Json& target) {
    const Label* l = label(row);
    if (!l || !is_local_user_sid(sid)) throw AdjustmentError(POLICY_OR_IDENTITY);
    if (!allowed(*l, expected) || !allowed(*l, target)) throw AdjustmentError(INVALID_VALUE);
    // Null is passed on as null, not as 0: a null target deletes the value, and a null expectation
    // matches only an absent one. If 0 is stored while null is expected, the script exits with 22.
    const Json data{{"sid", sid},
                    {"value", l->value},
                    {"expected", expected.is_null() ? Json() : Json(*integer_of(expected))},
                    {"target", target.is_null() ? Json() : Json(*integer_of(target))}};
    // The prelude has to come first: BODY uses its $base and ends with a catch whose try it does
    // not open itself.
    return platform::script_request(SCRIPT_NAME, machine_policies::managed_machine_prelude() + std::string(BODY), data);
}

// Members are initialised in the order of their declaration, so owned_tracking_ must be declared
// before tracking_, which dereferences it, and tracking_ before launcher_.
ChromePolicyPermissions::ChromePolicyPermissions(platform::Platform& platform)
    : platform_(platform),
      owned_tracking_(std::make_unique<WriterTracking>(platform)),
      tracking_(*owned_tracking_),
      launcher_(platform, platform.elevated_scripts(), tracking_) {}

ChromePolicyPermissions::ChromePolicyPermissions(platform::Platform& platform, platform::ElevatedScripts& elevated,
                                                 WriterTracking& tracking)
    : platform_(platform), tracking_(tracking), launcher_(platform, elevated, tracking) {}

void ChromePolicyPermissions::write(const std::string& row, const Json& expected, const Json& target) {
    if (!label(row)) throw AdjustmentError(NOT_AUTHORISED);
    // Only a definite false goes on; a managed PC is refused, and so is a state that could not be
    // determined.
    if (compatibility::windows_context(platform_).managed != false) throw AdjustmentError(UNMANAGED_UNCONFIRMED);
    // A time-out of the query reaches the caller as it is.
    const winutil::CommandResult identity = winutil::run_script(platform_, tracking_, sid_query());
    // The script's output ends with a line break, which has to go before the SID is checked.
    const std::string sid = text::trim_ascii(identity.output);
    if (identity.exit_code != 0 || !is_local_user_sid(sid)) throw AdjustmentError(ACCOUNT_UNCONFIRMED);
    const platform::ScriptRequest request = script_for(row, sid, expected, target);
    std::uint32_t code = 0;
    {
        // Held across both the check and the launch, so that no other thread using this lock can
        // start a helper in between.
        const std::lock_guard<std::recursive_mutex> launch(launcher_.lock());
        // Marked uncertain because the earlier helper may still change a policy after this call
        // has failed.
        if (launcher_.has_running_helper()) throw AdjustmentError(HELPER_RUNNING, /*uncertain=*/true);
        code = launcher_._launch(winutil::powershell_exe(platform_), request);
    }
    // From BODY, 22 covers a machine policy of the same name, a value that is not a DWORD and a
    // value other than expected; 23 means the user's hive is not loaded, 24 any script error.
    if (code != 0) {
        log()->warn("Auxiliar da política Chrome {} terminou com o código {}.", row, code);
        throw AdjustmentError(
            "Política Chrome não confirmada após autorização administrativa; cancelamento, bloqueio ou conflito. Código " +
            std::to_string(code) + ". Confira Restauração.");
    }
}

// The writer keeps the platform of the first call, which must outlive it; the argument of later
// calls has no effect.
ChromePolicyPermissions& shared(platform::Platform& platform) {
    static ChromePolicyPermissions writer(platform);
    return writer;
}

}  // namespace velqora::services::chrome_policy_permissions
