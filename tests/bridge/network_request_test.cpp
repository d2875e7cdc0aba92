// The network requests as the page asks for them, on the simulated machines: the diagnosis (the
// QoS test is never offered in this edition), the current connection Windows routes, the DNS
// provider choice, the network options with their protection, and the DNS cache flush. The
// analyses change nothing and none of them waits for another change.
#include <gtest/gtest.h>

#include <string>

#include "bridge_harness.hpp"
#include "lock_holder.hpp"
#include "velqora/platform/sim/network_model.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"

namespace velqora::testing {
namespace {

// A refused reply is recorded as a failure but does not stop the test, since this helper must
// return a value. Without a data field it returns null, so the checks that follow may fail as
// well; the first message holds the cause.
Json ok(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("data", Json());
}

// The counterpart of ok for refusals. A reply that succeeded is recorded as a failure and gives an
// empty sentence, which matches none of the expected ones.
std::string error_of(const Json& reply) {
    EXPECT_EQ(reply["ok"], false) << reply.dump();
    return reply.value("error", "");
}

// Null means that no row has this id, so a test can check for a missing row as well as for the
// content of a present one.
Json row_of(const Json& rows, const std::string& id) {
    for (const auto& row : rows) {
        if (row.value("id", "") == id) return row;
    }
    return Json();
}

// The simulated adapter's IPv4 DNS servers.
Json dns_of(BridgeHarness& h, const std::string& adapter = "Ethernet") {
    const Json state = h.sim().read_state();
    for (const auto& a : state["network"]["adapters"]) {
        if (a["name"] == adapter) return a["dns"];
    }
    return Json();
}

// An image without any restore data counts as zero points. Tests compare the count before and
// after a request, so they do not depend on how many points the image begins with.
std::size_t restore_points(BridgeHarness& h) {
    const Json state = h.sim().read_state();
    const Json points = state.value("system_restore", Json::object()).value("points", Json::array());
    return points.size();
}

void accept_prompts(BridgeHarness& h) {
    h.sim().update_state([](Json& s) {
        s["elevation_prompt"] = Json{{"consent", "accept"}, {"helper_seconds", 0}};
        return true;
    });
}

// One sentence covers every refusal of a DNS offer by the apply request: a consent that is not
// true, an unknown id, an offer already used and one that is too old.
constexpr const char* DNS_OFFER_INVALID = "Confirmação de DNS inválida ou expirada.";
// The same identifier names the adapter's key in the registry and appears as guid in the verified
// result, so both places must agree with the simulated image.
constexpr const char* ETHERNET_GUID = "{6f2c9a3b-4e1d-4c8b-9b1a-2d3e4f5a6b7c}";

// The Ethernet adapter's fixed servers as Windows keeps them.
void name_servers(BridgeHarness& h, const std::string& text) {
    // This writes only the registry value. The server list in the simulated adapter is a separate
    // piece of state, so a test that wants a consistent machine changes both. The assertion ends
    // only this helper, not the test that called it.
    ASSERT_EQ(h.sim().registry().set(platform::Hive::hklm, platform::RegView::key64,
                                     std::string(platform::sim::network::INTERFACES_KEY) + ETHERNET_GUID, "NameServer",
                                     platform::RegValue::sz(text)),
              platform::RegStatus::ok);
}

TEST(NetworkRequests, DiagnosisWithoutQosAndCurrentConnection) {
    BridgeHarness h;
    // The diagnosis pauses between two readings of the traffic. The hook moves the simulated clock
    // instead of sleeping, so time passes between the readings without making the test wait. It is
    // set before build, like the other options.
    h.options().network_pause = [&h](double s) { h.advance_clock(s); };
    DesktopAPI& api = h.build();
    const Json result = ok(h.call("network_analysis", Json::array({"cloudflare"})));
    EXPECT_EQ(result["measured"], true);
    EXPECT_EQ(result["samples"], 8);
    EXPECT_EQ(result["qos_available"], false);
    EXPECT_EQ(result["qos_reason"], "");
    EXPECT_EQ(result["can_test_qos"], false) << "eight replies, but no QoS service";
    // The row is found by its position, so adding or moving a tuning row ahead of it requires a
    // new index here.
    EXPECT_EQ(result["tuning"][3]["title"], "QoS por sessão");
    EXPECT_EQ(result["tuning"][3]["status"], "Indisponível nesta edição");
    EXPECT_FALSE(result["traffic"].empty()) << "the pause moved the clock three seconds";
    EXPECT_EQ(api.completed_changes(), 0u) << "a diagnosis changes nothing";

    // A selection that names only the gateway holds no check the diagnosis accepts, and it is
    // refused as a whole rather than run with nothing to measure.
    const Json refused = h.call("network_analysis", Json::array({"auto", Json{{"gateway", true}}}));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"], "Marque ao menos uma verificação de rede válida.");
    h.advance_clock(20.0);
    {
        // The diagnosis changes nothing itself, yet it is refused while a change is running
        // instead of waiting for it. The block ends the holder's life before the connection is
        // read below.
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
        // When the route lookup works, its answer decides, as in the test above with
        // windows_route. It fails here, so the choice has to come from the adapters and their
        // gateways, and the second connected gateway makes that choice a tie.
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

TEST(NetworkRequests, ADnsProviderIsRecordedAppliedOnceAndRestoredFromRestauracao) {
    BridgeHarness h;
    DesktopAPI& api = h.build();
    accept_prompts(h);
    // An unknown name and a value that is not a string end in the same refusal, before any offer
    // exists.
    EXPECT_EQ(error_of(h.call("prepare_network_dns", Json::array({"level3"}))), "Provedor inválido.");
    EXPECT_EQ(error_of(h.call("prepare_network_dns", Json::array({1}))), "Provedor inválido.");

    const Json offer = ok(h.call("prepare_network_dns", Json::array({"cloudflare"})));
    EXPECT_EQ(offer["id"].get<std::string>().size(), 32u);
    EXPECT_EQ(offer["provider"], "Cloudflare");
    EXPECT_EQ(offer["row"]["status"], "ready") << offer.dump();
    EXPECT_EQ(api.completed_changes(), 0u) << "a preparation changes nothing";
    // Neither refusal uses up the offer: the number 1 is not accepted as true, the wrong id
    // matches nothing, and the same offer is still applied below. The servers are checked in
    // between to show that nothing was written.
    EXPECT_EQ(error_of(h.call("apply_network_dns", Json::array({offer["id"], 1}))), DNS_OFFER_INVALID);
    EXPECT_EQ(error_of(h.call("apply_network_dns", Json::array({"another", true}))), DNS_OFFER_INVALID);
    EXPECT_EQ(dns_of(h), Json::array({"192.168.0.1"}));

    const Json applied = ok(h.call("apply_network_dns", Json::array({offer["id"], true})));
    EXPECT_EQ(applied["results"][0]["status"], "done") << applied.dump();
    // The proof is a reading of the active connection after the write. It is no longer automatic,
    // because the servers are now fixed ones, and their order counts.
    EXPECT_EQ(applied["verified_dns"],
              (Json{{"guid", ETHERNET_GUID}, {"automatic", false}, {"servers", Json::array({"1.1.1.1", "1.0.0.1"})}}));
    EXPECT_EQ(dns_of(h), Json::array({"1.1.1.1", "1.0.0.1"}));
    // The offer was used by the successful call, so repeating the same request cannot write twice.
    EXPECT_EQ(error_of(h.call("apply_network_dns", Json::array({offer["id"], true}))), DNS_OFFER_INVALID);
    // Only one DNS change may be on record. A second provider on top of it is refused already at
    // the preparation, so the servers to go back to remain those from before the first change.
    EXPECT_EQ(error_of(h.call("prepare_network_dns", Json::array({"google"}))),
              "Há uma alteração DNS registrada. Restaure-a antes de escolher outro provedor.");

    const Json page = ok(h.call("inspect_restore"));
    ASSERT_FALSE(row_of(page["choices"], "profile_session:session:dns_cloudflare").is_null()) << page.dump();
    // The choice's key is the row id session:dns_cloudflare with the prefix profile_session: in
    // front. Restoring it returns the original server and removes the record, which is why another
    // provider can be prepared again right after.
    const Json restored =
        ok(h.call("restore", Json::array({true, Json::array({"profile_session:session:dns_cloudflare"})})));
    EXPECT_EQ(restored["results"][0]["status"], "done") << restored.dump();
    EXPECT_EQ(dns_of(h), Json::array({"192.168.0.1"}));
    EXPECT_EQ(ok(h.call("prepare_network_dns", Json::array({"google"})))["row"]["status"], "ready");
}

TEST(NetworkRequests, AnOfferOlderThan300SecondsIsRefused) {
    BridgeHarness h;
    h.build();
    const Json offer = ok(h.call("prepare_network_dns", Json::array({"quad9"})));
    // The limit itself is already too late: at exactly 300 seconds the offer is refused. The
    // servers are read afterwards to show that the refusal came before any write.
    h.advance_clock(300.0);
    EXPECT_EQ(error_of(h.call("apply_network_dns", Json::array({offer["id"], true}))), DNS_OFFER_INVALID);
    EXPECT_EQ(dns_of(h), Json::array({"192.168.0.1"}));
}

TEST(NetworkRequests, AProviderAlreadyInPlaceIsReadAgainAndNothingIsWritten) {
    BridgeHarness h;
    h.build();
    // The registry holds both servers as one comma-separated text and the adapter holds them as a
    // list. Both are set to the provider's pair, so the preparation finds nothing to change and
    // marks the row already.
    name_servers(h, "8.8.8.8,8.8.4.4");
    h.sim().update_state([](Json& s) {
        s["network"]["adapters"][0]["dns"] = Json::array({"8.8.8.8", "8.8.4.4"});
        return true;
    });
    const Json offer = ok(h.call("prepare_network_dns", Json::array({"google"})));
    ASSERT_EQ(offer["row"]["status"], "already") << offer.dump();
    // Applying such an offer still reads the machine again and returns the verified servers, but
    // it writes nothing. No prompt is set to accept in this test, and no record is left to
    // restore.
    const Json applied = ok(h.call("apply_network_dns", Json::array({offer["id"], true})));
    EXPECT_EQ(applied["results"], Json::array({Json{{"title", offer["row"]["title"]},
                                                    {"status", "already"},
                                                    {"message", "O DNS solicitado já estava configurado e foi conferido novamente."}}}));
    EXPECT_EQ(applied["verified_dns"]["servers"], Json::array({"8.8.8.8", "8.8.4.4"}));
    EXPECT_EQ(h.api().profile_session().tweaks().pending(), Json::array()) << "no record, no write";

    // The same, with the servers changed after the analysis.
    const Json next = ok(h.call("prepare_network_dns", Json::array({"google"})));
    // The new offer also says already, but its servers are then replaced in both places. The
    // second reading at the apply notices this, so the old finding is not reported as a success.
    h.sim().update_state([](Json& s) {
        s["network"]["adapters"][0]["dns"] = Json::array({"192.168.0.1"});
        return true;
    });
    name_servers(h, "192.168.0.1");
    EXPECT_EQ(error_of(h.call("apply_network_dns", Json::array({next["id"], true}))),
              "O DNS mudou depois da análise; confira novamente.");
}

TEST(NetworkRequests, TheRouteMovingBeforeTheVerificationIsNoSuccess) {
    BridgeHarness h;
    h.build();
    accept_prompts(h);
    // The fault replaces the whole adapter list, so it is built from a copy of the current one.
    // The first adapter carries the requested servers but is disconnected, and the second becomes
    // the active connection with its own gateway and server.
    Json adapters = h.sim().read_state()["network"]["adapters"];
    adapters[0]["status"] = "disconnected";
    adapters[0]["dns"] = Json::array({"208.67.222.222", "208.67.220.220"});
    adapters[1]["status"] = "up";
    adapters[1]["ipv4"] = Json::array({"192.168.15.20/24"});
    adapters[1]["gateway"] = "192.168.15.1";
    adapters[1]["dns"] = Json::array({"192.168.15.1"});
    adapters[1]["metric"] = 35;
    // The fault is armed before the preparation but tied to the DNS write, so the offer is still
    // made for the original connection and the route moves only during the apply.
    h.sim().arm_fault(platform::sim::Fault{"change_after_read", "network_dns:write", "", Json{{"adapters", adapters}}, 1, ""});
    const Json offer = ok(h.call("prepare_network_dns", Json::array({"opendns"})));
    // The requested servers are present on the first adapter, but that is not enough: the
    // verification follows the active connection, finds other servers there and refuses to report
    // success.
    EXPECT_EQ(error_of(h.call("apply_network_dns", Json::array({offer["id"], true}))),
              "DNS da conexão ativa não confirmado após aplicar. Confira Restauração; nenhum sucesso foi presumido.");
    // The record must outlive the failed reply, because the write did take place and the user
    // needs a way to take it back.
    EXPECT_EQ(h.api().profile_session().tweaks().pending().size(), 1u) << "the write is recorded for Restauração";
}

TEST(NetworkRequests, NetworkOptionsAreProtectedAppliedAndRestored) {
    BridgeHarness h;
    DesktopAPI& api = h.build();
    accept_prompts(h);
    const Json offer = ok(h.call("analyze_network_options"));
    EXPECT_EQ(offer["valid_seconds"], 300);
    const Json eee = row_of(offer["rows"], "session:nic_eee");
    ASSERT_EQ(eee["status"], "ready") << offer.dump();
    // The row is offered as ready but not selected in advance, so the user has to choose it.
    EXPECT_EQ(eee["default_enabled"], false);
    EXPECT_EQ(api.completed_changes(), 0u) << "an analysis changes nothing";

    const Json selected = Json::array({"session:nic_eee"});
    // Consent to the apply does not replace the protection step. This refusal and the three after
    // it leave the offer valid, since the same id is protected and applied further down.
    EXPECT_EQ(error_of(h.call("apply_network_options", Json::array({offer["id"], selected, true}))),
              "Confirme a proteção desta seleção antes de aplicar.");
    EXPECT_EQ(error_of(h.call("protect_network_options", Json::array({offer["id"], "point"}))),
              "Confirme a proteção da seleção de rede.");
    EXPECT_EQ(error_of(h.call("protect_network_options", Json::array({offer["id"], "none", true}))),
              "Proteção inválida.");
    EXPECT_EQ(error_of(h.call("protect_network_options", Json::array({"other", "point", true}))),
              "A seleção de rede expirou. Analise novamente.");

    // The count is taken just before the protection, so the refused attempts above are not part of
    // the comparison.
    const std::size_t points = restore_points(h);
    const Json proof = ok(h.call("protect_network_options", Json::array({offer["id"], "point", true})));
    EXPECT_EQ(proof["protected"], true);
    EXPECT_EQ(proof["mode"], "point");
    EXPECT_EQ(restore_points(h), points + 1) << proof.dump();
    EXPECT_GT(api.recent_point_seconds(), 0) << "the point counts for the session";

    // The order is fixed: analyze, protect, then apply with the same offer id. The apply uses up
    // the offer, so the next call with this id is told that the selection has expired.
    const Json applied = ok(h.call("apply_network_options", Json::array({offer["id"], selected, true})));
    EXPECT_EQ(applied["results"][0]["status"], "done") << applied.dump();
    EXPECT_EQ(applied["results"][0]["restart_required"], true);
    EXPECT_EQ(applied["restart_required"], true);
    EXPECT_EQ(applied["message"], "Confira os resultados. Ajustes que exigem reinício só entram em vigor após reiniciar.");
    EXPECT_EQ(error_of(h.call("apply_network_options", Json::array({offer["id"], selected, true}))),
              "A seleção de rede expirou. Analise novamente.");

    // A second offer protected by "point": the session's point still holds, none is created.
    const Json second = ok(h.call("analyze_network_options"));
    // The option applied above is now pending instead of ready, so the new analysis takes the
    // earlier change into account.
    EXPECT_EQ(row_of(second["rows"], "session:nic_eee")["status"], "pending");
    ok(h.call("protect_network_options", Json::array({second["id"], "point", true})));
    EXPECT_EQ(restore_points(h), points + 1);

    // This restores the network options without a list of ids. Only the one applied option comes
    // back, and a second call finds nothing left and answers ok with an empty list, not with an
    // error.
    const Json restored = ok(h.call("restore_network_options", Json::array({true})));
    ASSERT_EQ(restored["results"].size(), 1u) << restored.dump();
    EXPECT_EQ(restored["results"][0]["status"], "done");
    EXPECT_EQ(restored["message"],
              "Restauração conferida. Veja os resultados; alguns ajustes exigem reiniciar também para restaurar.");
    EXPECT_EQ(ok(h.call("restore_network_options", Json::array({true})))["results"], Json::array());
    EXPECT_EQ(error_of(h.call("restore_network_options")), "Autorize a restauração dos ajustes de rede.");
}

TEST(NetworkRequests, TheCacheFlushNeedsConsentAndNeverWaits) {
    BridgeHarness h;
    DesktopAPI& api = h.build();
    // Consent has to be the boolean true; the same word as a string is refused.
    EXPECT_EQ(error_of(h.call("flush_dns", Json::array({"true"}))), "Autorize a limpeza do cache DNS antes de continuar.");
    {
        Holder holder(api, "apply_optimizations");
        // The ids in these arguments belong to no offer. The answer must still be busy and not an
        // expired offer, which shows that the running change is checked before the arguments are
        // looked up.
        const Json calls[] = {Json::array({"flush_dns", Json::array({true})}),
                              Json::array({"prepare_network_dns", Json::array({"google"})}),
                              Json::array({"apply_network_dns", Json::array({"id", true})}),
                              Json::array({"analyze_network_options", Json::array()}),
                              Json::array({"apply_network_options", Json::array({"id", Json::array({"nagle"}), true})}),
                              Json::array({"scan_network_apps", Json::array()}),
                              Json::array({"close_network_apps", Json::array({Json::array({"id"}), true})})};
        for (const auto& c : calls) {
            const std::string request = c[0].get<std::string>();
            const Json busy = h.call(request, c[1]);
            EXPECT_EQ(busy.value("code", ""), "busy") << request << " " << busy.dump();
        }
    }
    // The holder is gone at the end of the block, so the same kind of request now runs through.
    const Json flushed = ok(h.call("flush_dns", Json::array({true})));
    EXPECT_EQ(flushed["completed"], true);
}

TEST(NetworkRequests, NetworkAppsAreListedAndAskedToCloseWithConsent) {
    BridgeHarness h;
    h.build();
    const Json scan = ok(h.call("scan_network_apps"));
    std::string chrome;
    // The ids come from the scan itself, so the test looks up the one of Chrome by its program
    // name and stops if the list has none.
    for (const auto& row : scan["programs"]) {
        if (row["name"] == "chrome.exe") chrome = row["id"].get<std::string>();
    }
    ASSERT_FALSE(chrome.empty()) << scan.dump();
    // Leaving out the consent refuses the request but keeps the offer, because the same id is
    // accepted in the next call.
    EXPECT_EQ(error_of(h.call("close_network_apps", Json::array({Json::array({chrome})}))),
              "Selecione os apps e autorize o fechamento normal.")
        << "consent defaults to false";
    const Json closed = ok(h.call("close_network_apps", Json::array({Json::array({chrome}), true})));
    // The status says requested and not closed: the windows are only asked to close. One selected
    // program leads to two requests here, one for each of its windows.
    EXPECT_EQ(closed["results"][0]["status"], "requested") << closed.dump();
    EXPECT_EQ(h.sim().read_state()["window_close_requests"].size(), 2u) << "both Chrome windows";
    EXPECT_EQ(error_of(h.call("close_network_apps", Json::array({Json::array({chrome}), true}))),
              "A lista mudou. Revise os apps novamente.")
        << "an offer serves once";
}

}  // namespace
}  // namespace velqora::testing
