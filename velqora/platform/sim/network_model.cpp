/*
 * Answers questions about the simulated network from the state's JSON alone: which adapters exist,
 * which IPv4 routes they carry, which route wins for a destination, and what an adapter property
 * displays. Nothing here writes to the state or keeps a copy of it between calls, so a result
 * reflects the state passed in. Route selection is layered: gateway_adapters feeds routes, and
 * best_routes parses each route's prefix and ranks those that contain the destination. Malformed
 * addresses, prefixes and GUIDs come back as an empty optional, which the lookups turn into an
 * empty list or a skipped entry rather than an error.
 */
#include "velqora/platform/sim/network_model.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim::network {

namespace {

std::string text_of(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Dotted IPv4 as a number; nothing for anything else.
std::optional<std::uint32_t> address_of(std::string_view text) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t at = 0;
    bool ended = false;
    while (parts < 4 && !ended) {
        std::size_t end = text.find('.', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(at, end - at);
        // The length and digit checks come before std::stoi, so it sees one to three digits and
        // cannot throw. Leading zeros pass and are read as decimal: "010" is 10.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const int n = std::stoi(std::string(part));
        if (n > 255) return std::nullopt;
        value = (value << 8) | static_cast<std::uint32_t>(n);
        ++parts;
        ended = end == text.size();
        at = end + 1;
    }
    // Both conditions matter: "1.2.3" ends after three parts, while "1.2.3.4.5" and "1.2.3.4."
    // have four parts but text left over.
    if (parts != 4 || !ended) return std::nullopt;
    return value;
}

// An IPv4 prefix as written; host bits in `network` are not cleared here, since contains masks
// both sides.
struct Prefix {
    std::uint32_t network = 0;
    int length = 0;
};
std::optional<Prefix> prefix_of(std::string_view text) {
    const std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto network = address_of(text.substr(0, slash));
    const std::string_view bits = text.substr(slash + 1);
    if (!network || bits.empty() || bits.size() > 2 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const int length = std::stoi(std::string(bits));
    if (length > 32) return std::nullopt;
    return Prefix{*network, length};
}

bool contains(const Prefix& p, std::uint32_t address) {
    // Length 0 must return early, because shifting a 32-bit value by 32 is undefined. For /24 the
    // mask is ~((1 << 8) - 1), or 0xFFFFFF00.
    if (p.length == 0) return true;
    const std::uint32_t mask = p.length == 32 ? 0xFFFFFFFFu : ~((std::uint32_t{1} << (32 - p.length)) - 1);
    return (p.network & mask) == (address & mask);
}

// A missing or unusable member reads as 0, so an absent metric adds nothing to a route's total.
std::uint32_t number_of(const Json& object, const char* name) {
    return static_cast<std::uint32_t>(whole_member(object, name).value_or(0));
}

}  // namespace

bool is_ipv4(std::string_view text) { return address_of(text).has_value(); }

const Json& adapters(const Json& state) {
    // Static, so that the reference returned for a missing or non-array list stays valid after the
    // call. Otherwise the reference points into `state` and lives only as long as it does.
    static const Json EMPTY = Json::array();
    const Json& net = section(state, "network");
    const auto it = net.find("adapters");
    return it != net.end() && it->is_array() ? *it : EMPTY;
}

bool up(const Json& adapter) { return iequals(text_of(adapter, "status"), "up"); }

bool hardware(const Json& adapter) {
    const auto it = adapter.find("hardware");
    return it != adapter.end() && *it == Json(true);
}

std::optional<std::string> normal_guid(std::string_view text) {
    // 38 characters are the 36 of the bare form plus two braces; a lone brace fails the length
    // check below.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

std::vector<Json> adapters_with_guid(const Json& state, std::string_view guid) {
    std::vector<Json> out;
    const auto wanted = normal_guid(guid);
    // Without this return, an unreadable `guid` would compare equal to adapters whose own GUID is
    // unreadable, as both give an empty optional.
    if (!wanted) return out;
    for (const auto& a : adapters(state)) {
        if (normal_guid(text_of(a, "guid")) == wanted) out.push_back(a);
    }
    return out;
}

std::vector<Json> gateway_adapters(const Json& state) {
    std::vector<Json> out;
    for (const auto& a : adapters(state)) {
        if (up(a) && !text_of(a, "gateway").empty()) out.push_back(a);
    }
    return out;
}

std::vector<Route> routes(const Json& state) {
    std::vector<Route> out;
    for (const auto& a : gateway_adapters(state)) {
        // A gateway's default route has no metric of its own, so the interface metric is the whole
        // total.
        out.push_back(Route{"0.0.0.0/0", number_of(a, "interface_index"), text_of(a, "gateway"), number_of(a, "metric")});
    }
    const Json& net = section(state, "network");
    const auto extra = net.find("routes");
    if (extra == net.end() || !extra->is_array()) return out;
    for (const auto& r : *extra) {
        if (!r.is_object()) continue;
        const std::uint32_t index = number_of(r, "interface_index");
        // The first adapter with the index owns the route. Routes whose adapter is absent or not
        // up are dropped, as they could not carry traffic.
        const auto owner = std::find_if(adapters(state).begin(), adapters(state).end(),
                                        [&](const Json& a) { return number_of(a, "interface_index") == index; });
        if (owner == adapters(state).end() || !up(*owner)) continue;
        // The prefix is copied unchecked; best_routes skips it if it does not parse. A route
        // metric of 5 on an interface with metric 25 gives 30.
        out.push_back(Route{text_of(r, "prefix"), index, text_of(r, "next_hop"), number_of(r, "metric") + number_of(*owner, "metric")});
    }
    return out;
}

std::vector<Route> best_routes(const Json& state, std::string_view destination) {
    const auto address = address_of(destination);
    std::vector<Route> out;
    if (!address) return out;
    // Starting below 0 lets a /0 route become the first best match.
    int longest = -1;
    std::uint32_t lowest = 0;
    for (const Route& r : routes(state)) {
        const auto p = prefix_of(r.prefix);
        if (!p || !contains(*p, *address)) continue;
        // A longer prefix wins whatever its metric; the metric only decides between equal lengths.
        // With two /0 routes at metric 25 both are kept, then a matching /24 at metric 500 clears
        // them and stands alone.
        if (p->length > longest || (p->length == longest && r.metric < lowest)) {
            out.clear();
            longest = p->length;
            lowest = r.metric;
        }
        // Runs for the route that has just set a new best as well as for later ties, so both are
        // added here, in the order of routes(). Callers treat more than one result as no clear
        // choice.
        if (p->length == longest && r.metric == lowest) out.push_back(r);
    }
    return out;
}

bool nrpt(const Json& state) {
    const Json& net = section(state, "network");
    const auto it = net.find("nrpt_rules");
    return it != net.end() && it->is_array() && !it->empty();
}

std::string display_value(const Json& property) {
    const auto values = property.find("registry_value");
    std::string value;
    // A list counts only when it holds exactly one text; several values or another type leave
    // `value` empty.
    if (values != property.end() && values->is_array() && values->size() == 1 && (*values)[0].is_string()) {
        value = (*values)[0].get<std::string>();
    } else if (values != property.end() && values->is_string()) {
        value = values->get<std::string>();
    }
    const auto valid = property.find("valid_values");
    const auto shown = property.find("display_values");
    if (valid == property.end() || shown == property.end() || !valid->is_array() || !shown->is_array()) return value;
    // The two lists are paired by position, up to the shorter one. With valid values "0", "1" and
    // display values "Off", "On", a registry value of "1" shows "On"; a value without a match is
    // shown raw.
    for (std::size_t i = 0; i < valid->size() && i < shown->size(); ++i) {
        if ((*valid)[i] == Json(value) && (*shown)[i].is_string()) return (*shown)[i].get<std::string>();
    }
    return value;
}

// Duplicates are all returned, as copies, so callers can insist on exactly one match; changing a
// result does not alter the state.
std::vector<Json> advanced_with_keyword(const Json& adapter, std::string_view keyword) {
    std::vector<Json> out;
    const auto it = adapter.find("advanced");
    if (it == adapter.end() || !it->is_array()) return out;
    for (const auto& p : *it) {
        if (p.is_object() && text_of(p, "keyword") == keyword) out.push_back(p);
    }
    return out;
}

}  // namespace velqora::platform::sim::network
