/*
 * Renews the DHCP lease of the physical adapter that Windows routes through and reports whether
 * its IPv4 address changed. renew checks the request, reads the connection, runs the PowerShell
 * helper for that interface index, then reads the connection again and compares the two. The
 * helper repeats the adapter checks itself, since the connection can change between the first read
 * and the run. Its exit code decides whether renew goes on, tries once more elevated or throws.
 */
#include "velqora/services/tuning/network_renew.hpp"

#include <cstdint>
#include <string>

#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/network_connection.hpp"

namespace velqora::services::network_renew {

namespace {

namespace nc = network_connection;

constexpr const char* BAD_INDEX = "Índice do adaptador inválido.";
constexpr const char* CONSENT = "Autorize a renovação do IP antes de continuar.";
constexpr const char* NOT_WINDOWS = "Renovação disponível somente no Windows.";
constexpr const char* RUNNING = "A renovação anterior ainda está em execução. Aguarde.";
constexpr const char* SPACING = "Aguarde um minuto entre renovações de IP.";
constexpr const char* NO_ADAPTER =
    "O Windows não confirmou um adaptador físico ativo. Nenhuma renovação foi iniciada.";
constexpr const char* NOT_CONFIRMED_RUN =
    "A renovação não foi confirmada. Aguarde a reconexão e atualize a rede antes de tentar novamente.";
constexpr const char* CHANGED = "A conexão mudou ou usa IP fixo. A renovação DHCP não foi aplicada.";
constexpr const char* NOT_CONFIRMED = "O Windows não confirmou a renovação DHCP. Confira sua conexão antes de repetir.";
constexpr const char* IP_CHANGED = "Concessão DHCP renovada. IPv4 alterado: ";
constexpr const char* IP_KEPT = "Concessão DHCP renovada e confirmada. O roteador manteve seu IPv4: ";
constexpr const char* IP_KEPT_END = ". Isso é normal e não indica falha.";
constexpr const char* NOT_BACK =
    "O DHCP concluiu a solicitação, mas a conexão ativa ainda não foi confirmada. Aguarde a reconexão e atualize a rede.";

// After the shared prelude. Every read that finds nothing means the adapter no longer qualifies.
constexpr std::string_view RENEW_TEXT = R"ps($request = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String('__VELQORA_DATA__')) | Microsoft.PowerShell.Utility\ConvertFrom-Json
try {
    $index = [uint32]$request.index
    $interface = NetTCPIP\Get-NetIPInterface -InterfaceIndex $index -AddressFamily IPv4 -ErrorAction SilentlyContinue
    $adapter = NetAdapter\Get-NetAdapter -InterfaceIndex $index -ErrorAction SilentlyContinue
    $routes = @(NetTCPIP\Find-NetRoute -RemoteIPAddress '1.1.1.1' -ErrorAction SilentlyContinue |
        Microsoft.PowerShell.Core\Where-Object { $null -ne $_.NextHop -and [uint32]$_.InterfaceIndex -eq $index })
    if ($null -eq $interface -or $null -eq $adapter -or [string]$interface.Dhcp -ne 'Enabled' -or
        $adapter.HardwareInterface -ne $true -or [string]$adapter.Status -ne 'Up' -or $routes.Count -lt 1) {
        exit 21
    }
    $configurations = @(CimCmdlets\Get-CimInstance -ClassName Win32_NetworkAdapterConfiguration -Filter "InterfaceIndex = $index" |
        Microsoft.PowerShell.Core\Where-Object { $_.IPEnabled -eq $true -and $_.DHCPEnabled -eq $true })
    if ($configurations.Count -ne 1) { exit 21 }
    $result = CimCmdlets\Invoke-CimMethod -InputObject $configurations[0] -MethodName RenewDHCPLease
    $code = [uint32]$result.ReturnValue
    if ($code -eq 0) { exit 0 }
    if ($code -eq 91) { exit 5 }
    exit 22
} catch [System.UnauthorizedAccessException] {
    exit 5
} catch {
    exit 23
}
)ps";

// The registered example uses index 12. Any valid index would do, because the index travels as
// data and the script text stays the same.
const platform::ScriptRegistration RENEW_REGISTRATION(RENEW_SCRIPT, [] { return std::vector{renewal_script(12)}; });

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.network"); }

// An absent "ipv4" and one that is not a list, such as null, both become an empty list, so callers
// can compare and count without further checks.
Json addresses_of(const Json& row) {
    const Json list = row.value("ipv4", Json::array());
    return list.is_array() ? list : Json::array();
}

// Text entries appear without quotes and anything else as its JSON form; an empty list gives an
// empty text.
std::string joined(const Json& list) {
    std::string out;
    for (const auto& item : list) {
        if (!out.empty()) out += ", ";
        out += item.is_string() ? item.get<std::string>() : item.dump();
    }
    return out;
}

// The chosen connection when it is exactly a physical adapter with an index.
std::optional<Json> physical_connection(const Json& rows) {
    const nc::Selection selection = nc::selected_connection(rows);
    if (!selection.row) return std::nullopt;
    const Json& row = *selection.row;
    // Both tests are needed: "physical" must be exactly true, so null fails, and connection_kind
    // can still call the row virtual from its alias or description.
    if (!jsonutil::is_exactly_true(row.value("physical", Json())) || nc::connection_kind(row) == "virtual") {
        return std::nullopt;
    }
    return row;
}

}  // namespace

platform::ScriptRequest renewal_script(const Json& index) {
    // A boolean and a fraction such as 12.0 are not integers to the JSON library, so both are
    // refused here.
    if (!index.is_number_integer() && !index.is_number_unsigned()) throw AdjustmentError(BAD_INDEX);
    // An unsigned number too large for int64 turns negative in the conversion and fails the lower
    // bound. The upper bound is the largest uint32, the type the script casts the index to.
    if (index.is_number_integer() && (index.get<std::int64_t>() < 1 || index.get<std::int64_t>() > 4294967295LL)) {
        throw AdjustmentError(BAD_INDEX);
    }
    platform::ScriptRequest request = platform::script_request(RENEW_SCRIPT, RENEW_TEXT, Json{{"index", index}});
    request.timeout_seconds = RENEW_TIMEOUT_S;
    return request;
}

Json NetworkRenew::renew(const Json& consent) {
    const call_steps::Step step;
    // The guard is held until the method returns, so the spacing check and the update of
    // last_attempt_ cannot interleave with another renewal on this object.
    std::lock_guard<std::recursive_mutex> guard(lock());
    // 1 to 4.
    if (!jsonutil::is_exactly_true(consent)) throw AdjustmentError(CONSENT);
    if (!platform_.system_info().is_windows()) throw AdjustmentError(NOT_WINDOWS);
    if (has_running_helper()) throw AdjustmentError(RUNNING);
    const double now = platform_.clock().monotonic();
    // The first call always passes, because last_attempt_ starts at minus infinity and the
    // difference is then infinite.
    if (now - last_attempt_ < RENEW_SPACING_S) throw AdjustmentError(SPACING);
    // 5.
    const std::optional<Json> before = physical_connection(nc::read_configuration(platform_, tracking_));
    const Json index = before ? before->value("index", Json()) : Json();
    // A row without a usable index is refused like a missing connection, before any time is
    // recorded.
    if (!before || !(index.is_number_integer() && index.get<std::int64_t>() >= 1)) throw AdjustmentError(NO_ADAPTER);
    // 6. A failed attempt starts the spacing as well.
    const platform::ScriptRequest request = renewal_script(index);
    // Recorded before the helper runs, so an exception below still counts as an attempt, while the
    // refusals above cost nothing. `now` was taken before the connection was read: if that took 10
    // s, the next attempt is possible 50 s from here.
    last_attempt_ = now;
    // 7.
    int code = 0;
    try {
        code = winutil::run_script(platform_, tracking_, request).exit_code;
    } catch (const std::exception& e) {
        // The cause goes to the log only; the user gets a general message, since the helper may
        // have started the renewal before the failure.
        log()->warn("Renovação DHCP não confirmada: {}", e.what());
        throw AdjustmentError(NOT_CONFIRMED_RUN);
    }
    // 8. Access denied: once through the consent prompt; its own refusals end the renewal.
    if (code == 5) {
        // The same request is used again, so the elevated helper repeats the adapter checks for
        // the same index. Returning without an exception counts as success, hence the code is set
        // to 0.
        _elevated(winutil::powershell_exe(platform_), request);
        code = 0;
    }
    // 9.
    if (code == 21) throw AdjustmentError(CHANGED);
    if (code != 0) throw AdjustmentError(NOT_CONFIRMED);
    // 10, 11.
    const Json before_ipv4 = addresses_of(*before);
    // The second read is what confirms the result: exit code 0 says that Windows accepted the
    // renewal, not that the connection is back.
    const std::optional<Json> after = nc::selected_connection(nc::read_configuration(platform_, tracking_)).row;
    const Json after_ipv4 = after ? addresses_of(*after) : Json::array();
    // Completion needs the same interface with an address and a gateway. If Windows now routes
    // through another adapter, the renewal is not reported as completed.
    const bool completed = after && after->value("index", Json()) == index && !after_ipv4.empty() &&
                           !after->value("gateway", Json::array()).empty();
    // Tied to completion so that an empty list from a connection that is still down is not
    // reported as a new address.
    const bool changed = completed && after_ipv4 != before_ipv4;
    std::string message;
    if (changed) {
        message = IP_CHANGED + joined(after_ipv4) + ".";
    } else if (completed) {
        message = IP_KEPT + joined(after_ipv4) + IP_KEPT_END;
    } else {
        // This is a result with "completed" false rather than an error, because the helper itself
        // succeeded.
        message = NOT_BACK;
    }
    return Json{{"completed", completed},
                {"ip_changed", changed},
                {"before_ipv4", before_ipv4},
                {"after_ipv4", after_ipv4},
                {"message", message}};
}

}  // namespace velqora::services::network_renew
