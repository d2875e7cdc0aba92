// The page's game catalogue request: the installation's cards merged with the user's games.json,
// answered as names and profiles, with at most three warnings.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge_harness.hpp"

namespace velqora::testing {
namespace {

// Both catalogue files are written to disk before the request, and the reply is compared whole, so
// the order of games matters as well as their contents.
TEST(CatalogRequest, InstallationAndUserCardsWithThreeWarnings) {
    BridgeHarness h;
    const auto assets = h.host_path("install-assets");
    // An ofstream does not create missing folders, so without this the catalogue would silently
    // not be written.
    std::filesystem::create_directories(assets / "games");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // request reads it.
    std::ofstream(assets / "games" / "catalog.json")
        << R"({"games": [{"id": "cs2", "name": "Counter-Strike 2", "process": "cs2.exe", "profile": "competitive"},
                         {"id": "gta", "name": "GTA V", "process": "gta5.exe", "profile": "story"}]})";
    h.options().assets_dir = assets.string();
    // The gta card here has no profile, while x1 to x4 have only an id.
    h.write_data_file("games.json", R"({"games": [
        {"id": "gta", "name": " <b>GTA</b> do Lucas ", "process": "GTA5.exe"},
        {"id": "x1"}, {"id": "x2"}, {"id": "x3"}, {"id": "x4"},
        {"id": "forza", "name": "Forza Horizon 5", "process": "ForzaHorizon5.exe", "profile": "competitive"}]})");
    const Json reply = h.call("catalog");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // The user's gta card keeps the second place but replaces the installed one entirely: its
    // profile is balanced, not the installed story. The name loses its outer spaces and keeps its
    // tags as plain text.
    EXPECT_EQ(reply["data"]["games"], (Json::array({Json{{"name", "Counter-Strike 2"}, {"profile", "competitive"}},
                                                    Json{{"name", "<b>GTA</b> do Lucas"}, {"profile", "balanced"}},
                                                    Json{{"name", "Forza Horizon 5"}, {"profile", "competitive"}}})));
    // Four entries are invalid, yet only three warnings come back.
    EXPECT_EQ(reply["data"]["warnings"], Json::array({"games.json: entrada ignorada (campos inválidos).",
                                                      "games.json: entrada ignorada (campos inválidos).",
                                                      "games.json: entrada ignorada (campos inválidos)."}));
}

// Only the first card is pinned, so cards added after it leave this test passing.
TEST(CatalogRequest, TheShippedCatalogueAlone) {
    BridgeHarness h;
    h.options().assets_dir = std::string(VELQORA_SOURCE_DIR) + "/assets";
    const Json reply = h.call("catalog");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["games"][0], (Json{{"name", "Minecraft Java"}, {"profile", "balanced"}}));
    EXPECT_EQ(reply["data"]["warnings"], Json::array());
}

}  // namespace
}  // namespace velqora::testing
