// The catalogue count: every area adds up into its totals, the withdrawn Windows row is never
// counted, and the areas of catalogues this build has are there in their order.
#include "velqora/services/analysis/control_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "velqora/services/game_session/game_services.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"

namespace velqora::services::control_catalog {
namespace {

TEST(ControlCatalog, AreasAddUpIntoTheTotals) {
    const Json c = counts();
    std::vector<std::string> ids;
    std::int64_t total = 0;
    for (const auto& area : c["areas"]) {
        ASSERT_TRUE(area["count"].is_number_integer());
        EXPECT_GT(area["count"].get<std::int64_t>(), 0) << area.dump();
        EXPECT_TRUE(area["title"].is_string());
        ids.push_back(area["id"]);
        total += area["count"].get<std::int64_t>();
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"windows", "gaming_services", "gaming_session_optional"}));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(c["total"], total);
    EXPECT_EQ(c["game_total"], 0) << "no game catalogue is built yet";
    EXPECT_EQ(c["work_total"], 0);
    EXPECT_EQ(c["note"], std::string(NOTE));
}

TEST(ControlCatalog, TheWindowsAreaLeavesTheWithdrawnRowOut) {
    const Json c = counts();
    const auto rows = static_cast<std::int64_t>(user_adjustments::SPECS().size());
    ASSERT_NE(user_adjustments::spec(user_adjustments::WITHDRAWN), nullptr);
    EXPECT_EQ(c["areas"][0]["count"], rows - 1);
    EXPECT_EQ(c["windows_preferences"], rows - 1);
    EXPECT_EQ(c["windows_only"].get<std::int64_t>() + c["browser_controls"].get<std::int64_t>(), rows - 1);
    EXPECT_EQ(c["areas"][1]["count"], static_cast<std::int64_t>(game_services::SERVICES.size()));
}

}  // namespace
}  // namespace velqora::services::control_catalog
