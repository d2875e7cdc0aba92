// Network: the diagnosis, the current connection, apps that use the network, DNS, connection
// options and the address.
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/services/tuning/network_analysis.hpp"
#include "velqora/services/tuning/network_connection.hpp"

namespace velqora {

namespace {

constexpr const char* QOS_ROW = "QoS por sessão";
constexpr const char* QOS_UNAVAILABLE = "Indisponível nesta edição";

// The analysis with the session QoS test's availability. This edition has no per-session QoS
// service, so the test is never offered, however many replies came back.
Json network_analysis(DesktopAPI& api, const Json& target, const Json& options) {
    Json result = api.network().analyze(target, options);
    const bool available = false;
    const std::string reason;
    result["qos_available"] = available;
    result["qos_reason"] = reason;
    result["can_test_qos"] = result.value("can_test_qos", Json(false)) == Json(true) && available;
    if (!available) {
        for (auto& row : result["tuning"]) {
            if (row.value("title", "") != QOS_ROW) continue;
            row["status"] = QOS_UNAVAILABLE;
            // Without a sentence of the QoS service the row keeps its own.
            if (!reason.empty()) row["reason"] = reason;
        }
    }
    return result;
}

Json current_network(DesktopAPI& api) {
    const Json rows = services::network_connection::read_configuration(api.platform(), api.tracking());
    const services::network_connection::Selection selection = services::network_connection::selected_connection(rows);
    return Json{{"interfaces", rows}, {"active", selection.row ? *selection.row : Json()}, {"route_source", selection.source}};
}

}  // namespace

void register_network_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    // A change in the lock's sense (refused at once while another runs, the overview made stale)
    // that changes nothing on the machine: counts_as_change leaves it out by name.
    family.locked(LockKind::change, "network_analysis",
                  {{"target", ArgKind::any, "cloudflare"}, {"options", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return network_analysis(api, args[0], args[1]); });
    family.locked(LockKind::read_only, "current_network", {}, [&api](const Json&) { return current_network(api); });
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("scan_network_apps", LockKind::read_only);
    family.declare("protect_network_options", LockKind::read_only);
}

}  // namespace velqora
