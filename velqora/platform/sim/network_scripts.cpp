// The DNS and network adapter helpers on the simulated machine, carried out over the network
// model (network_model.hpp) by their data, with the markers and exit codes of the real scripts.
//
// network_dns.read: DnsState of the data's `guid` (empty: the adapter of the one route Windows
// picks for 1.1.1.1, which must be up): an object {guid: text, braced lower case; automatic:
// [bool] → boolean; servers: @() of texts → list, also when empty or of one}, or {error: the
// marker text} (route, physical, NRPT, registry, kind, family, changing, guid); exit 0 either way.
//
// network_dns.write (run elevated; exit 20 otherwise): the managed-machine prelude (exit 21 for a
// managed machine), DnsState of `before` (a marker: 20; another guid, automatic flag or server
// list: 21), the adapter and its IPv4 entry (not exactly one: 21), then NameServer and the DNS
// client's servers become `after`'s (automatic: NameServer empty, the servers DHCP's
// `dhcp_dns`), and DnsState of `after` must show them (else 20); exit 0. Fault:
// "change_after_read" of "network_dns:write" then merges its value into the state's "network"
// (the connection moves once the write is confirmed).
//
// network_renew.renew: exit 21 unless the adapter of the data's `index` is the one adapter of that
// index, uses DHCP ("dhcp" true), is hardware, up, carries the route to 1.1.1.1 and has an IPv4
// address; unelevated, Windows' 91 (exit 5); elevated, the adapter's `dhcp_renew.result` (0 when
// absent): 91 exits 5, another non-zero 22, and 0 counts "dhcp_renewals", sets the addresses to
// `dhcp_renew.ipv4` when given and, with `dhcp_renew.reconnecting`, leaves the adapter
// disconnected; exit 0.
//
// nic_preferences.query: a list (ConvertTo-Json -InputObject of an @() array) of {guid: "{" +
// the image's interface GUID + "}", pnp, keyword, value: texts} for each of *InterruptModeration
// and *EEE that the adapter has once, with one registry value and valid values holding "0" and
// "1"; exit 20 when the adapter (the data's `guid`, or the one up adapter with a gateway) is not
// exactly one hardware adapter with a PCI device (the data's `pnp` exactly, when given).
//
// nic_preferences.write (run elevated; exit 20 otherwise): exit 21 when the adapter, its device,
// the property (once, one value equal to `before`'s) or a valid value equal to `after`'s is not
// there; else the property's registry value becomes `after`'s (without restarting the adapter);
// exit 0.
//
// network_analysis.configuration: the rows of Get-NetIPConfiguration -All (the loopback
// interface, then every adapter of the image) as the script prints them: name, adapter, status
// (the adapter's "Up"/"Disconnected"…, or "Up" for loopback), ipv4 (addresses without their
// prefix length), gateway (the adapter's default gateway of an up adapter), dns_ipv4 ("dns"),
// dns ("dns" then "dns_ipv6"), index, physical (HardwareInterface; null for loopback),
// route_known, selected_route and route_gateway. The route toward the data's `address` is the
// one Windows picks (network::best_routes); when that is not exactly one route, or the section's
// "find_route_fails" is true, the default routes decide: the cheapest of them, none on a tie.
//
// network_analysis.nic_features: for each up hardware adapter (at most 8) {name: the
// description, features: [{keyword, value: the display value}]} of its advanced properties with
// one of the four offload keywords (at most 8).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/inventory_sim.hpp"
#include "velqora/platform/sim/network_model.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::platform::sim {

namespace {

SpawnResult finished(int code, const std::string& out = {}) {
    SpawnResult r;
    r.started = true;
    r.exit_code = code;
    r.out = out;
    return r;
}

std::string printed(const Json& value) { return value.dump() + "\r\n"; }

std::string text_of(const Json& object, const char* name) {
    const auto it = object.is_object() ? object.find(name) : object.end();
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string joined(const Json& list) {
    std::string out;
    if (!list.is_array()) return out;
    for (const auto& item : list) {
        if (!out.empty()) out += ',';
        out += item.is_string() ? item.get<std::string>() : item.dump();
    }
    return out;
}

// A property's RegistryValue or ValidRegistryValues as texts (one text counts as a list of one).
std::vector<std::string> texts_of(const Json& property, const char* name) {
    std::vector<std::string> out;
    const auto it = property.find(name);
    if (it == property.end()) return out;
    if (it->is_string()) return {it->get<std::string>()};
    if (!it->is_array()) return out;
    for (const auto& v : *it) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    return out;
}

bool has(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

Json network_of(SimPlatform& machine) {
    return peek_state(machine, [](const Json& state) { return Json{{"network", section(state, "network")}}; });
}

bool blank(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

struct DnsRead {
    std::string error;  // a marker, or empty
    Json state;
};

DnsRead dns_state(SimPlatform& machine, const std::string& wanted) {
    const Json net = network_of(machine);
    if (network::nrpt(net)) return {"NRPT", {}};
    std::vector<Json> chosen;
    if (!wanted.empty()) {
        const auto id = network::normal_guid(wanted);
        if (!id) return {"guid", {}};
        for (const auto& a : network::adapters(net)) {
            const auto guid = network::normal_guid(text_of(a, "guid"));
            if (!guid) return {"guid", {}};
            if (*guid == *id) chosen.push_back(a);
        }
    } else {
        const auto routes = network::best_routes(net, "1.1.1.1");
        if (routes.size() != 1) return {"route", {}};
        for (const auto& a : network::adapters(net)) {
            if (whole_member(a, "interface_index") == std::optional<std::uint64_t>(routes[0].interface_index) && network::up(a)) {
                chosen.push_back(a);
            }
        }
    }
    if (chosen.size() != 1 || !network::hardware(chosen[0])) return {"physical", {}};
    const Json& adapter = chosen[0];
    const auto normal = network::normal_guid(text_of(adapter, "guid"));
    if (!normal) return {"guid", {}};
    const std::string guid = "{" + *normal + "}";
    std::string text;
    const RegRead r = machine.registry().get(Hive::hklm, RegView::key64, network::INTERFACES_KEY + guid, "NameServer");
    if (r.ok()) {
        if (r.value.type != RegType::sz) return {"kind", {}};
        text = r.value.text;
    } else if (r.status != RegStatus::value_missing) {
        return {"registry", {}};
    }
    const bool automatic = blank(text);
    if (adapter.value("dns_client", true) == false) return {"family", {}};
    Json servers = Json::array();
    if (!automatic) {
        std::string part;
        for (const char c : text + ",") {
            if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                if (!part.empty()) servers.push_back(part);
                part.clear();
            } else {
                part += c;
            }
        }
        if (joined(servers) != joined(adapter.value("dns", Json::array()))) return {"changing", {}};
    }
    return {"", Json{{"guid", guid}, {"automatic", automatic}, {"servers", servers}}};
}

bool same_state(const Json& state, const Json& expected, bool with_guid) {
    if (with_guid && state["guid"] != Json(text_of(expected, "guid"))) return false;
    return expected.is_object() && expected.contains("automatic") && state["automatic"] == expected["automatic"] &&
           joined(state["servers"]) == joined(expected.value("servers", Json::array()));
}

SpawnResult dns_read(SimContext& context, const ScriptRequest& request) {
    const DnsRead read = dns_state(context.machine, text_of(request.data, "guid"));
    return finished(0, printed(read.error.empty() ? read.state : Json{{"error", read.error}}));
}

SpawnResult dns_write(SimContext& context, const ScriptRequest& request) {
    SimPlatform& machine = context.machine;
    if (!machine.processes().is_elevated()) return finished(20);
    if (managed_machine(machine)) return finished(21);
    const Json before = request.data.value("before", Json());
    const Json after = request.data.value("after", Json());
    if (!before.is_object() || !after.is_object()) return finished(20);
    const DnsRead current = dns_state(machine, text_of(before, "guid"));
    if (!current.error.empty()) return finished(20);
    if (!same_state(current.state, before, true)) return finished(21);
    const std::vector<Json> found = network::adapters_with_guid(network_of(machine), text_of(before, "guid"));
    if (found.size() != 1 || found[0].value("dns_client", true) == false) return finished(21);

    const bool automatic = after.value("automatic", false) == true;
    const Json servers = automatic ? found[0].value("dhcp_dns", Json::array()) : after.value("servers", Json::array());
    const std::string guid = current.state["guid"].get<std::string>();
    if (machine.registry().set(Hive::hklm, RegView::key64, network::INTERFACES_KEY + guid, "NameServer",
                               RegValue::sz(automatic ? std::string() : joined(servers))) != RegStatus::ok) {
        return finished(20);
    }
    machine.update_state([&](Json& state) {
        for (auto& a : state["network"]["adapters"]) {
            if (network::normal_guid(text_of(a, "guid")) == network::normal_guid(guid)) a["dns"] = servers;
        }
        return true;
    });

    const DnsRead written = dns_state(machine, text_of(after, "guid"));
    if (!written.error.empty() || !same_state(written.state, after, false)) return finished(20);
    // The connection moving right after a confirmed write: the network object takes the
    // fault's value as a merge patch.
    if (const auto moved = machine.consume_fault("change_after_read", "network_dns:write")) {
        machine.update_state([&](Json& state) {
            state["network"].merge_patch(moved->value);
            return true;
        });
    }
    return finished(0);
}

// The one hardware adapter the query or the write is about, with its device; nothing otherwise.
std::optional<Json> nic_of(const Json& net, const Json& data) {
    const std::vector<Json> chosen = data.is_object() && data.contains("guid")
                                         ? network::adapters_with_guid(net, text_of(data, "guid"))
                                         : network::gateway_adapters(net);
    if (chosen.size() != 1 || !network::hardware(chosen[0])) return std::nullopt;
    return chosen[0];
}

SpawnResult nic_query(SimContext& context, const ScriptRequest& request) {
    const Json net = network_of(context.machine);
    const auto adapter = nic_of(net, request.data);
    if (!adapter) return finished(20);
    const std::string pnp = text_of(*adapter, "pnp_device_id");
    if (pnp.size() < 4 || !iequals(pnp.substr(0, 4), "PCI\\")) return finished(20);
    if (request.data.contains("pnp") && text_of(request.data, "pnp") != pnp) return finished(20);
    std::string guid = text_of(*adapter, "guid");
    if (!guid.empty() && guid.front() == '{') guid.erase(0, 1);
    if (!guid.empty() && guid.back() == '}') guid.pop_back();
    Json rows = Json::array();
    for (const char* keyword : {"*InterruptModeration", "*EEE"}) {
        const auto found = network::advanced_with_keyword(*adapter, keyword);
        if (found.size() != 1) continue;
        const auto values = texts_of(found[0], "registry_value");
        const auto offered = texts_of(found[0], "valid_values");
        if (values.size() != 1 || !has(offered, "0") || !has(offered, "1")) continue;
        rows.push_back(Json{{"guid", "{" + guid + "}"}, {"pnp", pnp}, {"keyword", keyword}, {"value", values[0]}});
    }
    return finished(0, printed(rows));
}

SpawnResult nic_write(SimContext& context, const ScriptRequest& request) {
    SimPlatform& machine = context.machine;
    if (!machine.processes().is_elevated()) return finished(20);
    const Json before = request.data.value("before", Json());
    const Json after = request.data.value("after", Json());
    if (!before.is_object() || !after.is_object()) return finished(20);
    const auto adapter = nic_of(network_of(machine), Json{{"guid", text_of(before, "guid")}});
    if (!adapter || text_of(*adapter, "pnp_device_id").empty() || text_of(*adapter, "pnp_device_id") != text_of(before, "pnp")) {
        return finished(21);
    }
    const std::string keyword = text_of(before, "keyword");
    const auto found = network::advanced_with_keyword(*adapter, keyword);
    if (found.size() != 1) return finished(21);
    const auto values = texts_of(found[0], "registry_value");
    if (values.size() != 1 || values[0] != text_of(before, "value")) return finished(21);
    if (!has(texts_of(found[0], "valid_values"), text_of(after, "value"))) return finished(21);
    const auto guid = network::normal_guid(text_of(before, "guid"));
    machine.update_state([&](Json& state) {
        for (auto& a : state["network"]["adapters"]) {
            if (network::normal_guid(text_of(a, "guid")) != guid) continue;
            for (auto& p : a["advanced"]) {
                if (text_of(p, "keyword") == text_of(after, "keyword")) p["registry_value"] = Json::array({text_of(after, "value")});
            }
        }
        return true;
    });
    return finished(0);
}

std::string status_text(const Json& adapter) {
    if (network::up(adapter)) return "Up";
    const std::string status = text_of(adapter, "status");
    if (iequals(status, "disconnected")) return "Disconnected";
    if (iequals(status, "disabled")) return "Disabled";
    return status.empty() ? "Not Present" : status;
}

Json address_list(const Json& adapter, const char* name) {
    Json out = Json::array();
    const auto it = adapter.find(name);
    if (it == adapter.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        if (!item.is_string()) continue;
        std::string text = item.get<std::string>();
        if (const auto slash = text.find('/'); slash != std::string::npos) text.erase(slash);
        out.push_back(text);
    }
    return out;
}

SpawnResult configuration(SimContext& context, const ScriptRequest& request) {
    const Json net = network_of(context.machine);
    const std::string target = text_of(request.data, "address");
    std::optional<network::Route> route;
    const bool find_fails = section(net, "network").value("find_route_fails", false) == true;
    const auto found = network::best_routes(net, target);
    if (!find_fails && found.size() == 1) {
        route = found[0];
    } else {
        std::vector<network::Route> defaults;
        for (const auto& r : network::routes(net)) {
            if (r.prefix == "0.0.0.0/0") defaults.push_back(r);
        }
        std::stable_sort(defaults.begin(), defaults.end(),
                         [](const network::Route& a, const network::Route& b) { return a.metric < b.metric; });
        if (defaults.size() == 1 || (defaults.size() > 1 && defaults[0].metric < defaults[1].metric)) route = defaults[0];
    }
    Json rows = Json::array();
    rows.push_back(Json{{"name", "Loopback Pseudo-Interface 1"},
                        {"adapter", "Software Loopback Interface 1"},
                        {"status", "Up"},
                        {"ipv4", Json::array({"127.0.0.1"})},
                        {"gateway", Json::array()},
                        {"dns_ipv4", Json::array()},
                        {"dns", Json::array()},
                        {"index", 1},
                        {"physical", nullptr},
                        {"route_known", route.has_value()},
                        {"selected_route", false},
                        {"route_gateway", Json::array()}});
    for (const auto& a : network::adapters(net)) {
        if (!a.is_object()) continue;
        const auto index = whole_member(a, "interface_index").value_or(0);
        const bool selected = route && route->interface_index == index;
        Json gateway = Json::array();
        if (network::up(a) && !text_of(a, "gateway").empty()) gateway.push_back(text_of(a, "gateway"));
        Json dns = address_list(a, "dns");
        for (const auto& extra : address_list(a, "dns_ipv6")) dns.push_back(extra);
        rows.push_back(Json{{"name", text_of(a, "name")},
                            {"adapter", text_of(a, "description")},
                            {"status", status_text(a)},
                            {"ipv4", address_list(a, "ipv4")},
                            {"gateway", gateway},
                            {"dns_ipv4", address_list(a, "dns")},
                            {"dns", dns},
                            {"index", index},
                            {"physical", network::hardware(a)},
                            {"route_known", route.has_value()},
                            {"selected_route", selected},
                            {"route_gateway", selected ? Json::array({route->next_hop}) : Json::array()}});
        if (rows.size() == 16) break;
    }
    return finished(0, printed(rows));
}

SpawnResult nic_features(SimContext& context, const ScriptRequest&) {
    const Json net = network_of(context.machine);
    Json rows = Json::array();
    for (const auto& a : network::adapters(net)) {
        if (rows.size() == 8) break;
        if (!a.is_object() || !network::up(a) || !network::hardware(a)) continue;
        Json features = Json::array();
        for (const char* keyword : {"*LsoV2IPv4", "*LsoV2IPv6", "*RSS", "*InterruptModeration"}) {
            for (const auto& p : network::advanced_with_keyword(a, keyword)) {
                if (features.size() < 8) features.push_back(Json{{"keyword", keyword}, {"value", network::display_value(p)}});
            }
        }
        rows.push_back(Json{{"name", text_of(a, "description")}, {"features", features}});
    }
    return finished(0, printed(rows));
}

// RenewDHCPLease of the configuration of the data's `index`, when that adapter still qualifies.
SpawnResult dhcp_renew(SimContext& context, const ScriptRequest& request) {
    SimPlatform& machine = context.machine;
    const auto index = whole_member(request.data, "index");
    if (!index) return finished(23);
    const Json net = network_of(machine);
    std::vector<Json> found;
    for (const auto& a : network::adapters(net)) {
        if (whole_member(a, "interface_index") == index) found.push_back(a);
    }
    bool on_route = false;
    for (const auto& route : network::best_routes(net, "1.1.1.1")) on_route = on_route || route.interface_index == *index;
    if (found.size() != 1 || found[0].value("dhcp", false) != true || !network::hardware(found[0]) ||
        !network::up(found[0]) || !on_route || address_list(found[0], "ipv4").empty()) {
        return finished(21);
    }
    // Windows answers 91 to a standard user.
    const Json lease = found[0].value("dhcp_renew", Json::object());
    const Json result = machine.processes().is_elevated() ? lease.value("result", Json(0)) : Json(91);
    if (result == 91) return finished(5);
    if (result != 0) return finished(22);
    machine.update_state([&](Json& state) {
        for (auto& a : state["network"]["adapters"]) {
            if (whole_member(a, "interface_index") != index) continue;
            const Json count = a.value("dhcp_renewals", Json(0));
            a["dhcp_renewals"] = (count.is_number_integer() ? count.get<std::int64_t>() : 0) + 1;
            if (lease.contains("ipv4")) a["ipv4"] = lease["ipv4"];
            if (lease.value("reconnecting", false) == true) a["status"] = "disconnected";
        }
        return true;
    });
    return finished(0);
}

}  // namespace

void register_network_scripts(ScriptTable& table) {
    table.add("network_analysis.configuration", configuration);
    table.add("network_analysis.nic_features", nic_features);
    table.add("network_dns.read", dns_read);
    table.add("network_dns.write", dns_write);
    table.add("nic_preferences.query", nic_query);
    table.add("nic_preferences.write", nic_write);
    table.add("network_renew.renew", dhcp_renew);
}

}  // namespace velqora::platform::sim
