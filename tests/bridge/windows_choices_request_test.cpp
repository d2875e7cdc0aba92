// The Windows choices on the main road, on the gaming desktop: the analysis offers them under
// their "Windows · " categories, System Protection is switched off only within its own consent,
// and Restauração takes it back.
#include <gtest/gtest.h>

#include <string>

#include "bridge_harness.hpp"
#include "velqora/services/tuning/windows_choices.hpp"

namespace velqora::testing {
namespace {


// Unwraps a bridge reply. A failed reply is recorded with its full text but doesn't stop the test;
// without "data" the caller goes on with null.
Json ok(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("data", Json());
}

// Finds a row by its id; null means that no row has it, which the tests use to check that a choice
// is not listed.
Json row_of(const Json& rows, const std::string& id) {
    for (const auto& row : rows) {
        if (row.value("id", "") == id) return row;
    }
    return Json();
}

// Reads the policy value straight from the simulated registry, so the tests see the effect and not
// just the reply. Null means the value could not be read, which keeps an absent value apart from a
// stored 0.
Json disable_sr(BridgeHarness& h) {
    const auto r = h.sim().registry().get(platform::Hive::hklm, platform::RegView::key64,
                                          "Software\\Policies\\Microsoft\\Windows NT\\SystemRestore", "DisableSR");
    return r.ok() ? Json(r.value.number) : Json();
}

// The consent is reached through a function of the service and not through the harness, so it
// outlives the harness of a single test. It is withdrawn before and after each test, so that
// neither an earlier grant nor one left by a failing test carries over.
class ChoicesRoad : public ::testing::Test {
protected:
    void SetUp() override { services::windows_choices::restore_consent().authorize(false, 0); }
    void TearDown() override { services::windows_choices::restore_consent().authorize(false, 0); }
    BridgeHarness h;
};

// A string such as "yes" is refused instead of being read as true. The granted and withdrawn
// states are then checked on the service's own consent object, at the harness's clock, which shows
// that the request reaches it.
TEST_F(ChoicesRoad, TheConsentRequestTakesOnlyABoolean) {
    h.build();
    const Json yes = h.call("authorize_system_restore_disable", Json::array({"yes"}));
    EXPECT_EQ(yes["ok"], false);
    EXPECT_EQ(yes["error"], "Confirmação da Proteção do Sistema inválida.");
    EXPECT_EQ(ok(h.call("authorize_system_restore_disable", Json::array({false}))), (Json{{"authorized", false}}));
    EXPECT_EQ(ok(h.call("authorize_system_restore_disable", Json::array({true}))), (Json{{"authorized", true}}));
    EXPECT_TRUE(services::windows_choices::restore_consent().open(h.monotonic()));
    ok(h.call("authorize_system_restore_disable", Json::array({false})));
    EXPECT_FALSE(services::windows_choices::restore_consent().open(h.monotonic()));
}

// Runs the road in order: an apply refused for want of consent, consent and a new analysis, an
// apply that writes the policy, and a restore after the consent is withdrawn again.
TEST_F(ChoicesRoad, SystemProtectionIsSwitchedOffWithinItsConsentAndRestoredFromRestauracao) {
    h.build();
    const Json review = ok(h.call("analyze", Json::array({nullptr, nullptr, nullptr})));
    const Json offered = row_of(review["settings"], "session:system_restore_off");
    ASSERT_EQ(offered["status"], "ready") << offered.dump();
    EXPECT_EQ(offered["category"], "Windows · Unidades de disco");
    EXPECT_EQ(offered["title"], "Desabilitar Recuperação do Sistema");
    EXPECT_EQ(row_of(review["settings"], "session:installer_tpm")["status"], "unavailable");

    // Both steps are repeated after each analysis and before its apply, since the second one binds
    // to the current review. With them done, the consent is what the first apply still lacks, as
    // the message checked below confirms.
    h.api().offers().session_point_at = h.monotonic();
    h.api().bind_point_to_review();
    // The settings id has to come from the review the choice was made in; the second apply takes
    // its id from the second analysis.
    const Json args = Json::array({nullptr, review["settings_id"], Json::array({"session:system_restore_off"}), true, true,
                                   false, nullptr, nullptr, false, nullptr});
    const Json refused = h.call("apply_optimizations", args);
    // The refusal left the registry alone: the value is still absent, not 0.
    EXPECT_EQ(disable_sr(h), Json()) << refused.dump();
    EXPECT_NE(refused.dump().find("Confirme separadamente que pontos de restauração podem ser perdidos."), std::string::npos)
        << refused.dump();
    // The refusal came before anything was recorded: Restauração has nothing of it to restore.
    EXPECT_TRUE(row_of(ok(h.call("inspect_restore"))["choices"], "profile_session:session:system_restore_off").is_null());

    // Consent is given before the second analysis and stays open through the apply that follows.
    ok(h.call("authorize_system_restore_disable", Json::array({true})));
    const Json again = ok(h.call("analyze", Json::array({nullptr, nullptr, nullptr})));
    h.api().offers().session_point_at = h.monotonic();
    h.api().bind_point_to_review();
    ASSERT_EQ(row_of(again["settings"], "session:system_restore_off")["status"], "ready");
    // Two choices go in one request, so the rows below also show that the one needing consent
    // doesn't hold up the other, and later that just one of them asks for a restart.
    const Json applied = ok(h.call("apply_optimizations",
                                   Json::array({nullptr, again["settings_id"],
                                                Json::array({"session:system_restore_off", "session:ipv4_preferred"}), true,
                                                true, false, nullptr, nullptr, false, nullptr})));
    EXPECT_EQ(row_of(applied, "session:system_restore_off")["status"], "done") << applied.dump();
    EXPECT_EQ(row_of(applied, "session:ipv4_preferred")["status"], "done") << applied.dump();
    EXPECT_EQ(disable_sr(h), Json(1));

    // The profile session's own owner lists them; the IPv6 preference completes after a restart.
    const Json page = ok(h.call("inspect_restore"));
    const Json choice = row_of(page["choices"], "profile_session:session:system_restore_off");
    ASSERT_FALSE(choice.is_null()) << page.dump();
    EXPECT_FALSE(choice.contains("restart_required")) << choice.dump();
    EXPECT_EQ(row_of(page["choices"], "profile_session:session:ipv4_preferred")["restart_required"], true) << page.dump();

    // Withdrawn first, so that the restore below can't succeed on the strength of a consent still
    // open.
    ok(h.call("authorize_system_restore_disable", Json::array({false})));
    const Json restored =
        ok(h.call("restore", Json::array({true, Json::array({"profile_session:session:system_restore_off"})})));
    // Guards the access to the first result and shows that the IPv4 choice, not named in the
    // request, was not restored along with it.
    ASSERT_EQ(restored["results"].size(), 1u) << restored.dump();
    EXPECT_EQ(restored["results"][0]["status"], "done") << restored.dump();
    // Null and not 0: the restore takes the value away, as it was before the apply.
    EXPECT_EQ(disable_sr(h), Json()) << "restoring needs no consent";
}

}  // namespace
}  // namespace velqora::testing
