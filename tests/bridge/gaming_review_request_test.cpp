// The gaming-experiments review on the main road: it adds its rows to the open review under the
// same token, needs a current (or protected) review, and its Recall consent ends with the next
// analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "bridge_harness.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_scripts.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/tuning/gaming_registry.hpp"
#include "velqora/services/tuning/machine_policies.hpp"
#include "velqora/services/tuning/privacy_controls.hpp"

namespace velqora::testing {
namespace {

namespace gr = services::gaming_registry;

constexpr const char* REVIEW_FIRST = "Faça uma análise atual antes de revisar os testes.";
constexpr const char* RECALL_CONSENT =
    "Confirme separadamente que desligar Recall apaga suas capturas anteriores. Elas não serão recuperadas na "
    "restauração.";
const std::vector<std::string> IDS = {"foreground_scheduling", "game_mmcss_priority", "hags_enable", "mpo_disable",
                                      "recall_snapshots"};

class GamingReview : public ::testing::Test {
protected:
    void SetUp() override { h.build(); }
    void TearDown() override { gr::clear_review(); }

    Json analyze(const Json& game = nullptr) {
        return h.call("analyze", Json::array({game.is_null() ? Json() : Json("competitive"), game, nullptr}));
    }
    Json review(const Json& symptoms = false, const Json& recall_delete = false) {
        return h.call("review_gaming_options", Json::array({symptoms, recall_delete}));
    }
    // Whether the Recall consent is open, as the Recall row's write would ask it on a build that
    // supports Recall.
    bool recall_consent_open() {
        services::compatibility::WindowsContext context;
        context.family = "Windows 11";
        context.build = 26200;
        context.supported = true;
        context.managed = false;
        try {
            services::privacy_controls::check(h.sim(), "recall_snapshots", context, /*applying=*/true);
            return true;
        } catch (const AdjustmentError& e) {
            EXPECT_STREQ(e.what(), RECALL_CONSENT);
            return false;
        }
    }
    static std::vector<std::string> ids(const Json& rows) {
        std::vector<std::string> out;
        for (const Json& row : rows) out.push_back(row.value("id", ""));
        return out;
    }

    BridgeHarness h;
};

TEST_F(GamingReview, AddsItsRowsAtTheEndOfTheReviewUnderTheSameTokenEachOnce) {
    const Json analysis = analyze();
    ASSERT_EQ(analysis["ok"], true) << analysis.dump();
    const std::string token = analysis["data"]["settings_id"];
    // The analysis lists the same rows (unavailable until a review); they are replaced, not added.
    const std::vector<std::string> first = ids(*h.api().offers().settings_offer);
    const auto listed = std::count_if(first.begin(), first.end(), [](const std::string& id) {
        return std::find(IDS.begin(), IDS.end(), id) != IDS.end();
    });
    EXPECT_EQ(listed, static_cast<std::ptrdiff_t>(IDS.size()));
    const std::size_t before = first.size() - static_cast<std::size_t>(listed);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Json reply = review(true);
        ASSERT_EQ(reply["ok"], true) << reply.dump();
        const Json& data = reply["data"];
        EXPECT_EQ(data["settings_id"], token);
        EXPECT_EQ(ids(data["rows"]), IDS);
        EXPECT_EQ(data["adapters"].size(), 2u);
        EXPECT_EQ(data["limits"].size(), 4u);
        const Json& offer = *h.api().offers().settings_offer;
        ASSERT_EQ(offer.size(), before + IDS.size());
        const std::vector<std::string> all = ids(offer);
        const std::vector<std::string> tail(all.end() - static_cast<std::ptrdiff_t>(IDS.size()), all.end());
        EXPECT_EQ(tail, IDS);
        std::map<std::string, int> seen;
        for (const std::string& id : all) ++seen[id];
        for (const std::string& id : IDS) EXPECT_EQ(seen[id], 1) << id;
    }
    // On the gaming desktop: MMCSS priority 2 with Medium is ready, HAGS already on, foreground
    // scheduling at the Windows default and MPO (an AMD adapter beside the NVIDIA one) are not
    // offered; Recall needs a newer Windows than 22631.
    const Json rows = review(true)["data"]["rows"];
    EXPECT_EQ(rows[0]["status"], "unavailable");
    EXPECT_EQ(rows[1]["status"], "ready");
    EXPECT_EQ(rows[1]["before"], 2);
    EXPECT_EQ(rows[2]["status"], "already");
    EXPECT_EQ(rows[3]["status"], "unavailable");
    EXPECT_EQ(rows[3]["message"], "Configuração NVIDIA não confirmada; MPO preservado.");
    EXPECT_EQ(rows[4]["status"], "unavailable");
    EXPECT_FALSE(rows[4].contains("before"));
    std::string unsupported;
    try {
        services::machine_policies::support(h.sim(), "recall_snapshots");
    } catch (const AdjustmentError& e) {
        unsupported = e.what();
    }
    EXPECT_FALSE(unsupported.empty());
    EXPECT_EQ(rows[4]["message"], unsupported) << "the support check's own sentence";
}

TEST_F(GamingReview, NeedsACurrentReviewUnlessItIsProtected) {
    const Json none = review();
    EXPECT_EQ(none["ok"], false);
    EXPECT_EQ(none["error"], REVIEW_FIRST);
    ASSERT_EQ(analyze()["ok"], true);
    h.advance_clock(301);
    const Json late = review();
    EXPECT_EQ(late["ok"], false);
    EXPECT_EQ(late["error"], REVIEW_FIRST);
    // A review bound to a restore point is renewed first, so the same call passes.
    ASSERT_EQ(analyze()["ok"], true);
    h.api().offers().session_point_at = h.monotonic();
    h.api().bind_point_to_review();
    h.advance_clock(301);
    const Json renewed = review();
    EXPECT_EQ(renewed["ok"], true) << renewed.dump();
    EXPECT_EQ(h.api().offers().settings_at, h.monotonic());
}

TEST_F(GamingReview, RefusesItsChoicesBeforeTheReportRuns) {
    ASSERT_EQ(analyze()["ok"], true);
    EXPECT_EQ(review("sim")["error"], "Escolha de sintomas inválida.");
    EXPECT_EQ(review(false, "sim")["error"], "Confirmação de Recall inválida.");
    const auto started = h.sim().started_programs();
    EXPECT_EQ(std::count(started.begin(), started.end(), "dxdiag.exe"), 0);
}

TEST_F(GamingReview, TheRecallConsentLastsUntilTheNextAnalysisRefusedOrNot) {
    ASSERT_EQ(analyze()["ok"], true);
    ASSERT_EQ(review(false, true)["ok"], true);
    EXPECT_TRUE(recall_consent_open());
    h.advance_clock(299);
    EXPECT_TRUE(recall_consent_open());
    h.advance_clock(1);
    EXPECT_FALSE(recall_consent_open());

    ASSERT_EQ(analyze()["ok"], true);
    ASSERT_EQ(review(false, true)["ok"], true);
    EXPECT_TRUE(recall_consent_open());
    const Json refused = analyze(Json("no_such_game"));
    EXPECT_EQ(refused["ok"], false);
    EXPECT_FALSE(recall_consent_open());

    ASSERT_EQ(analyze()["ok"], true);
    ASSERT_EQ(review(false, true)["ok"], true);
    ASSERT_EQ(analyze()["ok"], true);
    EXPECT_FALSE(recall_consent_open());
    // And the experiments need a new review too.
    EXPECT_EQ(gr::analyze(h.sim())[1]["message"], "Use Revisar testes avançados para confirmar suporte nesta análise.");
}

}  // namespace
}  // namespace velqora::testing
