#pragma once
// The machine's active network connection, read only: the IPv4 configuration of every interface
// through one Windows PowerShell helper, the interface Windows itself routes toward a public test
// address, its kind (virtual, Wi-Fi, physical) and the next hop a measurement may ping. Nothing
// is ever guessed: with several possible default routes and no route Windows confirms, there is
// no connection and no gateway. Plain functions without state; the network analysis, the address
// renewal and the current-network request use them.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::network_connection {

// The public resolvers used only as ICMP and route-probe destinations, in the order of
// measurement and of tie-breaking.
struct Target {
    std::string_view id;
    std::string_view label;
    std::string_view address;
};
inline constexpr std::array<Target, 4> TARGETS{{
    {"cloudflare", "Cloudflare · destino de teste", "1.1.1.1"},
    {"google", "Google · destino de teste", "8.8.8.8"},
    {"quad9", "Quad9 · destino de teste", "9.9.9.9"},
    {"opendns", "OpenDNS · destino de teste", "208.67.222.222"},
}};
// Null for an id outside TARGETS.
const Target* target_of(std::string_view id);

inline constexpr const char* CONFIGURATION_SCRIPT = "network_analysis.configuration";
inline constexpr double QUERY_TIMEOUT_S = 12.0;
inline constexpr std::size_t MAX_OUTPUT_CHARACTERS = 32768;
inline constexpr std::size_t MAX_ROWS = 16;
inline constexpr std::size_t MAX_ADDRESSES = 16;
inline constexpr std::size_t MAX_TEXT = 160;
inline constexpr std::uint64_t MAX_INDEX = 4294967295ull;

// The helper for the route toward `address` (its one data value).
platform::ScriptRequest configuration_request(std::string_view address);

// The helper's parsed answer as configuration rows: only objects, at most 16; texts without
// unprintable characters and at most 160 characters (else null); address lists canonical, at
// most 16, IPv6 dropped from the IPv4 lists; "index" an integer 1 to 4294967295 (never a
// boolean); "physical" a boolean or null; the route flags true only when exactly true. Anything
// but a list gives an empty list.
Json normalise_configuration(const Json& answer);

// The configuration rows for the route toward `target_id` (default "cloudflare"); an empty list
// when the helper fails, times out, exits non-zero, prints more than 32768 characters or prints
// anything but a JSON list. AdjustmentError "Destino de teste inválido." for an id outside
// TARGETS.
Json read_configuration(platform::Platform& platform, WriterTracking& tracking, std::string_view target_id = "cloudflare");

// Route sources.
inline constexpr const char* WINDOWS_ROUTE = "windows_route";
inline constexpr const char* ROUTE_UNAVAILABLE = "route_unavailable";
inline constexpr const char* SINGLE_GATEWAY = "single_gateway";
inline constexpr const char* MULTIPLE_GATEWAYS = "multiple_gateways";
inline constexpr const char* NO_GATEWAY = "no_gateway";

struct Selection {
    std::optional<Json> row;  // the chosen configuration row
    std::string source;
};
// The active row (status "up" in any case) Windows routes through, or the one active row with a
// default gateway when Windows knows no route; nothing otherwise.
Selection selected_connection(const Json& rows);

// "virtual", "wifi", "physical" or "unknown", from the alias, the description and "physical".
std::string connection_kind(const Json& row);

// The one IPv4 next hop to measure for the chosen row and its source; nothing for none, several,
// or an unspecified, multicast or loopback address. A physical connection routed through an
// on-link "0.0.0.0" next hop takes the interface's default gateway; a virtual one keeps none.
std::optional<std::string> gateway_address(const std::optional<Json>& row, std::string_view source);

}  // namespace velqora::services::network_connection
