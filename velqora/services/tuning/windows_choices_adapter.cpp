// The Windows choices' reads, checks and writes (WindowsChoices) and their PowerShell helpers.
#include <algorithm>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/shell.hpp"
#include "velqora/services/game_session/game_services.hpp"
#include "velqora/services/recovery/analysis_cache.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/recovery/session_backend.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/additional_user_settings.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/services/tuning/policy_catalog.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"
#include "velqora/services/tuning/windows_choices.hpp"
#include "velqora/state/journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::windows_choices {

namespace {

namespace wcc = windows_choice_catalog;
using wcc::Kind;

// Technical details go to this log, while the exceptions carry the fixed sentences below.
auto logger() { return logging::get("velqora.session"); }

// check
constexpr const char* NOT_AUTHORISED = "Controle do Windows não autorizado.";
constexpr const char* UNMANAGED_UNCONFIRMED = "Windows compatível sem gestão corporativa não confirmado.";
constexpr const char* VERSION_UNCONFIRMED = "Exige Windows 10 2004+ ou Windows 11 confirmado.";
// Thrown by check; write tests the same condition again when applying and reports it with
// PAUSE_REGISTERED, since a pause may begin between the two.
constexpr const char* PAUSE_HOLDS = "Restaure a pausa temporária deste serviço antes de desativá-lo.";
constexpr const char* OLD_PREFERENCE = "Preferência antiga indisponível nesta versão do Windows.";
constexpr const char* NEWER_WINDOWS = "Esta opção exige uma versão mais recente e compatível do Windows.";
constexpr const char* EDITION = "Esta política exige Windows Pro, Enterprise ou Education compatível.";
constexpr const char* POLICY_UNCONFIRMED = "Política compatível não confirmada neste Windows.";
constexpr const char* APP_UNCONFIRMED = "Aplicativo ou versão compatível não identificado neste PC.";
// Build 19041 is Windows 10 version 2004, the floor that VERSION_UNCONFIRMED mentions.
constexpr std::int64_t MIN_BUILD = 19041;
// temporary_service_owners
constexpr const char* SERVICE_JOURNAL_LARGE = "Histórico de serviços precisa de revisão em Restauração.";
constexpr const char* SERVICE_JOURNAL_UNCONFIRMED = "Histórico de serviços não confirmado; confira Restauração.";
// query and read
constexpr const char* BUSY = "Serviço em uso por outro componente.";
constexpr const char* PRINTING = "Há impressão pendente.";
constexpr const char* TRANSIENT = "Serviço em transição; tente novamente.";
constexpr const char* MISSING = "Serviço ou tarefa não instalado.";
constexpr const char* OTHER = "Componente não confirmado neste PC ou sem permissão.";
constexpr const char* LIST_UNCONFIRMED = "Lista de controles do Windows não confirmada.";
constexpr const char* NOT_ALLOWED = "Controle não permitido.";
constexpr const char* BAD_IDENTITY = "Identidade de restauração inválida.";
// For a value stored under another registry type; a DWORD holding an unrecognised number gets
// CUSTOM_STATE instead.
constexpr const char* UNKNOWN_TYPE = "Tipo de preferência não reconhecido; preservado.";
constexpr const char* EXISTING_MISSING = "Preferência existente não identificada nesta versão.";
// Shared by all native keys of an analysis whose single query failed, whatever the cause, which
// goes to the log.
constexpr const char* BATCH_UNCONFIRMED = "Consulta dos componentes do Windows não confirmada.";
constexpr const char* QUERY_INTERRUPTED = "Consulta do Windows interrompida; preserve os registros em Restauração.";
constexpr const char* CUSTOM_STATE = "Estado personalizado ou resposta incompatível; preservado.";
// write
constexpr const char* BAD_TRANSITION = "Transição do Windows inválida.";
constexpr const char* RESTORE_CONSENT = "Confirme separadamente que pontos de restauração podem ser perdidos.";
constexpr const char* PAUSE_REGISTERED = "Uma pausa temporária já registra este serviço. Restaure-a primeiro.";
// The state differed at the guided read that opens a write. CHANGED_DURING is the same finding
// from the second registry read, just before the first value is set.
constexpr const char* CHANGED_OUTSIDE = "Estado mudou fora do Velqora; analise novamente.";
constexpr const char* CHANGED_DURING = "Preferência mudou durante a aplicação.";
constexpr const char* OPERATION_UNCONFIRMED = "Operação do Windows não confirmada.";
constexpr const char* OPERATION_INTERRUPTED =
    "Windows interrompeu a operação; os originais continuam registrados em Restauração.";
constexpr const char* RESULT_UNCONFIRMED = "Resultado não confirmado. Preserve os originais em Restauração.";
constexpr const char* ELEVATED_SCOPE = "Escopo elevado não permitido.";
constexpr const char* HELPER_RUNNING = "Autorização anterior em andamento; aguarde antes de restaurar.";
constexpr const char* ELEVATED_UNCONFIRMED =
    "O Windows não confirmou a escrita elevada; preserve os originais em Restauração.";
// Goes only to the log: by the time the icons are refreshed the registry values have been read
// back and confirmed.
constexpr const char* REFRESH_UNCONFIRMED =
    "Registro dos ícones conferido; atualização visual do Explorer não confirmada.";

constexpr const char* OFFICE_KEY = "SOFTWARE\\Microsoft\\Office\\ClickToRun\\Configuration";
// Both paths are opened in the 64-bit view, so the 32-bit location has to be spelled out with
// WOW6432Node.
constexpr const char* VS_INSTANCES[] = {"SOFTWARE\\Microsoft\\VisualStudio\\Setup\\Instances",
                                        "SOFTWARE\\WOW6432Node\\Microsoft\\VisualStudio\\Setup\\Instances"};
// Compared from the left, so a higher first part outweighs anything that follows.
constexpr std::array<std::int64_t, 3> OFFICE_MIN_VERSION = {16, 0, 11601};

// The three native kinds, by the names their scripts use.
const char* kind_name(Kind kind) {
    // ReadChoice and SameChoice compare these words with case, so a change here must be made in
    // the scripts too.
    switch (kind) {
        case Kind::services: return "services";
        case Kind::tasks: return "tasks";
        case Kind::feature: return "feature";
        // Not reached through query_meta, which refuses rows of other kinds before asking for a
        // name.
        default: return "";
    }
}

// These kinds are read and written through PowerShell. Registry rows use the registry interface
// directly, and unsupported rows are refused before either path.
bool native(const wcc::Row& row) {
    return row.kind == Kind::services || row.kind == Kind::tasks || row.kind == Kind::feature;
}

bool same(const Json& a, const Json& b) { return journal::same_value(a, b); }

// The sentence of a reason the query reports.
const char* sentence_of(const Json& reason) {
    // The query script passes on four fixed words and reports every other failure as "other". That
    // word, an unknown one and a reason that is not text all end in the general sentence, so raw
    // error text never reaches the user from here.
    const std::string code = reason.is_string() ? reason.get<std::string>() : std::string();
    if (code == "ServiceBusy") return BUSY;
    if (code == "Printing") return PRINTING;
    if (code == "transient") return TRANSIENT;
    if (code == "missing") return MISSING;
    return OTHER;
}

// ---- scripts ----

// A service's state, or $null when it is not installed. Its Start value (and DelayedAutoStart,
// when there) must be DWORDs under the 64-bit view.
constexpr std::string_view HELPERS_TEXT = R"ps(Microsoft.PowerShell.Utility\Remove-TypeData System.Array -ErrorAction SilentlyContinue
$script:scheduler = $null
function ServiceState([string]$name) {
    $service = Microsoft.PowerShell.Management\Get-Service -Name $name -ErrorAction SilentlyContinue
    if ($null -eq $service) { return $null }
    $status = [string]$service.Status
    if ($status -ne 'Running' -and $status -ne 'Stopped') { throw 'transient' }
    $base = [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine, [Microsoft.Win32.RegistryView]::Registry64)
    try {
        $key = $base.OpenSubKey('SYSTEM\CurrentControlSet\Services\' + $name)
        if ($null -eq $key) { throw 'type' }
        try {
            $names = @($key.GetValueNames())
            if (-not ($names -contains 'Start') -or $key.GetValueKind('Start') -ne [Microsoft.Win32.RegistryValueKind]::DWord) { throw 'type' }
            $delayed = $null
            if ($names -contains 'DelayedAutoStart') {
                if ($key.GetValueKind('DelayedAutoStart') -ne [Microsoft.Win32.RegistryValueKind]::DWord) { throw 'type' }
                $delayed = [int]$key.GetValue('DelayedAutoStart')
            }
            return [ordered]@{ name = $name; start = [int]$key.GetValue('Start'); delayed = $delayed; running = ($status -eq 'Running') }
        } finally {
            $key.Dispose()
        }
    } finally {
        $base.Dispose()
    }
}
function TaskHash($task) {
    $settings = [Xml.XmlReaderSettings]::new()
    $settings.DtdProcessing = [Xml.DtdProcessing]::Prohibit
    $settings.XmlResolver = $null
    $document = [Xml.XmlDocument]::new()
    $document.XmlResolver = $null
    $reader = [Xml.XmlReader]::Create([IO.StringReader]::new([string]$task.Xml), $settings)
    try {
        $document.Load($reader)
    } finally {
        $reader.Dispose()
    }
    $drop = @($document.GetElementsByTagName('*') | Microsoft.PowerShell.Core\Where-Object { $_.LocalName -ceq 'Enabled' -and $null -ne $_.ParentNode -and $_.ParentNode.LocalName -ceq 'Settings' })
    foreach ($node in $drop) { [void]$node.ParentNode.RemoveChild($node) }
    $sha = [Security.Cryptography.SHA256]::Create()
    try {
        $bytes = $sha.ComputeHash([Text.UTF8Encoding]::new($false).GetBytes($document.OuterXml))
    } finally {
        $sha.Dispose()
    }
    return (($bytes | Microsoft.PowerShell.Core\ForEach-Object { $_.ToString('x2') }) -join '')
}
function Scheduler {
    if ($null -eq $script:scheduler) {
        $script:scheduler = Microsoft.PowerShell.Utility\New-Object -ComObject Schedule.Service
        $script:scheduler.Connect()
    }
    return $script:scheduler
}
function SameChoice([string]$kind, $a, $b) {
    if ($kind -ceq 'services') {
        $x = @($a.services)
        $y = @($b.services)
        if ($x.Count -ne $y.Count) { return $false }
        for ($i = 0; $i -lt $x.Count; $i++) {
            if ([string]$x[$i].name -cne [string]$y[$i].name -or [int]$x[$i].start -ne [int]$y[$i].start -or [bool]$x[$i].running -ne [bool]$y[$i].running) { return $false }
            if (($null -eq $x[$i].delayed) -ne ($null -eq $y[$i].delayed)) { return $false }
            if ($null -ne $x[$i].delayed -and [int]$x[$i].delayed -ne [int]$y[$i].delayed) { return $false }
        }
        return $true
    }
    if ($kind -ceq 'tasks') {
        $x = @($a.tasks)
        $y = @($b.tasks)
        if ($x.Count -ne $y.Count) { return $false }
        for ($i = 0; $i -lt $x.Count; $i++) {
            if ([string]$x[$i].name -cne [string]$y[$i].name -or [string]$x[$i].hash -cne [string]$y[$i].hash -or [bool]$x[$i].enabled -ne [bool]$y[$i].enabled) { return $false }
        }
        return $true
    }
    if ($kind -ceq 'feature') {
        return ([bool]$a.enabled -eq [bool]$b.enabled -and [bool]$a.removed -eq [bool]$b.removed)
    }
    return $false
}
function ReadChoice($meta) {
    $kind = [string]$meta.kind
    $required = [bool]$meta.required
    if ($kind -ceq 'services') {
        $rows = @(foreach ($name in @($meta.names)) {
            $state = ServiceState ([string]$name)
            if ($null -eq $state) {
                if ($required) { throw 'missing' }
                continue
            }
            if ($state.running -and -not $required) {
                $service = Microsoft.PowerShell.Management\Get-Service -Name ([string]$name)
                $active = @($service.DependentServices | Microsoft.PowerShell.Core\Where-Object { [string]$_.Status -ne 'Stopped' })
                if (-not $service.CanStop -or $active.Count -gt 0) { throw 'ServiceBusy' }
                if ([string]$name -ceq 'Spooler' -and @(CimCmdlets\Get-CimInstance -ClassName Win32_PrintJob).Count -gt 0) { throw 'Printing' }
            }
            $state
        })
        if ($rows.Count -eq 0) { throw 'missing' }
        return [ordered]@{ services = $rows }
    }
    if ($kind -ceq 'tasks') {
        $folder = (Scheduler).GetFolder('\')
        $rows = @(foreach ($name in @($meta.names)) {
            $task = $null
            try {
                $task = $folder.GetTask([string]$name)
            } catch {
                if ($required) { throw }
                continue
            }
            [ordered]@{ name = [string]$name; enabled = [bool]$task.Enabled; hash = (TaskHash $task) }
        })
        if ($rows.Count -eq 0) { throw 'missing' }
        return [ordered]@{ tasks = $rows }
    }
    if ($kind -ceq 'feature') {
        $state = [string](Dism\Get-WindowsOptionalFeature -Online -FeatureName SMB1Protocol).State
        if (@('Enabled', 'Disabled', 'EnablePending', 'DisablePending', 'DisabledWithPayloadRemoved') -cnotcontains $state) { throw 'unsupported' }
        return [ordered]@{ enabled = ($state -ceq 'Enabled' -or $state -ceq 'EnablePending'); removed = ($state -ceq 'DisabledWithPayloadRemoved') }
    }
    throw 'unsupported'
}
)ps";

// One row per requested key; a failure names only its fixed reason.
constexpr std::string_view QUERY_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$rows = @(foreach ($meta in @($request)) {
    try {
        [ordered]@{ key = [string]$meta.key; snapshot = (ReadChoice $meta) }
    } catch {
        $thrown = [string]$_.Exception.Message
        $reason = 'other'
        if (@('ServiceBusy', 'Printing', 'transient', 'missing') -ccontains $thrown) { $reason = $thrown }
        [ordered]@{ key = [string]$meta.key; error = $reason }
    }
})
Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $rows -Depth 8 -Compress
exit 0
)ps";

// Read again and compare, check every service before touching any, then change; nothing is
// forced. Any throw ends the script with exit 20.
constexpr std::string_view WRITE_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
try {
    $meta = $request.meta
    $kind = [string]$meta.kind
    $current = ReadChoice $meta
    if (-not (SameChoice $kind $current $request.before)) { throw 'Changed' }
    if ($kind -ceq 'services') {
        foreach ($row in @($request.after.services)) {
            $service = Microsoft.PowerShell.Management\Get-Service -Name ([string]$row.name)
            $running = [string]$service.Status -eq 'Running'
            if (-not [bool]$row.running -and $running) {
                $active = @($service.DependentServices | Microsoft.PowerShell.Core\Where-Object { [string]$_.Status -ne 'Stopped' })
                if (-not $service.CanStop -or $active.Count -gt 0) { throw 'Dependent service' }
                if ([string]$row.name -ceq 'Spooler' -and @(CimCmdlets\Get-CimInstance -ClassName Win32_PrintJob).Count -gt 0) { throw 'Print queue' }
            }
            if ([bool]$row.running -and -not $running) {
                $stopped = @($service.ServicesDependedOn | Microsoft.PowerShell.Core\Where-Object { [string]$_.Status -ne 'Running' })
                if ($stopped.Count -gt 0) { throw 'Dependency stopped' }
            }
        }
        foreach ($row in @($request.after.services)) {
            $name = [string]$row.name
            $service = Microsoft.PowerShell.Management\Get-Service -Name $name
            if (-not [bool]$row.running -and [string]$service.Status -eq 'Running') {
                Microsoft.PowerShell.Management\Stop-Service -Name $name
                $service.WaitForStatus([ServiceProcess.ServiceControllerStatus]::Stopped, [TimeSpan]::FromSeconds(8))
            }
            $mode = $null
            if ([int]$row.start -eq 2) { $mode = 'Automatic' } elseif ([int]$row.start -eq 3) { $mode = 'Manual' } elseif ([int]$row.start -eq 4) { $mode = 'Disabled' } else { throw 'Start mode' }
            $instance = CimCmdlets\Get-CimInstance -ClassName Win32_Service -Filter ("Name='" + $name + "'")
            $result = CimCmdlets\Invoke-CimMethod -InputObject $instance -MethodName ChangeStartMode -Arguments @{ StartMode = $mode }
            if ([int]$result.ReturnValue -ne 0) { throw 'Start mode not confirmed' }
            $service.Refresh()
            if ([bool]$row.running -and [string]$service.Status -ne 'Running') {
                Microsoft.PowerShell.Management\Start-Service -Name $name
                $service.WaitForStatus([ServiceProcess.ServiceControllerStatus]::Running, [TimeSpan]::FromSeconds(8))
            }
        }
    }
    if ($kind -ceq 'tasks') {
        $folder = (Scheduler).GetFolder('\')
        foreach ($row in @($request.after.tasks)) {
            $task = $folder.GetTask([string]$row.name)
            if ((TaskHash $task) -cne [string]$row.hash) { throw 'Task changed' }
            $task.Enabled = [bool]$row.enabled
        }
    }
    if ($kind -ceq 'feature') {
        $state = [string](Dism\Get-WindowsOptionalFeature -Online -FeatureName SMB1Protocol).State
        if ($state.EndsWith('Pending')) { throw 'Restart pending' }
        if ([bool]$request.after.enabled) {
            $null = Dism\Enable-WindowsOptionalFeature -Online -FeatureName SMB1Protocol -All -LimitAccess -NoRestart
        } else {
            $null = Dism\Disable-WindowsOptionalFeature -Online -FeatureName SMB1Protocol -NoRestart
        }
    }
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $true -Compress
    exit 0
} catch {
    exit 20
}
)ps";

// The helpers come first because PowerShell defines functions as it runs, and both bodies call
// ReadChoice near their start.
std::string script_text(std::string_view body) {
    std::string text(HELPERS_TEXT);
    text += body;
    return text;
}

// The native keys of the catalogue, in its order.
std::vector<std::string> native_keys() {
    // Taken from the catalogue at each call, so a new services, tasks or feature row joins the
    // analysis query without a list to maintain here.
    std::vector<std::string> keys;
    for (const auto& [key, row] : wcc::FIELDS()) {
        if (native(row)) keys.push_back(key);
    }
    return keys;
}

// ---- the analysis scope ----

struct Batch {
    // Set before the query runs, not after it succeeds, so one analysis does not repeat a failed
    // or slow query for each key.
    bool queried = false;
    std::map<std::string, Json> native;  // empty after a failed batch
    // Empty means the journals have not been read in this scope; an engaged but empty set means
    // they were read and hold nothing.
    std::optional<std::set<std::string>> service_owners;
};
using Scope = ScopedCache<WindowsChoices, Batch>;

// The rows of one query checked against its keys: exactly one object per key.
std::map<std::string, Json> rows_by_key(const Json& answer, const std::vector<std::string>& keys) {
    // The count matters together with the test on each row: as many rows as keys, all known and
    // none repeated, means no key lacks an answer.
    if (!answer.is_array() || answer.size() != keys.size()) throw AdjustmentError(LIST_UNCONFIRMED);
    std::map<std::string, Json> rows;
    for (const auto& row : answer) {
        // A row that is not an object yields the end iterator, so it fails the same test as an
        // object without a key.
        const auto key = row.is_object() ? row.find("key") : row.end();
        if (key == row.end() || !key->is_string()) throw AdjustmentError(LIST_UNCONFIRMED);
        const std::string name = key->get<std::string>();
        // For keys A and B, the answer A, A has the right length but fails at the second
        // insertion, and A, C fails as unknown.
        if (std::find(keys.begin(), keys.end(), name) == keys.end() || !rows.emplace(name, row).second) {
            throw AdjustmentError(LIST_UNCONFIRMED);
        }
    }
    return rows;
}

// "16.0.11601.20000" holds at least 16.0.11601, part by part; any part that is not a number fails.
bool office_version_supported(const std::string& version) {
    // Splits the whole text before comparing, so a malformed tail rejects the version even when
    // its first parts are high enough.
    std::vector<std::int64_t> parts;
    std::size_t from = 0;
    while (true) {
        const std::size_t dot = version.find('.', from);
        const std::string part = version.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        // Nine digits at most keep the conversion within range, and the empty test catches "16..1"
        // and a trailing dot.
        if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        parts.push_back(std::stoll(part));
        if (dot == std::string::npos) break;
        from = dot + 1;
    }
    for (std::size_t i = 0; i < OFFICE_MIN_VERSION.size(); ++i) {
        // Missing parts count as 0: "16.0" becomes 16, 0, 0 and fails against 11601, while "17"
        // passes on its first part.
        const std::int64_t have = i < parts.size() ? parts[i] : 0;
        // The first differing part decides. 16.0.12000 passes because 12000 exceeds 11601, and
        // 16.1.5 passes at its second part without looking at the 5.
        if (have != OFFICE_MIN_VERSION[i]) return have > OFFICE_MIN_VERSION[i];
    }
    // All three parts are equal, so the version is exactly the minimum; a fourth part does not
    // count.
    return true;
}

// Registers the query script under its name with sample requests for both ways of reading: every
// native key unguided, then one key guided by a snapshot. Both go through the same builders as
// real queries, so samples and real requests share their script text.
const platform::ScriptRegistration QUERY_REGISTRATION(QUERY_SCRIPT, [] {
    Json all = Json::array();
    for (const auto& key : native_keys()) all.push_back(query_meta(key, nullptr));
    // The entry has to name its service, because a guided query takes its names from the snapshot
    // and not from the row.
    const Json guided{{"services", Json::array({Json{{"name", "SensorService"}, {"start", 3}, {"delayed", nullptr}, {"running", false}}})}};
    return std::vector{query_request(all), query_request(Json::array({query_meta("disable_sensors", &guided)}))};
});

// The samples cover both directions of a write: the spooler is applied from its original to its
// target, and the feature goes back from its target to its original.
const platform::ScriptRegistration WRITE_REGISTRATION(WRITE_SCRIPT, [] {
    // The sample must itself be a valid snapshot, since goal and write_request throw otherwise; a
    // running service with start 4, for example, would be refused.
    const Json spooler{{"services", Json::array({Json{{"name", "Spooler"}, {"start", 2}, {"delayed", nullptr}, {"running", true}}})}};
    const Json feature{{"enabled", true}, {"removed", false}};
    return std::vector{write_request("disable_spooler", spooler, goal("disable_spooler", spooler)),
                       write_request("disable_smb1", goal("disable_smb1", feature), feature)};
});

}  // namespace

// Exposes the helper text to other code without copying it; the view refers to the constant above,
// which lives as long as the program.
const std::string_view PS_HELPERS = HELPERS_TEXT;

// Builds what ReadChoice needs for one key. A guided read follows the snapshot's own names, so a
// service installed since then is not added, while one that has disappeared raises "missing"
// instead of being skipped.
Json query_meta(std::string_view key, const Json* snapshot) {
    const wcc::Row* row = wcc::find(key);
    // Registry rows have no script, so they are refused here along with unsupported and unknown
    // keys.
    if (!row || !native(*row)) throw AdjustmentError(NOT_ALLOWED);
    Json names = Json::array();
    if (snapshot) {
        // The feature has no list: its name is fixed in the script, and names stays empty.
        const char* list = row->kind == Kind::services ? "services" : row->kind == Kind::tasks ? "tasks" : nullptr;
        if (list) {
            // The snapshot is indexed without checks, so callers validate it first, as read and
            // write_request do.
            for (const auto& item : (*snapshot)[list]) names.push_back(item["name"]);
        }
    } else if (row->kind == Kind::services) {
        for (const auto& name : row->names) names.push_back(name);
    } else if (row->kind == Kind::tasks) {
        for (const auto name : TASKS) names.push_back(std::string(name));
    }
    // The required flag does more than demand presence. ReadChoice skips its busy and printing
    // tests when it is set, so a read-back of a running service is not refused for having
    // dependents. The write script makes those tests itself before it stops anything.
    return Json{{"key", std::string(key)}, {"kind", kind_name(row->kind)}, {"names", std::move(names)},
                {"required", snapshot != nullptr}};
}

// The metas must be an array even for one key, because the answer is checked as a list with one
// row per key.
platform::ScriptRequest query_request(const Json& metas) {
    platform::ScriptRequest request = platform::script_request(QUERY_SCRIPT, script_text(QUERY_TEXT), metas);
    request.timeout_seconds = QUERY_TIMEOUT_S;
    return request;
}

// Both snapshots are validated before any script text is built, so the script receives only start
// types, flags and names of the expected form.
platform::ScriptRequest write_request(std::string_view key, const Json& expected, const Json& target) {
    const wcc::Row* row = wcc::find(key);
    if (!row || !native(*row) || !valid(key, expected) || !valid(key, target)) throw AdjustmentError(BAD_TRANSITION);
    // The meta is guided by the expected snapshot, so the fresh read lists the same names in the
    // same order. SameChoice compares by position, and a different order would look like a change.
    platform::ScriptRequest request = platform::script_request(
        WRITE_SCRIPT, script_text(WRITE_TEXT),
        Json{{"meta", query_meta(key, &expected)}, {"before", expected}, {"after", target}});
    // Twice the query's limit: for each service the script may wait up to 8 seconds for a stop and
    // 8 for a start, on top of the fresh read and the start type change.
    request.timeout_seconds = WRITE_TIMEOUT_S;
    return request;
}

// ---------------------------------------------------------------------------------------------

WindowsChoices::WindowsChoices(platform::Platform& platform, WriterTracking& tracking)
    : platform_(platform), tracking_(tracking) {}

// True for unsupported rows as well, so those keys reach this adapter and are refused with the
// reason in their row.
bool WindowsChoices::owns(std::string_view key) const { return wcc::find(key) != nullptr; }

// While the returned object lives, unguided native reads and the journal lookup on this adapter
// share its batch. The scope is found by the adapter's address, so the adapter must outlive it.
std::unique_ptr<SnapshotAdapter::AnalysisCache> WindowsChoices::analysis_snapshot() {
    return std::make_unique<Scope>(this);
}

void authorize_restore_disable(platform::Platform& platform, const Json& consent) {
    // The monotonic clock does not follow changes to the system time, so adjusting the date
    // neither extends nor cuts the window. admit reads the same clock.
    restore_consent().authorize(consent, platform.clock().monotonic());
}

// Collects names from all three journals. A journal that cannot be read refuses the whole lookup
// instead of counting as empty, because a service still held by a pause would then look free.
std::set<std::string> WindowsChoices::temporary_service_owners() {
    // Null outside an analysis; the journals are then read afresh at each call, as write needs
    // just before a change.
    Batch* scope = Scope::innermost(this);
    if (scope && scope->service_owners) return *scope->service_owners;
    std::set<std::string> owners;
    platform::FileSystem& fs = platform_.fs();
    for (const char* name : SERVICE_JOURNALS) {
        const std::string path = platform::path::join(tracking_.data_dir(), name);
        Json journal;
        try {
            const auto st = fs.stat_nofollow(path);
            // No journal means no pause was recorded there, which is the ordinary case and not an
            // error.
            if (!st.exists) continue;
            // The size is tested before the content is loaded, so an oversized file is refused
            // without being parsed.
            if (st.size > SERVICE_JOURNAL_MAX_BYTES) throw AdjustmentError(SERVICE_JOURNAL_LARGE);
            journal = game_services::read_journal(platform_, path);
        } catch (const AdjustmentError&) {
            // Keeps the sentence already chosen, such as the one for an oversized journal, from
            // being replaced by the general one below.
            throw;
        } catch (const std::exception& e) {
            logger()->warn("Histórico de serviços {} não lido: {}", path, e.what());
            throw AdjustmentError(SERVICE_JOURNAL_UNCONFIRMED);
        }
        for (const auto& record : journal["records"]) {
            // Any state other than "restored" counts as held, so a pause that was interrupted half
            // way still protects its service.
            if (record["state"] != Json("restored")) owners.insert(record["name"].get<std::string>());
        }
    }
    // Stored only once all three journals have been read; after a failure the next call in the
    // same scope tries again.
    if (scope) scope->service_owners = owners;
    return owners;
}

// Answers false for an app that is absent, too old or not identified, and check turns that into
// one sentence. Edge is the exception: its own check throws a more precise refusal, which is left
// to travel on.
bool WindowsChoices::_installed(const std::string& app) {
    auto& registry = platform_.registry();
    if (app == "edge") {
        additional_user_settings::check_support(platform_, "edge_news");
        return true;
    }
    if (app == "office365") {
        try {
            const platform::RegRead ids = registry.get(platform::Hive::hklm, platform::RegView::key64, OFFICE_KEY, "ProductReleaseIds");
            const platform::RegRead version =
                registry.get(platform::Hive::hklm, platform::RegView::key64, OFFICE_KEY, "VersionToReport");
            // Any other registry type counts as not installed, since the text member is used for
            // matching below.
            const auto is_text = [](const platform::RegRead& r) {
                return r.ok() && (r.value.type == platform::RegType::sz || r.value.type == platform::RegType::expand_sz);
            };
            if (!is_text(ids) || !is_text(version)) return false;
            static const std::regex PRODUCT("O365(?:ProPlus|Business)Retail");
            // A search and not a full match, so the product is found anywhere in a list of several
            // ids. Both conditions must hold: a supported product with version 16.0.10000 is
            // refused.
            return std::regex_search(ids.value.text, PRODUCT) && office_version_supported(version.value.text);
        } catch (const std::exception&) {
            // A registry failure here means the app could not be identified, and is answered like
            // an absent one.
            return false;
        }
    }
    if (app == "visualstudio") {
        for (const char* path : VS_INSTANCES) {
            platform::Listing<std::string> found;
            // One instance under either path is enough. A path that cannot be listed is passed
            // over, so the second is still tried when the first does not exist.
            if (registry.subkeys(platform::Hive::hklm, platform::RegView::key64, path, found, 1) == platform::RegStatus::ok &&
                !found.entries.empty()) {
                return true;
            }
        }
        return false;
    }
    // An app name this code does not know counts as not installed, so a row with a mistyped name
    // is refused and not offered unchecked.
    return false;
}

// Reads the Windows context anew for a single key; a caller checking many keys can read it once
// and use the overload below.
void WindowsChoices::check(std::string_view key) { check(key, compatibility::windows_context(platform_)); }

// The order decides which sentence the user sees, as the first failure throws. Facts already at
// hand come first, then the service journals, and near the end the policy templates and the app.
void WindowsChoices::check(std::string_view key, const compatibility::WindowsContext& context) {
    const wcc::Row* row = wcc::find(key);
    if (!row) throw AdjustmentError(NOT_AUTHORISED);
    // Comes before any test of the Windows version, so the row's own reason is given on every
    // system.
    if (row->kind == Kind::unsupported) throw AdjustmentError(row->reason);
    // An unknown managed state counts as managed.
    if (!context.supported || context.managed != std::optional<bool>(false)) throw AdjustmentError(UNMANAGED_UNCONFIRMED);
    // An absent family compares unequal to both names, so an unidentified Windows is refused as
    // well.
    const bool family_known = context.family == std::optional<std::string>(compatibility::WINDOWS_10) ||
                              context.family == std::optional<std::string>(compatibility::WINDOWS_11);
    // The build is tested for presence before it is used; the minimum build test further down
    // relies on this line having refused an absent one.
    if (!context.build || *context.build < MIN_BUILD || !family_known) throw AdjustmentError(VERSION_UNCONFIRMED);
    if (row->kind == Kind::services && platform_.system_info().is_windows()) {
        const auto owners = temporary_service_owners();
        for (const auto& name : row->names) {
            // One held service blocks the whole row. Disabling it now would leave the pause's
            // record describing a state that no longer exists.
            if (owners.contains(name)) throw AdjustmentError(PAUSE_HOLDS);
        }
    }
    // The family is known by now, so a mismatch really means the other Windows and not a failed
    // detection.
    if (row->only && context.family != row->only) throw AdjustmentError(OLD_PREFERENCE);
    // The general minimum was met above; this is the row's own, higher one. A row asking for 22000
    // is refused on 19045.
    if (row->min_build && *row->min_build > *context.build) throw AdjustmentError(NEWER_WINDOWS);
    if (row->admx) {
        // These are beginnings of edition names, so variants sharing a beginning pass too. Home
        // editions are refused.
        if (!compatibility::edition_begins_with(context.edition, {"professional", "enterprise", "education", "iotenterprise"})) {
            throw AdjustmentError(EDITION);
        }
        // A policy passes only when the template confirms each field with its path, name and
        // target. One unconfirmed field rejects this policy, and the next in the row's list is
        // tried.
        const auto passes = [&](const std::string& policy) {
            for (const auto& field : row->fields) {
                try {
                    policy_catalog::confirm(platform_, std::string(key),
                                            policy_catalog::Metadata{*row->admx, policy, row->path, field.name, field.target});
                } catch (const AdjustmentError&) {
                    return false;
                }
            }
            return true;
        };
        // A row with a template but an empty policy list is refused, because none of nothing
        // passes. Otherwise the search ends at the first policy that is confirmed.
        if (std::none_of(row->policies.begin(), row->policies.end(), passes)) throw AdjustmentError(POLICY_UNCONFIRMED);
    }
    if (row->app && !_installed(*row->app)) throw AdjustmentError(APP_UNCONFIRMED);
}

// Unguided, it reports what is there now and may refuse a busy service. Guided, it looks at
// exactly the items of the snapshot, and write uses it this way both before and after a change.
Json WindowsChoices::read(std::string_view key, const Json* snapshot) {
    const wcc::Row* row = wcc::find(key);
    if (!row) throw AdjustmentError(NOT_ALLOWED);
    // query_meta takes names from the snapshot without checking them, so a malformed one has to be
    // stopped here.
    if (snapshot && !valid(key, *snapshot)) throw AdjustmentError(BAD_IDENTITY);
    if (row->kind == Kind::unsupported) throw AdjustmentError(row->reason);
    // The snapshot is not passed on: a registry row's fields are fixed by the catalogue, so both
    // ways of reading are the same.
    if (row->kind == Kind::registry) return read_registry(key);
    return read_native(key, snapshot);
}

// Builds one item per field in the row's order, the order in which write_registry and the
// comparisons use them.
Json WindowsChoices::read_registry(std::string_view key) {
    const wcc::Row& row = *wcc::find(key);
    const platform::Hive hive = row.hive == wcc::CURRENT_USER ? platform::Hive::hkcu : platform::Hive::hklm;
    Json values = Json::array();
    for (const auto& field : row.fields) {
        const platform::RegRead r = platform_.registry().get(hive, platform::RegView::key64, row.path, field.name);
        if (winutil::reg_missing(r.status)) {
            // For these rows absence does not mean a default but a Windows without the preference,
            // so the choice is refused and the value is not created.
            if (row.existing) throw AdjustmentError(EXISTING_MISSING);
            values.push_back(nullptr);
            continue;
        }
        // Any other failure, such as denied access, must not become null: the original would then
        // say absent, and a restore would delete a value that existed.
        if (!r.ok()) winutil::throw_reg_status(r.status, "registry read of " + row.path + "\\" + field.name);
        // Restoring writes DWORDs only, so a value stored as text would come back with another
        // type; it is refused and left alone.
        if (r.value.type != platform::RegType::dword) throw AdjustmentError(UNKNOWN_TYPE);
        // Unsigned, so a DWORD with all bits set becomes 4294967295 and not -1 when compared with
        // the catalogue's numbers.
        values.push_back(static_cast<std::uint32_t>(r.value.number));
    }
    Json result{{"values", std::move(values)}};
    // A number outside the field's recognised states, for instance 5 where absent, 0 and 1 are
    // listed, is refused here and so never becomes an original.
    if (!valid(key, result)) throw AdjustmentError(CUSTOM_STATE);
    return result;
}

// Two routes lead to one answer row: the shared batch during an analysis, or a query for this key
// alone. From there on both are judged by the same tests.
Json WindowsChoices::read_native(std::string_view key, const Json* snapshot) {
    Json row;
    // A guided read ignores the batch because it has to see the present state, and the batch may
    // predate a write.
    Batch* scope = snapshot ? nullptr : Scope::innermost(this);
    if (scope) {
        if (!scope->queried) {
            scope->queried = true;
            const std::vector<std::string> keys = native_keys();
            Json metas = Json::array();
            for (const auto& k : keys) metas.push_back(query_meta(k, nullptr));
            try {
                scope->native = rows_by_key(machine_experiments::ps(platform_, tracking_, query_request(metas), QUERY_TIMEOUT_S), keys);
            } catch (const std::exception& e) {
                logger()->warn("Consulta dos controles do Windows não confirmada: {}", e.what());
                // The map stays empty, so every native key of this analysis is refused by the
                // lookup below, without another query.
                scope->native.clear();
            }
        }
        const auto it = scope->native.find(std::string(key));
        if (it == scope->native.end()) throw AdjustmentError(BATCH_UNCONFIRMED);
        row = it->second;
    } else {
        Json answer;
        try {
            answer = machine_experiments::ps(platform_, tracking_, query_request(Json::array({query_meta(key, snapshot)})),
                                             QUERY_TIMEOUT_S);
        } catch (const platform::FsError& e) {
            logger()->warn("Consulta de {} não iniciada: {}", key, e.what());
            // These two failures get a sentence pointing to the recovery records; other exceptions
            // from the query reach the caller as they are.
            throw AdjustmentError(QUERY_INTERRUPTED);
        } catch (const winutil::CommandTimeout&) {
            throw AdjustmentError(QUERY_INTERRUPTED);
        }
        // rows_by_key has accepted exactly one row carrying this key, so the first element exists
        // and is the right one.
        row = rows_by_key(answer, {std::string(key)}).begin()->second;
    }
    // An error belongs to its own key: in a batch, a spooler with a pending print job does not
    // affect the other rows.
    if (row.contains("error")) throw AdjustmentError(sentence_of(row["error"]));
    const auto snapshot_of = row.find("snapshot");
    // The script's answer is checked like any other snapshot, so a start type of 1 or an out of
    // order list is refused here.
    if (snapshot_of == row.end() || !valid(key, *snapshot_of)) throw AdjustmentError(CUSTOM_STATE);
    return *snapshot_of;
}

// Applies or restores one choice, judging by the values alone which of the two it is. Every stage
// that fails throws, and a normal return means the target was read back exactly.
void WindowsChoices::write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) {
    const wcc::Row* row = wcc::find(key);
    if (!row || !valid(key, expected) || !valid(key, target)) throw AdjustmentError(BAD_TRANSITION);
    // Going from an original to its target counts as applying. Going back from {start 4, stopped}
    // to {start 2, running} does not, since the goal of a disabled service is itself, and so it
    // needs neither consent nor the pause test.
    const bool applying = same(target, goal(key, expected));
    // Asked again here even if the caller already did, as the window may have closed in between.
    // It throws before anything is read or changed.
    if (applying) admit(key, expected, target);
    if (row->kind == Kind::services && applying && platform_.system_info().is_windows()) {
        // Read again rather than trusting check, because a game session may have paused a service
        // since the choice was examined.
        const auto owners = temporary_service_owners();
        for (const auto& name : row->names) {
            if (owners.contains(name)) throw AdjustmentError(PAUSE_REGISTERED);
        }
    }
    // Requires the exact expected state, not a mixture. To write back a half applied state, the
    // caller passes that state as expected.
    if (!same(read(key, &expected), expected)) throw AdjustmentError(CHANGED_OUTSIDE);
    if (row->kind == Kind::registry) {
        write_registry(key, expected, target, launcher);
    } else {
        Json answer;
        try {
            // The script repeats the comparison itself right before changing anything, which
            // covers the time PowerShell needs to start.
            answer = machine_experiments::ps(platform_, tracking_, write_request(key, expected, target), WRITE_TIMEOUT_S);
        } catch (const platform::FsError& e) {
            logger()->warn("Escrita de {} não iniciada: {}", key, e.what());
            throw AdjustmentError(OPERATION_INTERRUPTED);
        } catch (const winutil::CommandTimeout&) {
            // After a timeout the script may have changed some items already, so nothing is
            // assumed about the result and the recorded originals remain the way back.
            throw AdjustmentError(OPERATION_INTERRUPTED);
        }
        // The script prints true as its last step; on any failure it exits with 20 instead, so no
        // other answer counts as done.
        if (!same(answer, Json(true))) throw AdjustmentError(OPERATION_UNCONFIRMED);
    }
    // Guided by the target, so the same services or tasks must all be there and match. This also
    // covers what the elevated helper wrote.
    if (!same(read(key, &target), target)) throw AdjustmentError(RESULT_UNCONFIRMED);
    // Explorer is told only after the values are confirmed, so it redraws from the final state.
    if (std::find(DESKTOP_ICON_KEYS.begin(), DESKTOP_ICON_KEYS.end(), key) != DESKTOP_ICON_KEYS.end()) refresh_desktop();
}

void WindowsChoices::admit(std::string_view key, const Json& before, const Json& target) {
    // Restoring needs no consent, and nothing here closes it.
    if (key != "system_restore_off" || !valid(key, before) || !same(target, goal(key, before))) return;
    // The consent is looked at, not used up: one window serves both the question before recording
    // and the repeat inside write, provided it is still open by then.
    if (!restore_consent().open(platform_.clock().monotonic())) throw AdjustmentError(RESTORE_CONSENT);
}

// Writes the fields one by one without elevation, and hands over to the elevated helper at the
// first denial. The final result is not read here; write does that for both routes.
void WindowsChoices::write_registry(std::string_view key, const Json& expected, const Json& target,
                                    CapturePermissions& launcher) {
    const wcc::Row& row = *wcc::find(key);
    // Narrows the time in which another program could change a value between the comparison and
    // the first write.
    if (!same(read_registry(key), expected)) throw AdjustmentError(CHANGED_DURING);
    const bool machine = row.hive == wcc::LOCAL_MACHINE;
    const platform::Hive hive = machine ? platform::Hive::hklm : platform::Hive::hkcu;
    auto& registry = platform_.registry();
    // What the values hold now: a value written before a denial holds its target.
    Json now = expected["values"];
    bool denied = false;
    // Stops at the first denial. With values 0, 0, 0, targets 1, 1, 1 and a denial at the second,
    // now holds 1, 0, 0, and that is what the helper must find before it writes.
    for (std::size_t i = 0; i < row.fields.size() && !denied; ++i) {
        const Json& value = target["values"][i];
        const std::string& name = row.fields[i].name;
        platform::RegStatus status;
        if (value.is_null()) {
            status = registry.remove_value(hive, platform::RegView::key64, row.path, name);
            // The aim is absence, so a value that is already gone counts as removed.
            if (winutil::reg_missing(status)) status = platform::RegStatus::ok;
        } else {
            // The target passed valid, so a value that is not null is a whole number and the
            // result can be used directly.
            status = registry.set(hive, platform::RegView::key64, row.path, name,
                                  platform::RegValue::dword(static_cast<std::uint32_t>(*jsonutil::integer_of(value))));
        }
        if (status == platform::RegStatus::ok) {
            now[i] = value;
        } else if (status == platform::RegStatus::access_denied && machine) {
            // Only the machine's hive has an elevated route; a denial in the user's hive falls
            // through to the error below.
            denied = true;
        } else {
            // Values set before this failure stay as they are. The mixture of old and new is what
            // partial_matches recognises later, so it can still be restored.
            winutil::throw_reg_status(status, "registry write of " + row.path + "\\" + name);
        }
    }
    if (!denied) return;
    // Windows denied a value of the machine's hive: the elevated helper compares with what the
    // values hold now and writes the rest.
    if (!machine) throw AdjustmentError(ELEVATED_SCOPE);
    std::vector<std::string> names;
    // All fields are named, also those already written, because the helper compares the complete
    // list with now.
    for (const auto& field : row.fields) names.push_back(field.name);
    const platform::ScriptRequest request =
        session_backend::registry_values_request(row.path, names, now, target["values"]);
    std::uint32_t code = 0;
    {
        // Held from the test to the end of the launch, so two writes cannot both find no helper
        // running and start one each.
        std::lock_guard<std::recursive_mutex> guard(launcher.lock());
        // A helper from an earlier request may still be writing; starting another could mix their
        // results, so this write is refused.
        if (launcher.has_running_helper()) throw AdjustmentError(HELPER_RUNNING);
        code = launcher._launch(winutil::powershell_exe(platform_), request);
    }
    // Zero alone counts as success, and even then the read-back in write has the last word.
    if (code != 0) {
        logger()->warn("Auxiliar elevado de {} terminou com o código {}.", key, code);
        throw AdjustmentError(ELEVATED_UNCONFIRMED);
    }
}

// A failure here neither throws nor undoes anything: the icons may look outdated for a while, but
// the registry already holds the confirmed target.
void WindowsChoices::refresh_desktop() {
    bool refreshed = false;
    try {
        refreshed = platform_.shell().notify_associations_changed();
    } catch (const std::exception& e) {
        logger()->warn("SHChangeNotify falhou: {}", e.what());
    }
    if (!refreshed) logger()->warn("{}", REFRESH_UNCONFIRMED);
}

}  // namespace velqora::services::windows_choices
