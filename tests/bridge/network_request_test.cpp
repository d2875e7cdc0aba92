// The network diagnosis and the current connection as the page asks for them, on the simulated
// machines: the QoS test is never offered in this edition, the diagnosis is refused at once while
// another change runs and is no change itself, and the current connection is the one Windows routes.
#include <gtest/gtest.h>

#include "bridge_harness.hpp"
#include "lock_holder.hpp"

namespace velqora::testing {
namespace {

Json ok(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("data", Json());
}

TEST(NetworkRequests, DiagnosisWithoutQosAndCurrentConnection) {
    BridgeHarness h;
    h.options().network_pause = [&h](double s) { h.advance_clock(s); };
    DesktopAPI& api = h.build();
    const Json result = ok(h.call("network_analysis", Json::array({"cloudflare"})));
    EXPECT_EQ(result["measured"], true);
    EXPECT_EQ(result["samples"], 8);
    EXPECT_EQ(result["qos_available"], false);
    EXPECT_EQ(result["qos_reason"], "");
    EXPECT_EQ(result["can_test_qos"], false) << "eight replies, but no QoS service";
    EXPECT_EQ(result["tuning"][3]["title"], "QoS por sessão");
    EXPECT_EQ(result["tuning"][3]["status"], "Indisponível nesta edição");
    EXPECT_FALSE(result["traffic"].empty()) << "the pause moved the clock three seconds";
    EXPECT_EQ(api.completed_changes(), 0u) << "a diagnosis changes nothing";

    const Json refused = h.call("network_analysis", Json::array({"auto", Json{{"gateway", true}}}));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Marque ao menos uma verificação de rede válida.");
    h.advance_clock(20.0);
    {
        Holder holder(api, "apply_optimizations");
        const Json busy = h.call("network_analysis");
        EXPECT_EQ(busy["ok"], false);
        EXPECT_EQ(busy.value("code", ""), "busy") << busy.dump();
    }

    const Json current = ok(h.call("current_network"));
    EXPECT_EQ(current["route_source"], "windows_route");
    EXPECT_EQ(current["active"]["name"], "Ethernet");
    EXPECT_EQ(current["active"]["gateway"], Json::array({"192.168.0.1"}));
    EXPECT_GE(current["interfaces"].size(), 3u) << "loopback, Ethernet and the disconnected Wi-Fi";
}

TEST(NetworkRequests, NoConnectionIsChosenWhenWindowsConfirmsNone) {
    BridgeHarness h("home-notebook");
    h.sim().update_state([](Json& s) {
        s["network"]["find_route_fails"] = true;
        s["network"]["adapters"][2]["status"] = "up";
        s["network"]["adapters"][2]["gateway"] = "192.168.15.1";
        s["network"]["adapters"][2]["metric"] = 35;
        return true;
    });
    h.build();
    const Json current = ok(h.call("current_network"));
    EXPECT_EQ(current["active"], nullptr) << "two connected default routes of equal cost";
    EXPECT_EQ(current["route_source"], "multiple_gateways");
}

}  // namespace
}  // namespace velqora::testing
