// The catalogue count: every area adds up into its totals, the withdrawn Windows row is never
// counted, and the areas of catalogues this build has are there in their order.
#include "velqora/services/analysis/control_catalog.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_session/game_services.hpp"
#include "velqora/services/tuning/user_adjustments.hpp"

namespace velqora::services::control_catalog {
namespace {

TEST(ControlCatalog, AreasAddUpIntoTheTotals) {
    const Json c = counts();
    std::vector<std::string> ids;
    std::int64_t total = 0;
    // The sum is taken again from the areas themselves, so a total that was built apart from the
    // list shows up at the comparison with c["total"].
    for (const auto& area : c["areas"]) {
        ASSERT_TRUE(area["count"].is_number_integer());
        // Zero fails here, so a catalogue with nothing to count has to be left out of the list; an
        // area with count 0 is not accepted.
        EXPECT_GT(area["count"].get<std::int64_t>(), 0) << area.dump();
        EXPECT_TRUE(area["title"].is_string());
        ids.push_back(area["id"]);
        total += area["count"].get<std::int64_t>();
    }
    // The whole list is compared in order because this and the next tests read areas by position:
    // 0 is windows, 4 is rocket, 16 is robloxflags, 17 is gaming_services. An area inserted in the
    // middle shifts these indices, so they must be moved together with this list.
    EXPECT_EQ(ids, (std::vector<std::string>{"windows", "minecraft", "sodium", "roblox", "rocket", "valorant", "fortnite", "pubg",
                                             "dbd", "lol", "sims4", "apex", "cs2", "warzone", "overwatch", "gta", "robloxflags",
                                             "gaming_services",
                                             "gaming_session_optional", "windows_optional_system"}));
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
    EXPECT_EQ(c["total"], total);
    // Minecraft Java, Sodium, Roblox's preferences and fast flags, and the INI games are the game
    // catalogues built.
    EXPECT_EQ(c["game_total"], c["game_ini_fields"].get<std::int64_t>() + c["minecraft_java_fields"].get<std::int64_t>() +
                                   c["sodium_fields"].get<std::int64_t>() + 4 + 6);
    // The 4 here and the 6 of the next area are the two literals added in the game_total sum
    // above; a change to either catalogue has to be made in both places.
    EXPECT_EQ(c["areas"][3], (Json{{"id", "roblox"}, {"title", "Roblox · preferências básicas"}, {"count", 4}}));
    EXPECT_EQ(c["areas"][16], (Json{{"id", "robloxflags"}, {"title", "Roblox · gráficos avançados"}, {"count", 6}}));
    EXPECT_EQ(c["areas"][1], (Json{{"id", "minecraft"}, {"title", "Minecraft Java"}, {"count", 30}}));
    EXPECT_EQ(c["minecraft_java_fields"], 30);
    // The four core options and the five of the legacy version.
    EXPECT_EQ(c["areas"][2], (Json{{"id", "sodium"}, {"title", "Minecraft · Sodium"}, {"count", 9}}));
    EXPECT_EQ(c["sodium_fields"], 9);
    EXPECT_EQ(c["work_total"], 0);
    EXPECT_EQ(c["note"], std::string(NOTE));
}

TEST(ControlCatalog, TheWindowsAreaLeavesTheWithdrawnRowOut) {
    const Json c = counts();
    const auto rows = static_cast<std::int64_t>(user_adjustments::SPECS().size());
    // The withdrawn row is still in the table, which is what makes rows - 1 the right figure
    // below. Were it deleted from SPECS, the subtraction would drop a row that is offered, so the
    // test stops here.
    ASSERT_NE(user_adjustments::spec(user_adjustments::WITHDRAWN), nullptr);
    EXPECT_EQ(c["areas"][0]["count"], rows - 1);
    EXPECT_EQ(c["windows_preferences"], rows - 1);
    // Each counted row falls on one side only: a row in both groups, or in neither, breaks this
    // sum.
    EXPECT_EQ(c["windows_only"].get<std::int64_t>() + c["browser_controls"].get<std::int64_t>(), rows - 1);
    EXPECT_EQ(c["areas"][17]["count"], static_cast<std::int64_t>(game_services::SERVICES.size()));
}

TEST(ControlCatalog, TheSupportedIniGamesAreCountedAndTheWithdrawnOnesArchived) {
    const Json c = counts();
    // The withdrawn Unreal titles, Rainbow Six Siege and Bedrock have no area of their own.
    std::int64_t fields = 0;
    for (const auto& area : c["areas"]) {
        const std::string id = area["id"];
        for (const char* withdrawn : {"palworld", "ark", "hogwarts", "satisfactory", "borderlands3", "conan", "rainbow6",
                                      "bedrock"}) {
            EXPECT_NE(id, withdrawn);
        }
        // Areas whose id is no key of SPECS are passed over. robloxflags is held out although it
        // may have a key, because game_total adds its six fields separately and they would count
        // twice inside game_ini_fields.
        if (adapter_catalog::SPECS.contains(id) && id != "robloxflags") {
            EXPECT_EQ(area["title"], adapter_catalog::NAMES.at(id));
            EXPECT_EQ(area["count"], static_cast<std::int64_t>(adapter_catalog::SPECS.at(id).size()));
            fields += area["count"].get<std::int64_t>();
        }
    }
    EXPECT_EQ(c["areas"][4], Json({{"id", "rocket"}, {"title", "Rocket League"}, {"count", 21}}));
    EXPECT_EQ(c["game_ini_fields"], fields);
    // The 12 matches the areas from rocket through gta; a new INI game changes this number as well
    // as the list of ids.
    EXPECT_EQ(c["game_titles"], 12 + 2);
    EXPECT_EQ(c["archived_legacy_controls"], 8);
}

TEST(ControlCatalog, RobloxAdvancedGraphicsFollowTheIniGamesWheneverTheirCatalogueHasThem) {
    const Json c = counts();
    // The largest size_t stands for "not found", as no index of the list reaches it.
    constexpr std::size_t NONE = static_cast<std::size_t>(-1);
    std::size_t last_ini = NONE;
    std::size_t flags = NONE;
    for (std::size_t i = 0; i < c["areas"].size(); ++i) {
        const std::string id = c["areas"][i]["id"];
        if (id == "robloxflags") flags = i;
        // Later matches overwrite earlier ones, so the loop ends with the position of the last INI
        // game: gta at 15 with the present list, which puts the flags at 16.
        if (id != "robloxflags" && adapter_catalog::SPECS.contains(id)) last_ini = i;
    }
    // Needed before the arithmetic below: NONE + 1 wraps to 0, and a flags area at the head of the
    // list would then pass for one that follows the games.
    ASSERT_NE(last_ini, NONE);
    if (!adapter_catalog::SPECS.contains("robloxflags")) {
        EXPECT_EQ(flags, NONE);
        return;
    }
    ASSERT_EQ(flags, last_ini + 1);
    EXPECT_EQ(c["areas"][flags], (Json{{"id", "robloxflags"}, {"title", "Roblox · gráficos avançados"},
                                       {"count", static_cast<std::int64_t>(adapter_catalog::SPECS.at("robloxflags").size())}}));
}

TEST(ControlCatalog, TheWindowsChoicesCountOnceAndOnlyWhenOffered) {
    const Json c = counts();
    // Finds an area by id, so these checks don't depend on positions. An absent area gives a null
    // value, and the comparison then fails with a readable message.
    const auto area_of = [&](const char* id) {
        for (const auto& a : c["areas"]) {
            if (a["id"] == id) return a;
        }
        return Json();
    };
    EXPECT_EQ(area_of("windows_optional_system"),
              (Json{{"id", "windows_optional_system"}, {"title", "Windows · escolhas manuais do sistema"}, {"count", 59}}));
    // The session's own 25 and nine power rows, without the two another area counts: the choice
    // keys, now session rows too, are not counted twice.
    EXPECT_EQ(area_of("gaming_session_optional")["count"], 25 + 9 - 2);
}

}  // namespace
}  // namespace velqora::services::control_catalog
