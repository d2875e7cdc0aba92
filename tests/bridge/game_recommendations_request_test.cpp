// The game guides through the bridge: which titles get a guide, what the others answer, the tier
// of this PC beside the steps, and the help pages the link opener takes as "game_" + id.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "velqora/platform/sim/sim_shell.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/game_recommendations.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace velqora::testing {
namespace {

namespace guides = services::game_recommendations;

constexpr const char* UNKNOWN = "Jogo não reconhecido.";
constexpr const char* WITHDRAWN = "Jogo retirado do catálogo. Ajustes anteriores continuam em Restauração.";

// Read again from the simulator at each call, so a count taken before a request can be compared
// with one taken after it.
Json launches(BridgeHarness& h) { return platform::sim::SimShell::launches(h.sim()); }

class GameGuides : public ::testing::Test {
protected:
    void SetUp() override { h.build(); }
    Json guide(const Json& game) { return h.call("game_recommendations", Json::array({game})); }
    BridgeHarness h;
};

TEST_F(GameGuides, ServesExactlyTheTwelveTitlesWithThisPcsTier) {
    std::vector<std::string> served;
    // Walks the whole guide table instead of a fixed list, so a title that starts or stops being
    // served breaks the comparison below. The expected list follows the order of the table.
    for (const auto& [id, row] : guides::GAMES) {
        const Json reply = guide(std::string(id));
        if (reply.value("ok", false) == true) served.emplace_back(id);
    }
    EXPECT_EQ(served, (std::vector<std::string>{"gta", "fortnite", "valorant", "sims4", "rocket", "cs2", "apex",
                                                "warzone", "overwatch", "lol", "pubg", "dbd"}));
    const Json reply = guide("rocket");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    // The reply must equal what the service gives for the same inventory, so the bridge adds
    // nothing and drops nothing on the way.
    EXPECT_EQ(reply["data"], guides::recommend("rocket", h.api().static_inventory()));
    EXPECT_EQ(reply["data"]["hardware"],
              services::minecraft_options::hardware_profile(h.api().static_inventory()));
    EXPECT_EQ(reply["data"]["steps"][0], "Lobby → Configurações → Vídeo");
    EXPECT_EQ(launches(h), Json::array()) << "a guide opens nothing";
}

TEST_F(GameGuides, RefusesWithdrawnAndUnknownTitles) {
    // Ids are matched exactly: "gta" gets a guide but "GTA" is unknown, and an array that holds
    // "gta" is not unwrapped. Withdrawn titles keep their own message, so the page can point to
    // the restoration of earlier adjustments.
    const std::vector<std::pair<Json, const char*>> cases = {
        {"minecraft", UNKNOWN}, {"bedrock", WITHDRAWN},     {"roblox", WITHDRAWN},  {"robloxflags", WITHDRAWN},
        {"rainbow6", WITHDRAWN}, {"palworld", WITHDRAWN},   {"conan", WITHDRAWN},   {"GTA", UNKNOWN},
        {"", UNKNOWN},          {7, UNKNOWN},               {nullptr, UNKNOWN},     {Json::array({"gta"}), UNKNOWN},
    };
    for (const auto& [game, error] : cases) {
        const Json reply = guide(game);
        EXPECT_EQ(reply["ok"], false) << game.dump();
        EXPECT_EQ(reply.value("error", ""), error) << game.dump();
    }
}

TEST_F(GameGuides, EveryRowsHelpPageOpensWithdrawnOnesIncluded) {
    // An empty address marks a destination that must be refused. The refused ones cover an id
    // without a help page, a prefix with no id, a wrong case and an id without the prefix.
    // Rainbow6 and robloxflags have no guide any more, yet their help links still exist.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"game_rainbow6", *guides::help_link("rainbow6")},
        {"game_robloxflags", *guides::help_link("robloxflags")},
        {"game_pubg", services::unreal_game_catalog::support(services::unreal_game_catalog::GAMES.at("pubg"))},
        {"game_cs2", services::unreal_game_catalog::steam_support("730")},
        {"game_lol", *guides::help_link("lol")},
        {"game_minecraft", ""},
        {"game_", ""},
        {"game_GTA", ""},
        {"gta", ""},
    };
    for (const auto& [destination, address] : cases) {
        SCOPED_TRACE(destination);
        // The launches of earlier cases stay in the list, so each case compares with its own
        // starting count.
        const std::size_t before = launches(h).size();
        const Json reply = h.call("open_link", Json::array({destination}));
        if (address.empty()) {
            EXPECT_EQ(reply.value("error", ""), "Link não permitido.");
            EXPECT_EQ(launches(h).size(), before);
        } else {
            EXPECT_EQ(reply["ok"], true) << reply.dump();
            // This stops the test if nothing was launched, since the lines below read the last
            // entry. Exactly one launch also rules out a page opened twice.
            ASSERT_EQ(launches(h).size(), before + 1);
            EXPECT_EQ(launches(h).back()["how"], "location");
            EXPECT_EQ(launches(h).back()["file"], address);
        }
    }
}

}  // namespace
}  // namespace velqora::testing
