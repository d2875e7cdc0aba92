// The address renewal as the page asks for it, on the gaming desktop run without elevation:
// Windows refuses the direct renewal to a standard user, the consent prompt runs it once more,
// and the result says whether the router kept the address, handed out a new one or the adapter
// is not back yet. A fixed address or a virtual adapter is never renewed, and attempts are a
// minute apart, failed ones included.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bridge_harness.hpp"
#include "lock_holder.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/tuning/network_renew.hpp"

namespace velqora::testing {
namespace {

// The tests compare these sentences whole with the reply's error, so any change of wording in the
// program has to be repeated here.
constexpr const char* SPACING = "Aguarde um minuto entre renovações de IP.";
constexpr const char* CHANGED = "A conexão mudou ou usa IP fixo. A renovação DHCP não foi aplicada.";

// Reads the state anew at each call and returns a copy, so an adapter fetched before a renewal
// does not show what the renewal changed. Without an adapter named Ethernet the result is null.
Json ethernet(BridgeHarness& h) {
    const Json state = h.sim().read_state();
    for (const auto& a : state["network"]["adapters"]) {
        if (a["name"] == "Ethernet") return a;
    }
    return Json();
}

// The Ethernet adapter of the image changed by `edit`.
void edit_ethernet(BridgeHarness& h, const std::function<void(Json&)>& edit) {
    h.sim().update_state([&](Json& s) {
        for (auto& a : s["network"]["adapters"]) {
            if (a["name"] == "Ethernet") edit(a);
        }
        return true;
    });
}

class Renewal : public ::testing::Test {
protected:
    // Every test of the fixture starts as a standard user whose consent prompt accepts at once. A
    // test that needs another answer or an elevated program changes the state after this.
    void SetUp() override {
        h.sim().set_elevated(false);
        h.sim().update_state([](Json& s) {
            s["elevation_prompt"] = Json{{"consent", "accept"}, {"helper_seconds", 0}};
            return true;
        });
        h.build();
    }
    // The consent goes into the request exactly as given, so a test can send the string "true" and
    // see that it does not count as the boolean.
    Json renew(const Json& consent = true) { return h.call("renew_network_ip", Json::array({consent})); }

    BridgeHarness h;
};

TEST_F(Renewal, TheRouterKeepsTheAddressOrHandsOutANewOne) {
    // Nothing on the adapter asks for a special outcome here, so the renewal ends with the address
    // it began with. That is a completed renewal with ip_changed false, not a failure.
    const Json kept = renew();
    ASSERT_EQ(kept["ok"], true) << kept.dump();
    EXPECT_EQ(kept["data"], (Json{{"completed", true},
                                  {"ip_changed", false},
                                  {"before_ipv4", Json::array({"192.168.0.105"})},
                                  {"after_ipv4", Json::array({"192.168.0.105"})},
                                  {"message", "Concessão DHCP renovada e confirmada. O roteador manteve seu IPv4: "
                                              "192.168.0.105. Isso é normal e não indica falha."}}));
    EXPECT_EQ(ethernet(h)["dhcp_renewals"], 1) << "the direct run was refused; the prompt ran it once";

    // The first renewal starts the minute. Calls at 0 and 59 seconds are refused and the one at 60
    // goes through, so a refused call does not start the minute again; if it did, the last call
    // would come only one second after the one before it.
    EXPECT_EQ(renew()["error"], SPACING);
    h.advance_clock(59.0);
    EXPECT_EQ(renew()["error"], SPACING);
    h.advance_clock(1.0);
    edit_ethernet(h, [](Json& a) { a["dhcp_renew"] = Json{{"ipv4", Json::array({"192.168.0.142/24"})}}; });
    const Json moved = renew();
    ASSERT_EQ(moved["ok"], true) << moved.dump();
    EXPECT_EQ(moved["data"]["completed"], true);
    EXPECT_EQ(moved["data"]["ip_changed"], true);
    EXPECT_EQ(moved["data"]["message"], "Concessão DHCP renovada. IPv4 alterado: 192.168.0.142.");
}

TEST_F(Renewal, AnAdapterNotBackYetIsNotCompletedButNoError) {
    // With the adapter still reconnecting there is no address to compare. The empty list
    // afterwards must not count as a changed address, so both flags stay false while the reply
    // itself is ok.
    edit_ethernet(h, [](Json& a) { a["dhcp_renew"] = Json{{"reconnecting", true}}; });
    const Json reply = renew();
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["completed"], false);
    EXPECT_EQ(reply["data"]["ip_changed"], false);
    EXPECT_EQ(reply["data"]["after_ipv4"], Json::array());
    EXPECT_EQ(reply["data"]["message"],
              "O DHCP concluiu a solicitação, mas a conexão ativa ainda não foi confirmada. Aguarde a reconexão e "
              "atualize a rede.");
}

TEST_F(Renewal, RefusalsAndFailuresNameTheirCause) {
    // The consent is a Json and not a bool so that a case can send a value of the wrong type. An
    // arrange function only has to make its one change, because the loop restores the rest first.
    struct Case {
        const char* name;
        std::function<void(BridgeHarness&)> arrange;
        Json consent;
        const char* sentence;
    };
    const Case cases[] = {
        {"consent not exactly true", [](BridgeHarness&) {}, "true", "Autorize a renovação do IP antes de continuar."},
        {"a fixed address", [](BridgeHarness& h) { edit_ethernet(h, [](Json& a) { a["dhcp"] = false; }); }, true,
         CHANGED},
        {"a virtual adapter on the route",
         [](BridgeHarness& h) { edit_ethernet(h, [](Json& a) { a["hardware"] = false; }); }, true,
         "O Windows não confirmou um adaptador físico ativo. Nenhuma renovação foi iniciada."},
        {"the prompt cancelled",
         [](BridgeHarness& h) {
             // Only the answer of the prompt changes. The direct run is still refused to the
             // standard user, so the renewal depends on this prompt and ends with its
             // cancellation.
             h.sim().update_state([](Json& s) {
                 s["elevation_prompt"]["consent"] = "refuse";
                 return true;
             });
         },
         true, "Autorização cancelada. Operação não confirmada."},
        // The elevated run's failure is the launcher's sentence.
        {"another result of Windows",
         [](BridgeHarness& h) { edit_ethernet(h, [](Json& a) { a["dhcp_renew"] = Json{{"result", 83}}; }); }, true,
         "O Windows não confirmou a operação DNS. Confira a conexão e tente atualizar o estado."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case on a fresh minute and the image's own adapter and prompt.
        h.advance_clock(60.0);
        // All cases share one harness, so what one case changed would reach the next. Without this
        // reset the fixed address of the second case would still be there in the third and hide
        // the virtual adapter's own sentence.
        edit_ethernet(h, [](Json& a) {
            a["dhcp"] = true;
            a["hardware"] = true;
            a.erase("dhcp_renew");
        });
        // The cancelled prompt comes just before the case with result 83. If the prompt stayed on
        // refuse, that case would end in the cancellation sentence and never reach the elevated
        // run.
        h.sim().update_state([](Json& s) {
            s["elevation_prompt"]["consent"] = "accept";
            return true;
        });
        c.arrange(h);
        const Json reply = renew(c.consent);
        EXPECT_EQ(reply["ok"], false) << reply.dump();
        // A reply without an error compares as an empty sentence, so the mismatch is reported
        // under the name of the case.
        EXPECT_EQ(reply.value("error", ""), c.sentence);
    }
    EXPECT_FALSE(ethernet(h).contains("dhcp_renewals")) << "nothing was renewed";
    // A failed attempt spaces the next one too.
    EXPECT_EQ(renew()["error"], SPACING);
}

// Result 83 gives a different sentence here than in the table above: there the launcher reports
// the failure of the elevated run, here the program ran the renewal itself and names it.
TEST_F(Renewal, AnElevatedProgramRenewsDirectlyAndNamesAnotherResultItself) {
    h.sim().set_elevated(true);
    edit_ethernet(h, [](Json& a) { a["dhcp_renew"] = Json{{"result", 83}}; });
    EXPECT_EQ(renew()["error"], "O Windows não confirmou a renovação DHCP. Confira sua conexão antes de repetir.");
    h.advance_clock(60.0);
    // The prompt is set to refuse so that any use of it would make the renewal fail. A completed
    // renewal therefore shows that the elevated program did not ask.
    h.sim().update_state([](Json& s) {
        s["elevation_prompt"]["consent"] = "refuse";
        return true;
    });
    edit_ethernet(h, [](Json& a) { a.erase("dhcp_renew"); });
    const Json reply = renew();
    EXPECT_EQ(reply["data"]["completed"], true) << "no prompt was needed: " << reply.dump();
}

TEST_F(Renewal, ARenewalDuringAnotherChangeIsBusyAtOnce) {
    // The holder keeps another change running until the end of the test, so the renewal has to
    // answer busy while it is still held.
    Holder holder(h.api(), "apply_optimizations");
    const Json reply = renew();
    EXPECT_EQ(reply.value("code", ""), "busy") << reply.dump();
}

TEST(RenewalScript, OnlyAWholeInterfaceIndexIsWrittenIn) {
    // The valid range is 1 to 4294967295, the largest unsigned 32-bit number. One more is refused,
    // as are zero, a negative number, a fraction, null, a boolean and digits in a string.
    for (const Json& bad : {Json(0), Json(-1), Json(true), Json(4294967296LL), Json("12"), Json(1.5), Json()}) {
        EXPECT_THROW(services::network_renew::renewal_script(bad), AdjustmentError) << bad.dump();
    }
    for (const Json& good : {Json(1), Json(12), Json(4294967295LL)}) {
        const auto request = services::network_renew::renewal_script(good);
        EXPECT_EQ(request.data, (Json{{"index", good}}));
        EXPECT_EQ(request.timeout_seconds, 35.0);
    }
}

}  // namespace
}  // namespace velqora::testing
