// The network adapter preferences on the main road, on the gaming desktop: the analysis offers
// them among the optional session rows, the batch apply writes one without restarting the adapter
// and notes the restart, and Restauração takes it back.
#include <gtest/gtest.h>

#include <string>

#include "bridge_harness.hpp"

namespace velqora::testing {
namespace {

// This file's own copy of the helper lives in an unnamed namespace, so it does not clash with the
// one in the other network tests when they are linked together.
Json ok(const Json& reply) {
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    return reply.value("data", Json());
}

Json row_of(const Json& rows, const std::string& id) {
    for (const auto& row : rows) {
        if (row.value("id", "") == id) return row;
    }
    return Json();
}

// The registry value of the Ethernet adapter's advanced property.
Json eee(BridgeHarness& h) {
    // The value is a list of strings, such as ["1"], so the expectations below compare whole
    // lists. Null means that the adapter or the property was not found.
    const Json state = h.sim().read_state();
    for (const auto& a : state["network"]["adapters"]) {
        if (a["name"] != "Ethernet") continue;
        for (const auto& p : a["advanced"]) {
            if (p["keyword"] == "*EEE") return p["registry_value"];
        }
    }
    return Json();
}

TEST(NicSessionRoad, AnAppliedPropertyIsNotedForRestartAndRestoredFromRestauracao) {
    BridgeHarness h;
    h.build();
    h.sim().update_state([](Json& s) {
        s["elevation_prompt"] = Json{{"consent", "accept"}, {"helper_seconds", 0}};
        return true;
    });
    // The review supplies both the settings id and the rows that may be applied, so it has to come
    // before the apply request.
    const Json review = ok(h.call("analyze", Json::array({nullptr, nullptr, nullptr})));
    const Json offered = row_of(review["settings"], "session:nic_eee");
    ASSERT_EQ(offered["status"], "ready") << offered.dump();
    EXPECT_EQ(offered["restart_required"], true);
    EXPECT_EQ(row_of(review["settings"], "session:nic_interrupt_moderation")["status"], "ready");
    EXPECT_EQ(row_of(review["settings"], "session:dns_google"), Json()) << "the DNS rows belong to the network pages";

    // Dates the session's restore point to the present moment and ties it to the review just made.
    // This comes after the analysis, because the point is bound to that review.
    h.api().offers().session_point_at = h.monotonic();
    h.api().bind_point_to_review();
    // The arguments go by position. The review's settings id and the list of chosen rows must stay
    // together, since the rows were offered under that id.
    const Json args = Json::array({nullptr, review["settings_id"], Json::array({"session:nic_eee"}), true, true, false,
                                   nullptr, nullptr, false, nullptr});
    const Json applied = ok(h.call("apply_optimizations", args));
    EXPECT_EQ(row_of(applied, "session:nic_eee")["status"], "done") << applied.dump();
    // The written value changes from 1 to 0 at once, although the row is marked as needing a
    // restart.
    EXPECT_EQ(eee(h), Json::array({"0"}));

    const Json page = ok(h.call("inspect_restore"));
    // Restauração lists the change under the row's id with profile_session: in front, and the
    // restore request expects this longer key.
    const Json choice = row_of(page["choices"], "profile_session:session:nic_eee");
    ASSERT_FALSE(choice.is_null()) << page.dump();
    EXPECT_EQ(choice["restart_required"], true);

    const Json restored = ok(h.call("restore", Json::array({true, Json::array({"profile_session:session:nic_eee"})})));
    ASSERT_EQ(restored["results"].size(), 1u) << restored.dump();
    EXPECT_EQ(restored["results"][0]["status"], "done") << restored.dump();
    // The earlier value is back and the choice is gone from the page, so the same change cannot be
    // restored twice.
    EXPECT_EQ(eee(h), Json::array({"1"}));
    EXPECT_EQ(row_of(ok(h.call("inspect_restore"))["choices"], "profile_session:session:nic_eee"), Json());
}

}  // namespace
}  // namespace velqora::testing
