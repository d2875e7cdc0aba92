/*
 * Reads and changes the IPv4 DNS servers of one hardware adapter through two PowerShell helpers,
 * and reports failure as an AdjustmentError holding the sentence for the user. Both scripts embed
 * the same reader text, so the state compared inside the elevated helper is built exactly like the
 * state a plain read returns. A change starts from a snapshot: the target is derived from it, the
 * current state must still equal it, the elevated helper compares again and writes, and a last
 * read must equal the target. Snapshots are validated before they enter a script and again when an
 * answer comes back. Nothing is cached between calls.
 */
#include "velqora/services/recovery/network_dns.hpp"

#include <algorithm>
#include <mutex>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/services/tuning/machine_policies.hpp"

namespace velqora::services::network_dns {

namespace {

auto logger() { return logging::get("velqora.session"); }

constexpr const char* INVALID_PROPOSAL = "Proposta de DNS inválida.";
constexpr const char* NO_ANSWER = "A leitura do DNS não respondeu; nenhuma alteração foi feita.";
// Also the fallback when the reader fails with a message that is not one of the known markers,
// such as the text of a cmdlet's own exception.
constexpr const char* READ_REFUSED =
    "O Windows não confirmou a leitura do DNS IPv4. Reabra o Velqora como administrador e analise novamente. Nenhuma "
    "alteração foi feita.";
// Covers answers that give no specific reason: a nonzero exit code, output that is not JSON, or
// JSON that is not a valid snapshot.
constexpr const char* ROUTE_UNCONFIRMED =
    "DNS IPv4 da rota física não confirmado. VPN, regras DNS especiais e configurações desconhecidas são preservadas.";
constexpr const char* INVALID_TRANSITION = "Transição de DNS inválida.";
constexpr const char* CHANGED_SINCE_REVIEW = "O DNS mudou desde a revisão; analise novamente.";
constexpr const char* HELPER_RUNNING = "Uma autorização anterior ainda está em andamento.";
// Used when the helper itself ends with a nonzero code; the next sentence is for a helper that
// reported success while the following read shows another state.
constexpr const char* WRITE_UNCONFIRMED = "O Windows não confirmou o DNS. O original permanece registrado em Restauração.";
constexpr const char* READBACK_UNCONFIRMED = "DNS não confirmado após alteração; confira Restauração.";

// The state reader both helpers define. DnsGuid gives the 8-4-4-4-12 lower-case form without
// braces. Without a wanted adapter the route Windows picks for a public address decides: exactly
// one route object (Find-NetRoute also lists the source address, which has no NextHop). The
// NameServer value is read as stored, never expanded; a blank one means automatic assignment,
// whose servers the DNS client has from DHCP and which are not part of the snapshot.
constexpr std::string_view READER = R"ps(function DnsGuid($value) {
    try {
        return ([guid][string]$value).ToString('D').ToLowerInvariant()
    } catch {
        throw 'guid'
    }
}
function DnsState([string]$wanted) {
    if (@(DnsClient\Get-DnsClientNrptPolicy -Effective).Count -gt 0) { throw 'NRPT' }
    if ($wanted) {
        $id = DnsGuid $wanted
        $adapters = @(NetAdapter\Get-NetAdapter -IncludeHidden |
            Microsoft.PowerShell.Core\Where-Object { (DnsGuid $_.InterfaceGuid) -eq $id })
    } else {
        $routes = @(NetTCPIP\Find-NetRoute -RemoteIPAddress '1.1.1.1' |
            Microsoft.PowerShell.Core\Where-Object { $null -ne $_.NextHop })
        if ($routes.Count -ne 1) { throw 'route' }
        $index = $routes[0].InterfaceIndex
        $adapters = @(NetAdapter\Get-NetAdapter |
            Microsoft.PowerShell.Core\Where-Object { $_.InterfaceIndex -eq $index -and [string]$_.Status -eq 'Up' })
    }
    if ($adapters.Count -ne 1 -or $adapters[0].HardwareInterface -ne $true) { throw 'physical' }
    $adapter = $adapters[0]
    $guid = '{' + (DnsGuid $adapter.InterfaceGuid) + '}'
    $text = $null
    $machine = [Microsoft.Win32.RegistryKey]::OpenBaseKey([Microsoft.Win32.RegistryHive]::LocalMachine, [Microsoft.Win32.RegistryView]::Registry64)
    try {
        try {
            $key = $machine.OpenSubKey('SYSTEM\CurrentControlSet\Services\Tcpip\Parameters\Interfaces\' + $guid, $false)
        } catch {
            throw 'registry'
        }
        if ($null -eq $key) { throw 'registry' }
        try {
            if (@($key.GetValueNames()) -contains 'NameServer') {
                if ($key.GetValueKind('NameServer') -ne [Microsoft.Win32.RegistryValueKind]::String) { throw 'kind' }
                $text = [string]$key.GetValue('NameServer', $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
            }
        } finally {
            $key.Dispose()
        }
    } finally {
        $machine.Dispose()
    }
    $automatic = [string]::IsNullOrWhiteSpace($text)
    $entries = @(DnsClient\Get-DnsClientServerAddress -InterfaceIndex $adapter.InterfaceIndex -AddressFamily IPv4)
    if ($entries.Count -ne 1) { throw 'family' }
    $servers = @()
    if (-not $automatic) {
        $servers = @($text -split '[,;\s]+' | Microsoft.PowerShell.Core\Where-Object { $_ -ne '' })
        if (($servers -join ',') -cne (@($entries[0].ServerAddresses) -join ',')) { throw 'changing' }
    }
    return [ordered]@{ guid = $guid; automatic = $automatic; servers = $servers }
}
)ps";

// Prints the state, or {"error": <marker>} for any exception. Without System.Array's type data,
// Windows PowerShell 5.1 writes the server list as a list.
constexpr std::string_view READ_OPENING =
    "Microsoft.PowerShell.Utility\\Remove-TypeData System.Array -ErrorAction SilentlyContinue\n"
    "$request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | "
    "Microsoft.PowerShell.Utility\\ConvertFrom-Json\n";
// A caught failure still exits with 0, because its reason travels in the JSON. A nonzero code
// therefore tells the caller that the script ended some other way and that there is no marker to
// look up.
constexpr std::string_view READ_BODY = R"ps(try {
    $state = DnsState ([string]$request.guid)
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $state -Compress
} catch {
    Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject ([ordered]@{ error = [string]$_.Exception.Message }) -Compress
}
exit 0
)ps";

// After the managed-machine prelude (whose base key is not needed here), the compare-and-swap.
// The IPv4 entry itself is what gets changed: a reset by interface index would clear the IPv6
// servers too.
constexpr std::string_view WRITE_BODY = R"ps($before = $request.before
$after = $request.after
$state = DnsState ([string]$before.guid)
if ([string]$state.guid -cne [string]$before.guid -or [bool]$state.automatic -ne [bool]$before.automatic -or (@($state.servers) -join ',') -cne (@($before.servers) -join ',')) { exit 21 }
$id = DnsGuid $before.guid
$adapters = @(NetAdapter\Get-NetAdapter -IncludeHidden |
    Microsoft.PowerShell.Core\Where-Object { (DnsGuid $_.InterfaceGuid) -eq $id })
if ($adapters.Count -ne 1) { exit 21 }
$entries = @(DnsClient\Get-DnsClientServerAddress -InterfaceIndex $adapters[0].InterfaceIndex -AddressFamily IPv4)
if ($entries.Count -ne 1) { exit 21 }
if ([bool]$after.automatic) {
    DnsClient\Set-DnsClientServerAddress -InputObject $entries[0] -ResetServerAddresses
} else {
    DnsClient\Set-DnsClientServerAddress -InputObject $entries[0] -ServerAddresses ([string[]]@($after.servers))
}
$state = DnsState ([string]$after.guid)
if ([bool]$state.automatic -ne [bool]$after.automatic -or (@($state.servers) -join ',') -cne (@($after.servers) -join ',')) { exit 20 }
exit 0
} catch {
    exit 20
}
)ps";

// Linear search of the constant table. The pointer refers to the table itself, so there is nothing
// to free, and it is null for a key that is not a DNS choice.
const Provider* provider_of(std::string_view key) {
    const auto it = std::find_if(PROVIDERS.begin(), PROVIDERS.end(), [&](const Provider& p) { return p.key == key; });
    return it == PROVIDERS.end() ? nullptr : &*it;
}

// The match is exact and case-sensitive, so a marker thrown in the script must be spelled as in
// the ERRORS table or the user gets the general sentence. The views refer to string literals and
// stay usable after the call.
std::string_view sentence_of(std::string_view marker) {
    for (const Marker& m : ERRORS) {
        if (m.marker == marker) return m.sentence;
    }
    return READ_REFUSED;
}

}  // namespace

bool owns(std::string_view key) { return provider_of(key) != nullptr; }

// Snapshots are compared as text and the scripts join server lists with commas, so an address may
// have one spelling and hold nothing but digits and dots. The loop takes one part per pass and
// leaves at the first part that breaks a rule.
bool canonical_ipv4(std::string_view text) {
    int parts = 0;
    std::size_t at = 0;
    while (true) {
        // After the last dot find returns npos, and min turns that into the text's length. A
        // seven-character text with dots at 1, 3 and 5 gives the ends 1, 3, 5 and 7.
        const std::size_t end = std::min(text.find('.', at), text.size());
        const std::string_view part = text.substr(at, end - at);
        // An empty part means empty text or a leading, trailing or doubled dot. The limits of
        // three characters and plain digits also keep stoi below from throwing, since it sees at
        // most 999.
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        // A lone "0" passes and "01" does not; some address parsers read a leading zero as octal.
        if (part.size() > 1 && part[0] == '0') return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        // A trailing dot does not end the loop here: at becomes the text's length, the next part
        // is empty and the text is refused.
        if (end == text.size()) break;
        at = end + 1;
    }
    // Three or five well-formed parts pass every test in the loop, so the count has to be checked
    // at the end.
    return parts == 4;
}

// Gate for snapshots in both directions, before a script gets them and after one returns them. A
// size of three together with the three names rules out extra members, and each type is tested
// before the value is taken, because get and get_ref throw on another type.
bool valid(std::string_view key, const Json& snapshot) {
    if (!owns(key) || !snapshot.is_object() || snapshot.size() != 3) return false;
    const auto guid = snapshot.find("guid");
    const auto automatic = snapshot.find("automatic");
    const auto servers = snapshot.find("servers");
    if (guid == snapshot.end() || automatic == snapshot.end() || servers == snapshot.end()) return false;
    if (!guid->is_string() || !machine_experiments::is_braced_guid(guid->get_ref<const std::string&>())) return false;
    if (!automatic->is_boolean() || !servers->is_array() || servers->size() > MAX_SERVERS) return false;
    // Automatic assignment and an empty list must go together: true with no servers passes, while
    // false with no servers or true with one server is refused.
    if (automatic->get<bool>() != servers->empty()) return false;
    return std::all_of(servers->begin(), servers->end(), [](const Json& s) {
        return s.is_string() && canonical_ipv4(s.get_ref<const std::string&>());
    });
}

// Carries over nothing but the GUID, so the result passes valid and names the same adapter, as
// write_request requires. Server order counts: an adapter holding the same two servers reversed
// differs from its goal.
Json goal(std::string_view key, const Json& before) {
    if (!valid(key, before)) throw AdjustmentError(INVALID_TRANSITION);
    // valid has already refused a key without a provider, so the pointer is not null here.
    const Provider& provider = *provider_of(key);
    return Json{{"guid", before["guid"]},
                {"automatic", false},
                {"servers", Json::array({std::string(provider.servers[0]), std::string(provider.servers[1])})}};
}

// The key is checked but not sent; the script is the same for every provider, since it reports
// what is set and not what was chosen.
platform::ScriptRequest read_request(std::string_view key, const Json* snapshot) {
    if (!owns(key) || (snapshot && !valid(key, *snapshot))) throw AdjustmentError(INVALID_PROPOSAL);
    // The order of the pieces matters: the opening defines $request, the reader defines DnsState,
    // and the body then uses both.
    platform::ScriptRequest request = platform::script_request(
        READ_SCRIPT, std::string(READ_OPENING) + std::string(READER) + std::string(READ_BODY),
        Json{{"guid", snapshot ? (*snapshot)["guid"] : Json("")}});
    request.timeout_seconds = READ_TIMEOUT_S;
    return request;
}

// Serves the change and its restoration alike, since either snapshot may be fixed or automatic.
// The GUIDs must match because the helper finds the adapter through the expected snapshot and
// confirms the result through the target; with two adapters it would change one and check the
// other.
platform::ScriptRequest write_request(std::string_view key, const Json& expected, const Json& target) {
    if (!valid(key, expected) || !valid(key, target) || expected["guid"] != target["guid"]) {
        throw AdjustmentError(INVALID_TRANSITION);
    }
    // The write body closes a try block it does not open and reads $request without defining it,
    // so both must come from the prelude, which has to stay first.
    return platform::script_request(
        WRITE_SCRIPT,
        machine_policies::managed_machine_prelude() + "$base.Dispose()\n" + std::string(READER) + std::string(WRITE_BODY),
        Json{{"before", expected}, {"after", target}});
}

namespace {

// Objects in one source file are initialised in order, so the examples stand above the
// registrations whose lambdas use them.
const Json EXAMPLE_FIXED{{"guid", "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}"}, {"automatic", false}, {"servers", {"192.168.0.1"}}};
const Json EXAMPLE_AUTOMATIC{{"guid", "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}"}, {"automatic", true}, {"servers", Json::array()}};

// One request for each way of finding the adapter: by the active route, and by the GUID of a
// snapshot.
const platform::ScriptRegistration READ_REGISTRATION(READ_SCRIPT, [] {
    return std::vector{read_request("dns_cloudflare", nullptr), read_request("dns_cloudflare", &EXAMPLE_FIXED)};
});
// The two requests take both branches of the write body: setting fixed servers, and resetting to
// automatic assignment.
const platform::ScriptRegistration WRITE_REGISTRATION(WRITE_SCRIPT, [] {
    return std::vector{write_request("dns_quad9", EXAMPLE_AUTOMATIC, goal("dns_quad9", EXAMPLE_AUTOMATIC)),
                       write_request("dns_quad9", goal("dns_quad9", EXAMPLE_AUTOMATIC), EXAMPLE_AUTOMATIC)};
});

}  // namespace

// Holds references, so the platform and the tracking object must outlive this one.
NetworkDns::NetworkDns(platform::Platform& platform, WriterTracking& tracking) : platform_(platform), tracking_(tracking) {}

void NetworkDns::check(std::string_view key, const compatibility::WindowsContext& context) {
    (void)context;
    if (!owns(key)) throw AdjustmentError(INVALID_PROPOSAL);
}

// The snapshot selects the adapter and nothing more. The result is the state found now, which may
// differ from the snapshot, and comparing the two is left to the caller.
Json NetworkDns::read(std::string_view key, const Json* snapshot) {
    const platform::ScriptRequest request = read_request(key, snapshot);
    winutil::CommandResult run;
    // A timeout and a file system error get the same sentence; other exceptions pass through
    // unchanged.
    try {
        run = winutil::run_script(platform_, tracking_, request);
    } catch (const winutil::CommandTimeout&) {
        throw AdjustmentError(NO_ANSWER);
    } catch (const platform::FsError&) {
        throw AdjustmentError(NO_ANSWER);
    }
    if (run.exit_code != 0) {
        logger()->warn("Leitura do DNS terminou com o código {}.", run.exit_code);
        throw AdjustmentError(ROUTE_UNCONFIRMED);
    }
    Json answer;
    try {
        answer = jsonutil::parse(text::strip_bom(run.output));
    } catch (const jsonutil::ParseError&) {
        throw AdjustmentError(ROUTE_UNCONFIRMED);
    }
    // Tested before valid, which would also refuse this object but would lose the specific reason.
    // An error has one member and a state has three, so they cannot be confused.
    if (answer.is_object() && answer.size() == 1 && answer.contains("error")) {
        const Json& marker = answer["error"];
        throw AdjustmentError(std::string(marker.is_string() ? sentence_of(marker.get_ref<const std::string&>()) : READ_REFUSED));
    }
    // Well-formed JSON can still be refused: an adapter with nine fixed servers fails here because
    // MAX_SERVERS is 8.
    if (!valid(key, answer)) throw AdjustmentError(ROUTE_UNCONFIRMED);
    return answer;
}

// An exception raised after the launch does not mean that nothing changed, since the helper may
// fail once it has already set the servers.
void NetworkDns::write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) {
    // Built first, so an invalid transition throws before any process is started.
    const platform::ScriptRequest request = write_request(key, expected, target);
    // Avoids launching the elevated helper for a state that is already outdated. The helper
    // repeats the comparison because the DNS can still change between this read and its own.
    if (read(key, &expected) != expected) throw AdjustmentError(CHANGED_SINCE_REVIEW);
    std::uint32_t code = 0;
    {
        // One lock spans the check and the launch, so another thread using it cannot start a
        // helper in between. The block ends before the confirming read, which does not need the
        // lock.
        std::lock_guard<std::recursive_mutex> guard(launcher.lock());
        if (launcher.has_running_helper()) throw AdjustmentError(HELPER_RUNNING);
        code = launcher._launch(winutil::powershell_exe(platform_), request);
    }
    // Codes 20 and 21 give the user the same sentence; the log line is what tells them apart.
    if (code != 0) {
        logger()->warn("Auxiliar do DNS de {} terminou com o código {}.", key, code);
        throw AdjustmentError(WRITE_UNCONFIRMED);
    }
    if (read(key, &target) != target) throw AdjustmentError(READBACK_UNCONFIRMED);
}

}  // namespace velqora::services::network_dns
