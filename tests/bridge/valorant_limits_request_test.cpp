// VALORANT's Riot frame-rate limits through the bridge: the hooks of analyze_game_ini and
// apply_game_ini, the restore point that renews the Riot review with the VALORANT offer, the
// card state, and the Riot record on the restoration page.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge_harness.hpp"
#include "recent_point.hpp"
#include "settings_files.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;

// Both ini files are built from this one folder, so the Riot file sits beside the game file. The
// location file seeded by the fixture names the game file alone.
constexpr const char* CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config\\a1\\WindowsClient";
constexpr const char* MAIN_LIMITER = "riot:EAresBoolSettingName::LimitFramerateAlways";

// Kept with CRLF line ends because tests compare the whole file with this string after an apply. A
// rewritten line end would fail the comparison as surely as a changed value.
const std::string GAME =
    "[/Script/ShooterGame.ShooterGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=144.000000\r\n"
    "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n";
// Starts at True, so applying MAIN_LIMITER has something to change, and a restoration is proved by
// getting exactly these bytes back.
const std::string RIOT = "[Settings]\r\nEAresBoolSettingName::LimitFramerateAlways=True\r\n";

std::string game_file() { return std::string(CONFIG) + "\\GameUserSettings.ini"; }
std::string riot_file() { return std::string(CONFIG) + "\\RiotUserSettings.ini"; }

class Valorant : public ::testing::Test {
public:
    // Seeds files and options but does not build the bridge. Each test calls h.build() itself,
    // which leaves room to place a restore point first.
    Valorant() {
        // The installation hook does nothing and the inventory is an empty object, so the outcome
        // of an analysis rests on the seeded files and not on these two sources.
        h.options().analysis.game_installation = [](const std::string&) {};
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
        put(game_file(), GAME);
        put(riot_file(), RIOT);
        h.write_data_file("valorant_options.location.json", Json{{"file", game_file()}}.dump());
    }
    // Runs while h is still whole, since members are destroyed after this body.
    ~Valorant() override { h.destroy(); }

    void put(const std::string& path, const std::string& bytes) { settings_files::put_drive(h.sim(), path, bytes); }
    std::string read(const std::string& path) { return settings_files::read_drive(h.sim(), path); }
    // Unwraps the reply. The id inside the result ties a later apply() to this analysis, so the
    // result has to be kept.
    Json analyze() {
        return data_of(h.call("analyze_game_ini", Json::array({"valorant", Json{{"unlimit_fps", true}}})));
    }
    // Returns the reply still wrapped, unlike analyze(), because a refusal is one of the expected
    // outcomes. Callers that want the rows pass it through data_of.
    Json apply(const Json& result, const Json& keys) {
        return h.call("apply_game_ini", Json::array({"valorant", result.at("id"), keys, true}));
    }
    std::string card() { return data_of(h.call("optimization_game_states")).at("valorant"); }

    BridgeHarness h;
};

TEST_F(Valorant, RiotLimitsAreAppliedCardedAndRestoredFromRestauracao) {
    h.build();
    const Json result = analyze();
    bool listed = false;
    for (const auto& row : result.at("rows")) listed = listed || row.at("id") == MAIN_LIMITER;
    ASSERT_TRUE(listed) << result.dump();
    // The analysis leaves an offer behind. The refused apply below does not spend it, and the same
    // result id is used again once backups are authorised.
    ASSERT_TRUE(h.api().offers().valorant_fps_review.has_value());
    EXPECT_EQ(card(), "available");

    // Only the Riot key: the game gate applies to the VALORANT offer, which must still hold.
    EXPECT_EQ(apply(result, Json::array({MAIN_LIMITER}))["error"],
              "Crie um ponto de restauração nesta proposta para liberar os ajustes do jogo.");
    data_of(h.call("authorize_local_backups", Json::array({"valorant", nullptr, true})));
    const Json rows = data_of(apply(result, Json::array({MAIN_LIMITER})));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "done");
    // Only a Riot key was passed, so the game's own ini must stay byte for byte the same although
    // both files belong to one proposal.
    EXPECT_EQ(read(game_file()), GAME);
    EXPECT_EQ(read(riot_file()), "[Settings]\r\nEAresBoolSettingName::LimitFramerateAlways=False\r\n");
    EXPECT_FALSE(h.api().offers().valorant_fps_review.has_value());
    EXPECT_EQ(card(), "optimized");

    // Changed behind the program's back: the card asks for review; the same switch in another
    // case still holds.
    put(riot_file(), "[Settings]\r\nEAresBoolSettingName::LimitFramerateAlways=false\r\n");
    EXPECT_EQ(card(), "optimized");
    put(riot_file(), RIOT);
    EXPECT_EQ(card(), "review");
    // Puts back the exact bytes the apply wrote, so the restoration below starts from the
    // program's own value and not from the outside change.
    put(riot_file(), "[Settings]\r\nEAresBoolSettingName::LimitFramerateAlways=False\r\n");

    // Restauração lists the Riot key under its own scope and restores it.
    const Json record = Json::parse(*h.read_data_file("valorant_fps.json"));
    const std::string choice = "valorant_fps:" + record.at("id").get<std::string>() +
                               ":EAresBoolSettingName::LimitFramerateAlways";
    const Json page = data_of(h.call("inspect_restore"));
    Json mine = Json::array();
    for (const auto& c : page["choices"]) {
        if (c["scope"] == "valorant_fps") mine.push_back(c);
    }
    // Compares the whole filtered list, so a second choice under this scope or a changed title
    // fails as well.
    EXPECT_EQ(mine, (Json::array({{{"id", choice},
                                   {"title", "VALORANT · limites Riot · Limitar FPS sempre · Riot"},
                                   {"scope", "valorant_fps"}}})));
    const Json restored = data_of(h.call("restore", Json::array({true, Json::array({choice})})));
    EXPECT_EQ(restored["results"][0]["status"], "done") << restored.dump();
    EXPECT_EQ(read(riot_file()), RIOT);
    EXPECT_TRUE(h.api().pending_snapshot()["settings"].empty());
    EXPECT_EQ(card(), "available");
}

TEST_F(Valorant, ARestorePointForValorantRenewsTheRiotReview) {
    // Placed before the build and the analysis, which then reports point_confirmed. That is why
    // this test applies without authorising local backups.
    put_recent_restore_point(h.sim());
    h.build();
    const Json result = analyze();
    EXPECT_EQ(result["point_confirmed"], true);
    // Moves the clock so a renewed time can be told from the time of the analysis.
    h.advance_clock(200);
    data_of(h.call("create_restore_point", Json::array({"valorant"})));
    // The time is held in two places, the bridge's offers and the offer of valorant_fps. Both must
    // move to the moment of the new point.
    EXPECT_EQ(h.api().offers().valorant_fps_review->at("at"), h.monotonic());
    EXPECT_EQ(h.api().valorant_fps().offer->at, h.monotonic());
    // 450 s after the analysis, 250 s after the point.
    h.advance_clock(250);
    EXPECT_EQ(data_of(apply(result, Json::array({MAIN_LIMITER})))[0]["status"], "done");
}

TEST_F(Valorant, TheRiotRecordIsRestoredWithEverythingAndWaitsForTheGame) {
    h.build();
    const Json result = analyze();
    data_of(h.call("authorize_local_backups", Json::array({"valorant", nullptr, true})));
    data_of(apply(result, Json::array({MAIN_LIMITER})));
    // The Riot client starts: the Riot scope waits for it to close.
    h.sim().put_process(Json{{"pid", platform::sim::SIMULATED_PID_BASE + 610},
                             {"name", "RiotClientServices.exe"},
                             {"image_path", "C:\\Riot Games\\Riot Client\\RiotClientServices.exe"}});
    // Without a list of choices the request covers everything, whereas the first test passes one
    // choice id.
    const Json whole = data_of(h.call("restore", Json::array({true})));
    bool failed = false;
    for (const auto& r : whole["results"]) failed = failed || (r["title"] == "VALORANT" && r["status"] == "failed");
    EXPECT_TRUE(failed) << whole.dump();
    // A scope blocked by a running process is remembered here, and retry_game_restoration takes it
    // up once the process is gone.
    EXPECT_EQ(h.api().game_restore_waiting().count("valorant_fps"), 1u);
    // A local copy of the state, so removing processes inside the loop does not disturb the list
    // being walked.
    const Json state = h.sim().read_state();
    for (const auto& process : state.at("processes")) {
        if (process.value("name", "") == "RiotClientServices.exe") h.sim().remove_process(process["pid"].get<std::uint32_t>());
    }
    EXPECT_EQ(h.api().retry_game_restoration()[0]["status"], "done");
    EXPECT_EQ(read(riot_file()), RIOT);
}

}  // namespace
}  // namespace velqora::testing
