/*
 * Works out which local interface carries traffic toward a test destination and which next hop it
 * uses. A PowerShell query for the target's address returns JSON, which is reduced to rows of
 * checked fields. One row is then selected together with the basis for choosing it, and the
 * gateway lookup needs both, because the basis decides which field of the row it reads. No state
 * is kept between calls, and what cannot be settled comes back as null, an empty list or no row
 * rather than as a guess.
 */
#include "velqora/services/tuning/network_connection.hpp"

#include <algorithm>
#include <exception>

#include "velqora/base/errors.hpp"
#include "velqora/base/ip_address.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::network_connection {

namespace {

auto logger() { return logging::get("velqora.network"); }

constexpr const char* INVALID_TARGET = "Destino de teste inválido.";

// The route toward the data's address, then one row per IP configuration. Find-NetRoute answers
// the local address first and the route second, so only an object with a next hop is the route.
// Without it the connected default routes decide, cheapest first, none on a tie. Every cmdlet is
// module-qualified and each reading has its own guard.
constexpr std::string_view CONFIGURATION_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
$target = [string]$request.address
$route = $null
try {
    $route = @(NetTCPIP\Find-NetRoute -RemoteIPAddress $target |
        Microsoft.PowerShell.Core\Where-Object { $null -ne $_.NextHop }) | Microsoft.PowerShell.Utility\Select-Object -First 1
} catch {
    $route = $null
}
if ($null -eq $route) {
    try {
        $connected = @(NetTCPIP\Get-NetIPInterface -AddressFamily IPv4 |
            Microsoft.PowerShell.Core\Where-Object { [string]$_.ConnectionState -eq 'Connected' })
        $candidates = @(NetTCPIP\Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' |
            Microsoft.PowerShell.Core\Where-Object { [string]$_.State -ne 'Dead' } |
            Microsoft.PowerShell.Core\ForEach-Object {
                $candidate = $_
                $interface = @($connected | Microsoft.PowerShell.Core\Where-Object { $_.InterfaceIndex -eq $candidate.InterfaceIndex }) |
                    Microsoft.PowerShell.Utility\Select-Object -First 1
                if ($null -ne $interface) {
                    [pscustomobject]@{ Route = $candidate; Cost = [int64]$candidate.RouteMetric + [int64]$interface.InterfaceMetric }
                }
            } | Microsoft.PowerShell.Utility\Sort-Object -Property Cost)
        if ($candidates.Count -eq 1 -or ($candidates.Count -gt 1 -and $candidates[0].Cost -lt $candidates[1].Cost)) {
            $route = $candidates[0].Route
        }
    } catch {
        $route = $null
    }
}
$known = $null -ne $route
$rows = @(NetTCPIP\Get-NetIPConfiguration -All | Microsoft.PowerShell.Utility\Select-Object -First 16 |
    Microsoft.PowerShell.Core\ForEach-Object {
        $configuration = $_
        $dnsIPv4 = @()
        try {
            $dnsIPv4 = @(DnsClient\Get-DnsClientServerAddress -InterfaceIndex $configuration.InterfaceIndex -AddressFamily IPv4 |
                Microsoft.PowerShell.Core\ForEach-Object { $_.ServerAddresses })
        } catch {
            $dnsIPv4 = @()
        }
        if ($null -ne $configuration.NetAdapter) {
            $status = [string]$configuration.NetAdapter.Status
            $physical = $configuration.NetAdapter.HardwareInterface
        } else {
            $status = 'Down'
            if ([string]$configuration.NetIPv4Interface.ConnectionState -eq 'Connected') { $status = 'Up' }
            $physical = $null
        }
        $selected = $known -and ([int64]$route.InterfaceIndex -eq [int64]$configuration.InterfaceIndex)
        $routeGateway = @()
        if ($selected) { $routeGateway = @([string]$route.NextHop) }
        [ordered]@{
            name = $configuration.InterfaceAlias
            adapter = $configuration.InterfaceDescription
            status = $status
            ipv4 = @($configuration.IPv4Address | Microsoft.PowerShell.Core\ForEach-Object { [string]$_.IPAddress })
            gateway = @($configuration.IPv4DefaultGateway | Microsoft.PowerShell.Core\ForEach-Object { [string]$_.NextHop })
            dns_ipv4 = @($dnsIPv4 | Microsoft.PowerShell.Core\ForEach-Object { [string]$_ })
            dns = @($configuration.DNSServer | Microsoft.PowerShell.Core\ForEach-Object { $_.ServerAddresses } |
                Microsoft.PowerShell.Core\ForEach-Object { [string]$_ })
            index = $configuration.InterfaceIndex
            physical = $physical
            route_known = $known
            selected_route = $selected
            route_gateway = $routeGateway
        }
    })
Microsoft.PowerShell.Utility\ConvertTo-Json -InputObject $rows -Depth 4 -Compress
)ps";

// Gives null for a missing or non-text value. Unprintable characters go before the cut, so they do
// not use up the MAX_TEXT allowance.
Json text_field(const Json& row, const char* name) {
    const auto it = row.find(name);
    if (it == row.end() || !it->is_string()) return Json();
    return text::cut_characters(text::drop_unprintable(it->get_ref<const std::string&>()), MAX_TEXT);
}

// Canonical addresses; IPv4 only when `v4_only`; at most `most`.
Json address_field(const Json& row, const char* name, bool v4_only, std::size_t most) {
    Json out = Json::array();
    const auto it = row.find(name);
    if (it == row.end()) return out;
    // A bare value is treated as a list of one, so a single address need not arrive wrapped in an
    // array.
    const Json items = it->is_array() ? *it : Json::array({*it});
    for (const auto& item : items) {
        if (out.size() == most) break;
        if (!item.is_string()) continue;
        const auto address = ip::parse(item.get_ref<const std::string&>());
        if (!address || (v4_only && address->v6)) continue;
        out.push_back(ip::canonical(*address));
    }
    return out;
}

// Accepts whole numbers from 1 to MAX_INDEX and gives null for the rest, so 0, -3 and "12" are all
// null.
Json index_field(const Json& row) {
    const auto it = row.find("index");
    if (it == row.end() || !it->is_number_integer()) return Json();
    // Unsigned values are compared in their own type, because reading a very large one as signed
    // could turn it negative.
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        return n >= 1 && n <= MAX_INDEX ? Json(n) : Json();
    }
    const auto n = it->get<std::int64_t>();
    // The lower bound is tested first, so the cast to unsigned never sees a negative number.
    return n >= 1 && static_cast<std::uint64_t>(n) <= MAX_INDEX ? Json(n) : Json();
}

// Only the JSON boolean counts; 1 and "true" are both taken as false.
bool exactly_true(const Json& row, const char* name) {
    const auto it = row.find(name);
    return it != row.end() && *it == Json(true);
}

std::string text_or_empty(const Json& row, const char* name) {
    const auto it = row.find(name);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A row without a text status counts as not active.
bool active(const Json& row) { return text::equal_fold_ascii(text_or_empty(row, "status"), "up"); }

// Returns a reference into the row, or to a static empty array when the field is missing or not a
// list, so the row must outlive the result.
const Json& list_of(const Json& row, const char* name) {
    static const Json EMPTY = Json::array();
    const auto it = row.find(name);
    return it != row.end() && it->is_array() ? *it : EMPTY;
}

}  // namespace

const Target* target_of(std::string_view id) {
    const auto it = std::find_if(TARGETS.begin(), TARGETS.end(), [&](const Target& t) { return t.id == id; });
    return it == TARGETS.end() ? nullptr : &*it;
}

// The address travels as data that the script decodes for itself, not as part of the script's
// source, so the source is the same for every target.
platform::ScriptRequest configuration_request(std::string_view address) {
    platform::ScriptRequest request =
        platform::script_request(CONFIGURATION_SCRIPT, CONFIGURATION_TEXT, Json{{"address", std::string(address)}});
    request.timeout_seconds = QUERY_TIMEOUT_S;
    return request;
}

namespace {

// Built during static initialisation. The sample requests use entries 0 and 3, so TARGETS must
// keep at least four.
const platform::ScriptRegistration CONFIGURATION_REGISTRATION(CONFIGURATION_SCRIPT, [] {
    return std::vector{configuration_request(TARGETS[0].address), configuration_request(TARGETS[3].address)};
});

}  // namespace

// Every row that comes out has the same keys, with null, false or an empty list where the input
// was unusable. Entries that are not objects are skipped and do not count toward MAX_ROWS.
Json normalise_configuration(const Json& answer) {
    Json rows = Json::array();
    if (!answer.is_array()) return rows;
    for (const auto& row : answer) {
        if (rows.size() == MAX_ROWS) break;
        if (!row.is_object()) continue;
        // Kept in three states: null says the hardware is not known, which connection_kind treats
        // differently from false.
        const auto physical = row.find("physical");
        rows.push_back(Json{
            {"name", text_field(row, "name")},
            {"adapter", text_field(row, "adapter")},
            {"status", text_field(row, "status")},
            {"ipv4", address_field(row, "ipv4", true, MAX_ADDRESSES)},
            {"gateway", address_field(row, "gateway", true, MAX_ADDRESSES)},
            {"dns_ipv4", address_field(row, "dns_ipv4", true, MAX_ADDRESSES)},
            {"dns", address_field(row, "dns", false, MAX_ADDRESSES)},
            {"index", index_field(row)},
            {"physical", physical != row.end() && physical->is_boolean() ? *physical : Json()},
            {"route_known", exactly_true(row, "route_known")},
            {"selected_route", exactly_true(row, "selected_route")},
            {"route_gateway", address_field(row, "route_gateway", true, 1)},
        });
    }
    return rows;
}

// An unknown target throws, and does so outside the try block so that it reaches the caller. Once
// the query starts, a standard exception, a non-zero exit code, oversized output or an answer that
// is not a list is turned into an empty array.
Json read_configuration(platform::Platform& platform, WriterTracking& tracking, std::string_view target_id) {
    const Target* target = target_of(target_id);
    if (!target) throw AdjustmentError(INVALID_TARGET);
    try {
        const winutil::CommandResult r = winutil::run_script(platform, tracking, configuration_request(target->address));
        if (r.exit_code != 0) {
            logger()->info("Leitura da configuração de rede terminou com o código {}.", r.exit_code);
            return Json::array();
        }
        // Checked before parsing, so oversized output is never built into a JSON tree.
        if (text::characters(r.output) > MAX_OUTPUT_CHARACTERS) {
            logger()->info("Leitura da configuração de rede grande demais; ignorada.");
            return Json::array();
        }
        const Json answer = jsonutil::parse(text::strip_bom(r.output));
        if (!answer.is_array()) return Json::array();
        return normalise_configuration(answer);
    } catch (const std::exception& e) {
        logger()->info("Leitura da configuração de rede falhou: {}", e.what());
        return Json::array();
    }
}

// Prefers the active row that the script marked as the route, and falls back to counting gateways
// only when no row reports a known route. The second value names the basis for the choice, or the
// reason there is none.
Selection selected_connection(const Json& rows) {
    std::vector<const Json*> up;
    bool known = false;
    if (rows.is_array()) {
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            // Read from inactive rows too, so a known route over an interface that is down is
            // still noticed.
            known = known || exactly_true(row, "route_known");
            if (active(row)) up.push_back(&row);
        }
    }
    std::vector<const Json*> routed;
    for (const Json* row : up) {
        if (exactly_true(*row, "selected_route")) routed.push_back(row);
    }
    if (routed.size() == 1) return {*routed[0], WINDOWS_ROUTE};
    // A known route without exactly one active row ends the search here; falling back to a gateway
    // would name an interface that the route does not use.
    if (known) return {std::nullopt, ROUTE_UNAVAILABLE};
    std::vector<const Json*> with_gateway;
    for (const Json* row : up) {
        if (!list_of(*row, "gateway").empty()) with_gateway.push_back(row);
    }
    // With no known route, one active row with a gateway is enough. Two such rows, say a cable and
    // a Wi-Fi connection, give no row and MULTIPLE_GATEWAYS.
    if (with_gateway.size() == 1) return {*with_gateway[0], SINGLE_GATEWAY};
    return {std::nullopt, with_gateway.empty() ? NO_GATEWAY : MULTIPLE_GATEWAYS};
}

// The order of the tests matters, as a row can satisfy several of them; the first match wins.
std::string connection_kind(const Json& row) {
    if (!row.is_object()) return "unknown";
    // The space keeps the end of one field and the start of the other from joining into a false
    // match.
    const std::string text = text::fold_case(text_or_empty(row, "name") + " " + text_or_empty(row, "adapter"));
    const auto has = [&](std::initializer_list<std::string_view> words) {
        return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
    };
    const auto physical = row.find("physical");
    const bool hardware_false = physical != row.end() && *physical == Json(false);
    // Comes first so that a tunnel is called virtual even when it reports itself as hardware or
    // has a wireless word in its name.
    if (hardware_false || has({"hamachi", "radmin", "wireguard", "openvpn", "tap-windows", "tailscale", "zerotier"})) {
        return "virtual";
    }
    // Tested before the hardware flag, since a wireless card is hardware too and would otherwise
    // be reported as "physical".
    if (has({"wi-fi", "wifi", "wireless", "wlan", "802.11"})) return "wifi";
    if (physical != row.end() && *physical == Json(true)) return "physical";
    return "unknown";
}

// Gives the next hop only when exactly one usable IPv4 address remains. The source must be the one
// returned along with the row, because it selects between the route's own next hop and the
// interface's default gateway.
std::optional<std::string> gateway_address(const std::optional<Json>& row, std::string_view source) {
    if (!row || !row->is_object()) return std::nullopt;
    const bool routed = source == WINDOWS_ROUTE;
    const Json* taken = &list_of(*row, routed ? "route_gateway" : "gateway");
    if (routed && (taken->empty() || (taken->size() == 1 && (*taken)[0] == Json("0.0.0.0"))) &&
        connection_kind(*row) != "virtual") {
        taken = &list_of(*row, "gateway");
    }
    // Two gateways count as no answer, because nothing in the row says which one is used.
    if (taken->size() != 1 || !(*taken)[0].is_string()) return std::nullopt;
    const auto v4 = ip::parse_ipv4((*taken)[0].get_ref<const std::string&>());
    // Unspecified, multicast and loopback addresses cannot be a neighbouring router, so they give
    // no gateway.
    if (!v4 || ip::unspecified(*v4) || ip::multicast(*v4) || ip::loopback(*v4)) return std::nullopt;
    return ip::canonical(*ip::parse((*taken)[0].get_ref<const std::string&>()));
}

}  // namespace velqora::services::network_connection
