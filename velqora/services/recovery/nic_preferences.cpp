/*
 * Reads one on/off property of a single PCI network adapter and switches it to "0" or back, using
 * a query helper and an elevated write helper. A snapshot ties the value to the adapter's GUID,
 * its PCI device and the property keyword, so a value recorded on one card is not written to
 * another. One query returns the rows of both supported keywords, which lets reads inside an
 * analysis scope share a single process. Writing goes around that cache, clears it before the
 * helper starts and ends with a fresh read that must equal the target.
 */
#include "velqora/services/recovery/nic_preferences.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/services/recovery/analysis_cache.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"

namespace velqora::services::nic_preferences {

namespace {

auto logger() { return logging::get("velqora.session"); }

constexpr const char* NOT_ALLOWED = "Propriedade de rede não permitida.";
constexpr const char* INVALID_ORIGINAL = "Original da NIC inválido.";
constexpr const char* ONE_NIC_UNCONFIRMED = "Uma única NIC PCI e suas propriedades não foram confirmadas.";
// The two halves enclose the keyword. The sentence covers a property that is absent, duplicated or
// without both choices, and one whose current value is neither "0" nor "1".
constexpr const char* NO_CHOICE_BEFORE = "Este driver não expõe ";
constexpr const char* NO_CHOICE_AFTER = " como opção 0/1 compatível. Nenhuma propriedade será criada.";
constexpr const char* INVALID_TRANSITION = "Transição da NIC inválida.";
constexpr const char* CHANGED_OUTSIDE = "A NIC mudou fora do Velqora; preservada.";
constexpr const char* HELPER_RUNNING = "Autorização anterior em andamento.";
constexpr const char* WRITE_UNCONFIRMED = "O Windows não confirmou a preferência da NIC; confira Restauração.";
constexpr const char* READBACK_UNCONFIRMED = "Valor da NIC não confirmado após escrita; original preservado.";

// The adapter the snapshot names, or the one up adapter with an IPv4 default gateway; it must be
// hardware and its one Win32_NetworkAdapter on the PCI bus (the snapshot's device exactly, when
// one is given). A keyword gives a row only when it is there once, holds one value and offers
// both "0" and "1".
constexpr std::string_view QUERY_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
try {
    if ($null -ne $request.guid) {
        $id = ([string]$request.guid).Trim('{', '}')
        $adapters = @(NetAdapter\Get-NetAdapter -IncludeHidden |
            Microsoft.PowerShell.Core\Where-Object { ([string]$_.InterfaceGuid).Trim('{', '}') -eq $id })
    } else {
        $adapters = @(NetTCPIP\Get-NetIPConfiguration |
            Microsoft.PowerShell.Core\Where-Object { $null -ne $_.IPv4DefaultGateway -and [string]$_.NetAdapter.Status -eq 'Up' } |
            Microsoft.PowerShell.Core\ForEach-Object { $_.NetAdapter })
    }
    if ($adapters.Count -ne 1 -or $adapters[0].HardwareInterface -ne $true) { exit 20 }
    $adapter = $adapters[0]
    $guid = ([string]$adapter.InterfaceGuid).Trim('{', '}')
    $devices = @(CimCmdlets\Get-CimInstance -ClassName Win32_NetworkAdapter |
        Microsoft.PowerShell.Core\Where-Object { ([string]$_.GUID).Trim('{', '}') -eq $guid })
    if ($devices.Count -ne 1) { exit 20 }
    $pnp = [string]$devices[0].PNPDeviceID
    if (-not $pnp.StartsWith('PCI\', [StringComparison]::OrdinalIgnoreCase)) { exit 20 }
    if ($null -ne $request.pnp -and $pnp -cne [string]$request.pnp) { exit 20 }
    $properties = @(NetAdapter\Get-NetAdapterAdvancedProperty -Name $adapter.Name -AllProperties)
    $rows = @(foreach ($keyword in @('*InterruptModeration', '*EEE')) {
        $found = @($properties | Microsoft.PowerShell.Core\Where-Object { [string]$_.RegistryKeyword -ceq $keyword })
        if ($found.Count -ne 1) { continue }
        $values = @($found[0].RegistryValue)
        $offered = @($found[0].ValidRegistryValues | Microsoft.PowerShell.Core\ForEach-Object { [string]$_ })
        if ($values.Count -ne 1 -or -not ($offered -ccontains '0') -or -not ($offered -ccontains '1')) { continue }
        [ordered]@{ guid = '{' + $guid + '}'; pnp = $pnp; keyword = $keyword; value = [string]$values[0] }
    })
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $rows -Compress
    exit 0
} catch {
    exit 20
}
)ps";

// The compare-and-swap of one property, without restarting the adapter.
constexpr std::string_view WRITE_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
try {
    $before = $request.before
    $after = $request.after
    $id = ([string]$before.guid).Trim('{', '}')
    $adapters = @(NetAdapter\Get-NetAdapter -IncludeHidden |
        Microsoft.PowerShell.Core\Where-Object { ([string]$_.InterfaceGuid).Trim('{', '}') -eq $id })
    if ($adapters.Count -ne 1 -or $adapters[0].HardwareInterface -ne $true) { exit 21 }
    $devices = @(CimCmdlets\Get-CimInstance -ClassName Win32_NetworkAdapter |
        Microsoft.PowerShell.Core\Where-Object { ([string]$_.GUID).Trim('{', '}') -eq $id })
    if ($devices.Count -ne 1 -or [string]$devices[0].PNPDeviceID -cne [string]$before.pnp) { exit 21 }
    $found = @(NetAdapter\Get-NetAdapterAdvancedProperty -Name $adapters[0].Name -AllProperties |
        Microsoft.PowerShell.Core\Where-Object { [string]$_.RegistryKeyword -ceq [string]$before.keyword })
    if ($found.Count -ne 1) { exit 21 }
    $values = @($found[0].RegistryValue)
    if ($values.Count -ne 1 -or [string]$values[0] -cne [string]$before.value) { exit 21 }
    $offered = @($found[0].ValidRegistryValues | Microsoft.PowerShell.Core\ForEach-Object { [string]$_ })
    if (-not ($offered -ccontains [string]$after.value)) { exit 21 }
    NetAdapter\Set-NetAdapterAdvancedProperty -Name $adapters[0].Name -RegistryKeyword ([string]$after.keyword) -RegistryValue ([string]$after.value) -NoRestart
    exit 0
} catch {
    exit 20
}
)ps";

// Null means the key is not a network property; otherwise the pointer refers to the table entry
// and nothing has to be freed.
const Property* property_of(std::string_view key) {
    const auto it = std::find_if(PROPERTIES.begin(), PROPERTIES.end(), [&](const Property& p) { return p.key == key; });
    return it == PROPERTIES.end() ? nullptr : &*it;
}

// The rows of each scope by adapter identity ("active", or the snapshot's GUID).
using Scope = ScopedCache<NicPreferences, std::map<std::string, Json>>;

}  // namespace

bool owns(std::string_view key) { return property_of(key) != nullptr; }

// An unknown key gives an empty view instead of an exception, so callers that need a real keyword
// check the key first, as read does.
std::string_view keyword_of(std::string_view key) {
    const Property* p = property_of(key);
    return p ? p->keyword : std::string_view();
}

// Four members and the four names together rule out extras. Presence is tested before the
// subscript because reading a missing member of a const Json is undefined, and all four are known
// to be strings before the lambda below takes references to them.
bool valid(std::string_view key, const Json& snapshot) {
    const Property* property = property_of(key);
    if (!property || !snapshot.is_object() || snapshot.size() != 4) return false;
    for (const char* name : {"guid", "pnp", "keyword", "value"}) {
        if (!snapshot.contains(name) || !snapshot[name].is_string()) return false;
    }
    const auto text = [&](const char* name) -> const std::string& { return snapshot[name].get_ref<const std::string&>(); };
    // The keyword must belong to this key, so a snapshot of one property is refused under the key
    // of the other. A value of "2" is refused even when the driver offers it beside "0" and "1",
    // since it could not be restored through this code.
    return machine_experiments::is_braced_guid(text("guid")) && machine_experiments::is_pci_id(text("pnp")) &&
           text("keyword") == property->keyword && (text("value") == "0" || text("value") == "1");
}

// Works on a copy in which the value alone changes, so the identity members match as write_request
// demands. A snapshot already at "0" gives a goal equal to itself.
Json goal(std::string_view key, const Json& before) {
    if (!valid(key, before)) throw AdjustmentError(INVALID_TRANSITION);
    Json after = before;
    after["value"] = "0";
    return after;
}

// Does not validate the snapshot; read does that before calling. The script uses its guid and pnp
// members, and an empty object makes it look for the adapter with the default gateway.
platform::ScriptRequest query_request(const Json* snapshot) {
    platform::ScriptRequest request =
        platform::script_request(QUERY_SCRIPT, QUERY_TEXT, snapshot ? *snapshot : Json::object());
    request.timeout_seconds = QUERY_TIMEOUT_S;
    return request;
}

// Accepts either direction, "1" to "0" or "0" to "1".
platform::ScriptRequest write_request(std::string_view key, const Json& expected, const Json& target) {
    if (!valid(key, expected) || !valid(key, target)) throw AdjustmentError(INVALID_TRANSITION);
    // The helper finds and compares the property by the expected keyword but sets the one named in
    // the target. Without this check it could compare one property and change another.
    for (const char* name : {"guid", "pnp", "keyword"}) {
        if (expected[name] != target[name]) throw AdjustmentError(INVALID_TRANSITION);
    }
    return platform::script_request(WRITE_SCRIPT, WRITE_TEXT, Json{{"before", expected}, {"after", target}});
}

namespace {

// Starts at "1" so that its goal is a real change. It stands above the registrations because their
// lambdas use it and objects in one source file are initialised in order.
const Json EXAMPLE{{"guid", "{6F2C9A3B-4E1D-4C8B-9B1A-2D3E4F5A6B7C}"},
                   {"pnp", "PCI\\VEN_10EC&DEV_8125&SUBSYS_86771043&REV_05\\01000000684CE00000"},
                   {"keyword", "*EEE"},
                   {"value", "1"}};

const platform::ScriptRegistration QUERY_REGISTRATION(QUERY_SCRIPT, [] {
    return std::vector{query_request(nullptr), query_request(&EXAMPLE)};
});
// The change from "1" to "0" and its restoration.
const platform::ScriptRegistration WRITE_REGISTRATION(WRITE_SCRIPT, [] {
    return std::vector{write_request("nic_eee", EXAMPLE, goal("nic_eee", EXAMPLE)),
                       write_request("nic_eee", goal("nic_eee", EXAMPLE), EXAMPLE)};
});

}  // namespace

NicPreferences::NicPreferences(platform::Platform& platform, WriterTracking& tracking)
    : platform_(platform), tracking_(tracking) {}

void NicPreferences::check(std::string_view key, const compatibility::WindowsContext& context) {
    (void)context;
    if (!owns(key)) throw AdjustmentError(NOT_ALLOWED);
}

// The caller owns the returned scope. Reads made with caching look it up through this adapter's
// pointer and keep their rows in it.
std::unique_ptr<SnapshotAdapter::AnalysisCache> NicPreferences::analysis_snapshot() {
    return std::make_unique<Scope>(this);
}

// Callers of the interface accept rows from an open scope; write uses the three-argument form to
// demand a fresh query.
Json NicPreferences::read(std::string_view key, const Json* snapshot) { return read(key, snapshot, true); }

// Returns the row found for the key, whose value may differ from the snapshot's. Outside a scope,
// or with cached false, each call runs the query helper.
Json NicPreferences::read(std::string_view key, const Json* snapshot, bool cached) {
    if (!owns(key)) throw AdjustmentError(NOT_ALLOWED);
    if (snapshot && !valid(key, *snapshot)) throw AdjustmentError(INVALID_ORIGINAL);
    // The word cannot collide with a braced GUID. The active adapter and the same adapter named by
    // a snapshot are therefore kept as separate entries.
    const std::string identity = snapshot ? (*snapshot)["guid"].get<std::string>() : std::string("active");
    std::map<std::string, Json>* scope = cached ? Scope::innermost(this) : nullptr;
    Json rows;
    // Stored rows have already passed the shape check below, so a hit skips both the helper and
    // the check. Reading the second property of the same adapter in one scope takes this path.
    if (scope && scope->contains(identity)) {
        rows = (*scope)[identity];
    } else {
        rows = machine_experiments::ps(platform_, tracking_, query_request(snapshot), QUERY_TIMEOUT_S);
        // Checked before storing, so a malformed answer throws and leaves no entry, and the next
        // read asks again. An empty array passes and is kept: it means the adapter was confirmed
        // but offers neither property.
        if (!rows.is_array() || rows.size() > MAX_ROWS ||
            !std::all_of(rows.begin(), rows.end(), [](const Json& r) { return r.is_object(); })) {
            throw AdjustmentError(ONE_NIC_UNCONFIRMED);
        }
        if (scope) (*scope)[identity] = rows;
    }
    const std::string_view keyword = keyword_of(key);
    std::vector<Json> kept;
    for (const Json& row : rows) {
        // A row without a keyword, or with one that is not a string, does not match and is passed
        // over instead of failing the whole read.
        const auto it = row.find("keyword");
        if (it != row.end() && *it == Json(std::string(keyword))) kept.push_back(row);
    }
    // No row means the driver does not offer the choice, and two would leave the value ambiguous.
    // valid then checks the row itself: the query can return a current value of "2" when "0" and
    // "1" are also offered, and that ends here.
    if (kept.size() != 1 || !valid(key, kept[0])) {
        throw AdjustmentError(NO_CHOICE_BEFORE + std::string(keyword) + NO_CHOICE_AFTER);
    }
    return kept[0];
}

// The order is fixed: build the request, compare with a fresh read, drop cached rows, launch, read
// back. The helper sets the property without reading it again, so the last step is what confirms
// the value.
void NicPreferences::write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) {
    const platform::ScriptRequest request = write_request(key, expected, target);
    // Bypasses the cache because rows kept since the analysis could hide a change made in the
    // meantime. The helper compares again, which covers the time until it runs.
    if (read(key, &expected, false) != expected) throw AdjustmentError(CHANGED_OUTSIDE);
    // Whatever the helper does, rows this thread kept for the adapter stop being the state.
    Scope::each(this, [](std::map<std::string, Json>& rows) { rows.clear(); });
    std::uint32_t code = 0;
    {
        // Held across both the check and the launch, so no other thread using this lock can start
        // a helper between them, and released before the confirming read.
        std::lock_guard<std::recursive_mutex> guard(launcher.lock());
        if (launcher.has_running_helper()) throw AdjustmentError(HELPER_RUNNING);
        code = launcher._launch(winutil::powershell_exe(platform_), request);
    }
    // The user sees one sentence for both codes of the helper: 21 when the adapter, the value or
    // the offered choices no longer fit, 20 when a command failed.
    if (code != 0) {
        logger()->warn("Auxiliar da NIC de {} terminou com o código {}.", key, code);
        throw AdjustmentError(WRITE_UNCONFIRMED);
    }
    // Also uncached, so the value comes from the driver's properties as they are after the helper
    // has ended.
    if (read(key, &target, false) != target) throw AdjustmentError(READBACK_UNCONFIRMED);
}

}  // namespace velqora::services::nic_preferences
