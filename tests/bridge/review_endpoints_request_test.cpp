// The reviews beside the analysis: the processor-power preview (its purpose, and its offer going
// through the batch as `cpu_options`) and the guided profiles' completeness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace velqora::testing {
namespace {

constexpr const char* BAD_PURPOSE = "Objetivo de energia inválido.";
constexpr const char* BAD_PROFILE = "Perfil inválido.";

// Requests go through h.call with positional arguments, as the window sends them, while h.api()
// and h.sim() give the tests the bridge's own state and the machine's. A new fixture and a new
// bridge serve each test, so no review or offer carries over.
class ReviewEndpoints : public ::testing::Test {
protected:
    void SetUp() override { h.build(); }

    // Two nulls ask for the general review. A refusal is reported with EXPECT because ASSERT
    // cannot be used in a function that returns a value; the caller then goes on with whatever
    // data the reply holds.
    Json analyze(const Json& profile = nullptr, const Json& game = nullptr) {
        const Json reply = h.call("analyze", Json::array({profile, game, nullptr}));
        EXPECT_EQ(reply["ok"], true) << reply.dump();
        return reply.value("data", Json());
    }
    // A null purpose becomes an empty argument list, which leaves the choice to the bridge; any
    // other value is sent as it is, wrong types included.
    Json preview(const Json& purpose) {
        return purpose.is_null() ? h.call("preview_cpu_power", Json::array())
                                 : h.call("preview_cpu_power", Json::array({purpose}));
    }
    Json status(const Json& profile) { return h.call("profile_review_status", Json::array({profile})); }
    // The active plan's minimum processor state on mains raised to 100 %, which the preview
    // proposes to lower.
    void raise_minimum() {
        h.sim().update_state([](Json& s) {
            for (auto& plan : s["power"]["plans"]) {
                if (plan["guid"] == s["power"]["active_plan"]) plan["settings"]["processor_min_percent"] = Json{{"ac", 100}, {"dc", 5}};
            }
            return true;
        });
    }
    // Reads the machine rather than a reply, so the tests see what was really written. The answer
    // is null when no plan carries the active identifier.
    Json active_minimum() {
        const Json state = h.sim().read_state();
        for (const auto& plan : state["power"]["plans"]) {
            if (plan["guid"] == state["power"]["active_plan"]) return plan["settings"]["processor_min_percent"]["ac"];
        }
        return nullptr;
    }

    BridgeHarness h;
};

TEST_F(ReviewEndpoints, ThePreviewsPurposeIsTheGivenOneOrTheReviews) {
    // "Efficiency" fails on its capital letter, since "efficiency" is accepted further down.
    // "mixed" and "game" are refused as arguments although the preview itself answers with them
    // when the purpose is left out.
    for (const Json& purpose : {Json("performance"), Json("Efficiency"), Json("mixed"), Json("game"), Json(1),
                                Json(true), Json::object()}) {
        EXPECT_EQ(preview(purpose).value("error", ""), BAD_PURPOSE) << purpose.dump();
    }
    // This has to stand before the first accepted preview, because from there on an inventory may
    // have been collected.
    EXPECT_FALSE(h.api().kept_static_inventory().has_value()) << "refused before the inventory is collected";

    // Without a review, after a general one, after a game's, for a work program, and as given.
    EXPECT_EQ(preview(nullptr)["data"]["purpose"], "mixed");
    analyze();
    const Json general = preview(nullptr);
    ASSERT_EQ(general["ok"], true) << general.dump();
    EXPECT_EQ(general["data"]["purpose"], "mixed");
    EXPECT_EQ(general["data"]["hardware_tier"],
              services::minecraft_options::hardware_profile(h.api().static_inventory())["tier"]);
    EXPECT_EQ(preview("efficiency")["data"]["purpose"], "efficiency");
    analyze("competitive", "cs2");
    EXPECT_EQ(preview(nullptr)["data"]["purpose"], "game");
    // The cs2 review is still the latest one here and no analysis runs in between, so the answer
    // "work" shows that a work program outranks the game's review.
    h.api().offers().work_program = "vscode";
    EXPECT_EQ(preview(nullptr)["data"]["purpose"], "work");
}

TEST_F(ReviewEndpoints, ThePreviewLeavesTheReviewAndItsOfferAppliesThroughTheBatch) {
    const Json review = analyze();
    // A copy, not a reference, so that the comparison after the two previews can reveal a change
    // in the review's offer.
    const auto rows = *h.api().offers().settings_offer;
    const double at = h.api().offers().settings_at;
    // The session's point is stamped directly with the test clock, without a request that creates
    // one, and then tied to the review just made.
    h.api().offers().session_point_at = h.monotonic();
    h.api().bind_point_to_review();
    raise_minimum();

    const Json first = preview(nullptr);
    ASSERT_EQ(first["ok"], true) << first.dump();
    const Json offer = preview(nullptr);
    ASSERT_EQ(offer["ok"], true) << offer.dump();
    EXPECT_NE(offer["data"]["id"], first["data"]["id"]) << "each preview replaces the offer";
    EXPECT_EQ(*h.api().offers().settings_offer, rows);
    EXPECT_EQ(h.api().offers().settings_at, at);
    EXPECT_EQ(*h.api().offers().settings_id, review["settings_id"]);
    Json minimum;
    for (const auto& row : offer["data"]["rows"]) {
        if (row["id"] == "minimum") minimum = row;
    }
    ASSERT_EQ(minimum.value("available", false), true) << offer.dump();

    // The review's id travels with an empty list and the processor offer selects only "minimum",
    // so a successful batch has exactly one result.
    const auto apply = [&](const Json& token) {
        return h.call("apply_optimizations",
                      Json::array({nullptr, review["settings_id"], Json::array(), true, true, false, nullptr,
                                   Json{{"id", token}, {"selected", {"minimum"}}}, false, nullptr}));
    };
    // The old token goes first, while the minimum is still 100: the refusal must write nothing,
    // and it must leave the current offer usable for the next call.
    EXPECT_EQ(apply(first["data"]["id"])["ok"], false) << "the replaced offer is gone";
    EXPECT_EQ(active_minimum(), 100);
    const Json applied = apply(offer["data"]["id"]);
    ASSERT_EQ(applied["ok"], true) << applied.dump();
    ASSERT_EQ(applied["data"].size(), 1u) << applied.dump();
    EXPECT_EQ(applied["data"][0]["status"], "done") << applied.dump();
    EXPECT_EQ(active_minimum(), minimum["after"]);
}

TEST_F(ReviewEndpoints, OnlyTheGuidedGameProfilesHaveACompleteness) {
    // "Competitive" fails on its capital letter, and a list is refused even though it holds the
    // valid name "story".
    for (const Json& profile : {Json("work"), Json("both"), Json("Competitive"), Json(""), Json(nullptr), Json(3),
                                Json::array({"story"})}) {
        EXPECT_EQ(status(profile).value("error", ""), BAD_PROFILE) << profile.dump();
    }
    for (const char* profile : {"competitive", "balanced", "story", "esports", "gaming"}) {
        const Json reply = status(profile);
        ASSERT_EQ(reply["ok"], true) << profile << reply.dump();
        EXPECT_EQ(reply["data"], (Json{{"complete", false}})) << profile;
    }
}

TEST_F(ReviewEndpoints, AProfileIsCompleteOnceEachOfItsCoreRowsIsAlreadySet) {
    // On the gaming desktop the story profile's core rows are the game mode and the cursor shadow
    // (already set) and five effects still to set; its manual-only and optional rows, many of
    // them ready, do not count.
    const std::vector<std::string> core = {"window_animation", "menu_animation", "tooltip_animation", "selection_fade",
                                           "menu_shadow"};
    // apply() takes the analysed rows together with the identifiers to change, so one analysis of
    // all five can serve a selection of one.
    const Json rows = h.api().adjustments().analyze(Json(core));
    const Json first = Json::array({core[0]});
    (void)h.api().adjustments().apply(rows, first);
    EXPECT_EQ(status("story")["data"], (Json{{"complete", false}})) << "four core rows are still to set";
    Json rest = Json::array();
    for (std::size_t i = 1; i < core.size(); ++i) rest.push_back(core[i]);
    // Analysed again because the first apply changed the machine; the selection holds the four
    // identifiers left, from index 1 to 4.
    const Json applied = h.api().adjustments().apply(h.api().adjustments().analyze(Json(core)), rest);
    for (const Json& row : applied) ASSERT_EQ(row["status"], "done") << applied.dump();
    EXPECT_EQ(status("story")["data"], (Json{{"complete", true}}));
    // This row is still ready to be set although the profile already counts as complete, which
    // shows that rows outside the core are ignored.
    EXPECT_EQ(h.api().adjustments().analyze(Json::array({"gradient_captions"}))[0]["status"], "ready");
    EXPECT_EQ(status("balanced")["data"], (Json{{"complete", false}})) << "another profile's own rows";
}

}  // namespace
}  // namespace velqora::testing
