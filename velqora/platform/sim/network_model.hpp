#pragma once
// The simulated machine's network, read from the state's "network" section as Windows' network
// modules show it: the adapters (Get-NetAdapter, Win32_NetworkAdapter, their advanced
// properties), the IPv4 routes and the one Windows picks for a destination (Find-NetRoute), the
// effective NRPT rules and each adapter's DNS client entry. The per-interface NameServer value
// lives where Windows keeps it, in the registry under INTERFACES_KEY + the braced lower-case
// interface GUID. Every helper that answers from the network goes through these functions.
//
// Adapter members read here: name, guid (braced, as Windows prints InterfaceGuid),
// interface_index, status ("up" in any case is Up), hardware (HardwareInterface; false unless
// exactly true), gateway (the IPv4 default gateway; empty: none), metric (the interface metric),
// dns (the DNS client's IPv4 ServerAddresses), dhcp_dns (what DHCP hands out: the servers after a
// reset), dns_client (false: Get-DnsClientServerAddress has no IPv4 entry), pnp_device_id (the
// Win32_NetworkAdapter's PNPDeviceID; missing: no such instance) and advanced (the advanced
// properties: name, keyword, registry_value as a list of texts, valid_values, display_values).
// Section members: routes (extra IPv4 routes: prefix "a.b.c.d/n", interface_index, next_hop,
// metric) and nrpt_rules (the effective rules; any entry counts).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora::platform::sim::network {

inline constexpr const char* INTERFACES_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// Dotted-decimal IPv4 ("192.168.0.1").
bool is_ipv4(std::string_view text);

// The adapters in image order (an empty list without a network section).
const Json& adapters(const Json& state);
bool up(const Json& adapter);
bool hardware(const Json& adapter);
// 8-4-4-4-12 lower-case without braces, from a braced or bare GUID in either case; nothing for
// any other text (as [guid] refuses it).
std::optional<std::string> normal_guid(std::string_view text);
// The adapters whose interface GUID is `guid` (any case, braces or none); Get-NetAdapter
// -IncludeHidden lists every adapter of the image.
std::vector<Json> adapters_with_guid(const Json& state, std::string_view guid);
// The up adapters with an IPv4 default gateway (Get-NetIPConfiguration's IPv4DefaultGateway).
std::vector<Json> gateway_adapters(const Json& state);

struct Route {
    std::string prefix;  // "0.0.0.0/0"
    std::uint32_t interface_index = 0;
    std::string next_hop;
    std::uint32_t metric = 0;  // route metric plus interface metric
};
// Every IPv4 route of an up adapter: a default route through each gateway, then `routes`.
std::vector<Route> routes(const Json& state);
// The routes Windows picks for `destination`: the longest matching prefix, then the lowest metric;
// more than one when they tie.
std::vector<Route> best_routes(const Json& state, std::string_view destination);

// Whether any effective NRPT rule exists.
bool nrpt(const Json& state);

// What Windows shows of a property's value (DisplayValue): the display value beside its registry
// value among the valid values, or the registry value itself.
std::string display_value(const Json& property);
// The advanced properties of an adapter whose RegistryKeyword is `keyword` (case-sensitive).
std::vector<Json> advanced_with_keyword(const Json& adapter, std::string_view keyword);

}  // namespace velqora::platform::sim::network
