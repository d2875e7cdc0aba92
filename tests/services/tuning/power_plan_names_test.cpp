// Plan names as powercfg prints them, read one way by the inventory and by the power-plan switch:
// the same table through both readers, and a plan named with parentheses of its own kept whole
// from a Portuguese machine's console all the way into the switch's journal.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "inventory_machine.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services {
namespace {

const std::string CUSTOM = "5d1f0c3a-7e2b-4c9d-8a6f-0b1c2d3e4f5a";

TEST(PowerPlanNames, TheInventoryAndTheSwitchReadEveryLineAlike) {
    struct Case {
        const char* what;
        std::string printed;  // as the console shows it
        std::uint32_t code_page;
        std::string name;  // what both readers make of it
    };
    const std::vector<Case> cases = {
        {"parentheses inside the name", "GUID do Esquema de Energia: " + CUSTOM + "  (Jogos (turbo))\r\n", 850,
         "Jogos (turbo)"},
        {"parentheses inside, then the active mark of /list",
         "Power Scheme GUID: " + CUSTOM + "  (Jogos (turbo)) *\r\n", 437, "Jogos (turbo)"},
        {"two pairs inside", "Power Scheme GUID: " + CUSTOM + "  (A (b) c (d))\r\n", 437, "A (b) c (d)"},
        {"an empty name", "Power Scheme GUID: " + CUSTOM + "  ()\r\n", 437, ""},
        {"blanks only", "Power Scheme GUID: " + CUSTOM + "  (   )\r\n", 437, ""},
        {"trailing blanks inside the parentheses", "Power Scheme GUID: " + CUSTOM + "  (Meu plano   )\r\n", 437,
         "Meu plano"},
        {"trailing blanks after the line", "Power Scheme GUID: " + CUSTOM + "  (Meu plano)   \r\n", 437, "Meu plano"},
        {"Portuguese in code page 850",
         "GUID do Esquema de Energia: " + CUSTOM + "  (Econômico (Área de Trabalho))\r\n", 850,
         "Econômico (Área de Trabalho)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto bytes = platform::encode_code_page(c.code_page, c.printed);
        ASSERT_TRUE(bytes);
        const auto shown = platform::decode_code_page(c.code_page, *bytes);
        ASSERT_TRUE(shown);
        // The inventory: the active plan.
        EXPECT_EQ(diagnosis::parse_active_scheme(*shown), std::make_pair(CUSTOM, c.name));
        // The switch: the plan list, and the active plan (exactly one plan line).
        const auto lines = power_adjustment::parse_plan_lines(*shown);
        ASSERT_EQ(lines.size(), 1u);
        const auto plans = power_adjustment::plan_list(lines);
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].guid, CUSTOM);
        EXPECT_EQ(plans[0].name, c.name);
    }
}

TEST(PowerPlanNames, APlanNamedWithParenthesesIsRecordedWhole) {
    testing::InventoryMachine m("gaming-desktop");  // Portuguese, console in code page 850
    m.sim().update_state([](Json& state) {
        Json& power = state["power"];
        power["plans"].push_back(Json{{"guid", CUSTOM}, {"name", "Jogos (turbo)"}});
        power["active_plan"] = CUSTOM;
        return true;
    });
    auto inventory = m.service();
    const auto state = inventory->collect_state();
    EXPECT_EQ(state.power_plan_guid, CUSTOM);
    EXPECT_EQ(state.power_plan_name, "Jogos (turbo)");

    m.sim().fs().create_directories("C:\\Users\\Lucas\\AppData\\Local\\Velqora");
    const std::string journal = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\power_adjustments.json";
    power_adjustment::PowerAdjustment power(m.sim(), journal);
    EXPECT_EQ(power.inspect()["current_name"], "Jogos (turbo)");
    const Json record = power.apply(power.preview(std::string(diagnosis::GUID_BALANCED)));
    EXPECT_EQ(record["before"], CUSTOM);
    EXPECT_EQ(record["before_name"], "Jogos (turbo)");
    const Json stored = storage::read_json_strict(m.sim(), journal, Json());
    EXPECT_EQ(stored["records"][0]["before_name"], "Jogos (turbo)");
    EXPECT_EQ(power.restore()["state"], "restored");
    EXPECT_EQ(inventory->collect_state().power_plan_name, "Jogos (turbo)");
}

}  // namespace
}  // namespace velqora::services
