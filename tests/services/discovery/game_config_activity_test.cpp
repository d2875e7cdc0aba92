// The observation that tells which VALORANT account's settings file is in use: refused starts,
// the polls through the close and the settling time, the decision over the changed files, and
// the processes that count as the game.
#include "velqora/services/discovery/game_config_activity.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/discovery/game_config_locator.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"

namespace velqora::services::game_config_activity {
namespace {

namespace fsys = std::filesystem;
using game_ini_options::GameIniOptions;
using settings_files::refusal;

constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config";
constexpr const char* GAME_EXE = "C:\\Riot Games\\VALORANT\\live\\ShooterGame\\Binaries\\Win64\\VALORANT-Win64-Shipping.exe";
// The account the observation is told is its own. A process listed under another user must not
// count, even with the same image path.
constexpr const char* OWN_ACCOUNT = "DESKTOP-7Q4M2KJ\\Lucas";
constexpr std::uint32_t GAME_PID = platform::sim::SIMULATED_PID_BASE + 700;
// The baseline content. Tests change a file by appending one more "sg." line, which falls in the
// last section and keeps the file a valid one.
const std::string INI =
    "[/Script/ShooterGame.ShooterGameUserSettings]\r\nbUseVSync=False\r\nFrameRateLimit=144.000000\r\n"
    "[ScalabilityGroups]\r\nsg.ShadowQuality=2\r\n";

std::string account(const std::string& name) { return std::string(CONFIG) + "\\" + name + "\\Windows\\GameUserSettings.ini"; }

// The activity, the locator and the adapter are built on one simulated machine. A test moves the
// process table, the files and the clock by hand, and each poll reports what the activity makes of
// them.
class Activity : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // Time moves only through advance_clock, so the settling time and the life of an offer can
        // be tested at their exact limits.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
        // Together with the account already on the simulated desktop this makes two settings files
        // before any observation begins.
        put(account("9a0b7c3d-eu"), INI);
        game_ini_options::AdapterOptions o;
        o.game = "valorant";
        o.journal = std::string(DATA) + "\\valorant_options.json";
        // The adapter is told that no game runs, whatever the process table holds. The first test
        // applies options while the simulated game is still listed.
        o.running = [] { return false; };
        adapter_ = std::make_unique<GameIniOptions>(*sim_, o);
        locator_ = std::make_unique<game_config_locator::GameConfigLocator>(*sim_);
        Options options;
        options.own_account = [] { return std::string(OWN_ACCOUNT); };
        activity_ = std::make_unique<GameConfigActivity>(*sim_, *locator_, options);
    }
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // The game as the user runs it (or as another account does).
    void start_game(std::uint32_t pid = GAME_PID, const std::string& user = OWN_ACCOUNT, std::uint64_t created = 133700000000000000) {
        // The pid and the creation time can be varied per copy, which is how a test puts a
        // reopened game in place of the first one.
        sim_->put_process(Json{{"pid", pid},
                               {"name", "VALORANT-Win64-Shipping.exe"},
                               {"image_path", GAME_EXE},
                               {"user", user},
                               {"creation_time", created}});
    }
    // Reads the location file that lies beside the adapter's journal. A missing file gives an
    // empty text, which the tests take to mean that nothing was selected.
    std::string location() {
        std::ifstream in(sim_->host_path(std::string(DATA) + "\\valorant_options.location.json"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::string begin() { return activity_->begin("valorant", *adapter_).at("id").get<std::string>(); }
    // The same call serves every stage: it answers progress while waiting, the selection at the
    // end, and a refusal when the observation fails or is no longer known.
    Json poll(const std::string& token) { return activity_->finish("valorant", *adapter_, token); }

    // Members are destroyed in reverse order, so the activity goes before the locator, the adapter
    // and the machine it was built from. Keep the machine first.
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<GameIniOptions> adapter_;
    std::unique_ptr<game_config_locator::GameConfigLocator> locator_;
    std::unique_ptr<GameConfigActivity> activity_;
};

TEST_F(Activity, AStartNeedsTheRunningGameOfThisAccountAndNoUnrestoredRecords) {
    EXPECT_EQ(refusal([&] { (void)begin(); }), OPEN_THE_GAME);
    // Another account's copy, or a launcher, is not the game.
    start_game(GAME_PID, "DESKTOP-7Q4M2KJ\\Visitante");
    // The launcher runs under the right account but is not the game, while the copy above is the
    // game under the wrong account. With both listed, a check that matched the two conditions on
    // different processes would wrongly start.
    sim_->put_process(Json{{"pid", GAME_PID + 1}, {"name", "RiotClientServices.exe"}, {"user", OWN_ACCOUNT},
                           {"image_path", "C:\\Riot Games\\Riot Client\\RiotClientServices.exe"}, {"creation_time", 1}});
    EXPECT_EQ(refusal([&] { (void)begin(); }), OPEN_THE_GAME);
    // The pid is used again below, so the other account's process has to be gone first.
    sim_->remove_process(GAME_PID);
    start_game();
    const Json started = activity_->begin("valorant", *adapter_);
    EXPECT_EQ(started.at("waiting"), true);
    EXPECT_EQ(started.at("message"), STARTED);
    EXPECT_EQ(started.at("id").get<std::string>().size(), 32u);

    // With an applied record the start is refused, and the earlier observation is gone too.
    adapter_->select(account("9a0b7c3d-eu"));
    const Json analysis = adapter_->analyze(Json::object(), Json{{"low_latency", true}});
    Json keys = Json::array();
    for (const auto& row : analysis.at("rows")) keys.push_back(row.at("id"));
    // With no rows nothing would be applied, and the refusal below would then have no record to
    // rest on.
    ASSERT_FALSE(keys.empty()) << analysis.dump();
    (void)adapter_->apply(analysis.at("id"), keys, true);
    EXPECT_EQ(refusal([&] { (void)begin(); }), RESTORE_FIRST);
    EXPECT_FALSE(activity_->offered());
    // The token was valid until the second start. A refused start thus drops the running
    // observation instead of leaving it to be polled.
    EXPECT_EQ(refusal([&] { (void)poll(started.at("id")); }), EXPIRED);
}

TEST_F(Activity, PollsFollowTheCloseAndTheOneChangedFileIsSelected) {
    start_game();
    const std::string token = begin();
    EXPECT_EQ(poll(token), (Json{{"waiting", true}, {"message", WAITING_CLOSE}}));
    sim_->remove_process(GAME_PID);
    EXPECT_EQ(poll(token), (Json{{"waiting", true}, {"message", CLOSED}}));
    // The game writes its file while closing.
    put(account("9a0b7c3d-eu"), INI + "sg.TextureQuality=1\r\n");
    // The clock stands still between the end of the process and the poll that answers CLOSED. At
    // 1.5 seconds the file has already changed but is not judged yet; the further 0.5 makes 2.0
    // and brings the decision.
    sim_->advance_clock(1.5);
    EXPECT_EQ(poll(token), (Json{{"waiting", true}, {"message", SETTLING}}));
    sim_->advance_clock(0.5);
    const Json done = poll(token);
    EXPECT_EQ(done.at("selected"), true);
    EXPECT_EQ(done.at("waiting"), false);
    EXPECT_EQ(done.at("message"), IDENTIFIED);
    EXPECT_NE(location().find("9a0b7c3d-eu"), std::string::npos);
    // A selection ends the observation, so its token has no further use.
    EXPECT_FALSE(activity_->offered());
}

// Counts as changed: a file with new content and a file that did not exist at the start. A file
// that disappeared does not count, so one vanished beside one unchanged gives no selection.
TEST_F(Activity, TheDecisionNeedsExactlyOneChangedFile) {
    struct Case {
        const char* what;
        std::function<void()> on_close;
        std::string selected;  // "" : nothing selected
    };
    const std::vector<Case> cases = {
        {"none changed (ended through the Task Manager)", [] {}, ""},
        {"two changed",
         [&] {
             put(account("9a0b7c3d-eu"), INI + "sg.TextureQuality=1\r\n");
             put(account("6c1f4e2a-na"), INI + "sg.TextureQuality=0\r\n");
         },
         ""},
        {"one created during the close", [&] { put(account("new-account"), INI); }, "new-account"},
        {"one vanished and one unchanged", [&] { fsys::remove(sim_->host_path(account("6c1f4e2a-na"))); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row starts from the same two accounts. Without this, the account created in the
        // third row would still be there in the fourth, and the location it selected would break
        // the check for an empty one.
        fsys::remove_all(sim_->host_path(CONFIG));
        fsys::remove(sim_->host_path(std::string(DATA) + "\\valorant_options.location.json"));
        put(account("9a0b7c3d-eu"), INI);
        put(account("6c1f4e2a-na"), INI);
        start_game();
        const std::string token = begin();
        sim_->remove_process(GAME_PID);
        EXPECT_EQ(poll(token).at("message"), CLOSED);
        // Runs after the poll that saw the close and before the settling time is over, which is
        // when a late write still has to be noticed.
        c.on_close();
        // Exactly the settling time is enough; the limit itself belongs to the decision.
        sim_->advance_clock(SETTLE_SECONDS);
        if (c.selected.empty()) {
            // The refusal must leave no location behind, and the observation is over just as it is
            // after a selection.
            EXPECT_EQ(refusal([&] { (void)poll(token); }), NOT_SINGLE);
            EXPECT_EQ(location(), "");
        } else {
            EXPECT_EQ(poll(token).at("selected"), true);
            EXPECT_NE(location().find(c.selected), std::string::npos);
        }
        EXPECT_FALSE(activity_->offered());
    }
}

TEST_F(Activity, AReopenedGameAnOldOfferOrAnotherTokenEndTheObservation) {
    start_game();
    std::string token = begin();
    // The same copy still running is only waited for; a new copy fails the observation.
    EXPECT_EQ(poll(token).at("message"), WAITING_CLOSE);
    sim_->remove_process(GAME_PID);
    // No poll falls between the end of the first copy and this start. The activity therefore never
    // sees the game absent and has to tell the copies apart by what differs: the pid and the
    // creation time.
    start_game(GAME_PID + 5, OWN_ACCOUNT, 133700000000000099);
    EXPECT_EQ(refusal([&] { (void)poll(token); }), REOPENED);
    EXPECT_FALSE(activity_->offered());
    // The failure used up the token, so polling again gives the general answer and not REOPENED a
    // second time.
    EXPECT_EQ(refusal([&] { (void)poll(token); }), EXPIRED);

    // The second copy is still listed, which is what lets a new observation begin.
    token = begin();
    // A wrong token, a wrong game and a token that is not text all get the same sentence, so the
    // caller has one case to handle.
    EXPECT_EQ(refusal([&] { (void)poll("another"); }), EXPIRED);
    EXPECT_EQ(refusal([&] { (void)activity_->finish("fortnite", *adapter_, token); }), EXPIRED);
    EXPECT_EQ(refusal([&] { (void)activity_->finish("valorant", *adapter_, Json(7)); }), EXPIRED);
    // Past its life even the right token for the right game is refused.
    sim_->advance_clock(OFFER_SECONDS + 0.5);
    EXPECT_EQ(refusal([&] { (void)poll(token); }), EXPIRED);
}

TEST_F(Activity, AStartDropsTheLocatorsChoiceList) {
    const Json offer = locator_->find("valorant", *adapter_);
    // Two valid files are present, so the locator offers a list instead of selecting. Without a
    // pending list the last check would prove nothing.
    ASSERT_EQ(offer.at("selected"), false) << offer.dump();
    start_game();
    (void)begin();
    // Beginning an observation withdraws the list, so the two ways of picking a file are not open
    // side by side.
    EXPECT_FALSE(locator_->offered());
}

TEST(GameProcessNames, LeaveTheLaunchersOut) {
    // Names are given in lower case, whatever the case of the executable on disk.
    EXPECT_EQ(game_process_names("valorant"), (std::vector<std::string_view>{"valorant.exe", "valorant-win64-shipping.exe"}));
    for (const auto& game : {"gta", "lol", "rainbow6", "sims4", "cs2"}) {
        for (const auto name : game_process_names(game)) {
            EXPECT_EQ(std::find(LAUNCHERS.begin(), LAUNCHERS.end(), name), LAUNCHERS.end()) << game << " " << name;
        }
        // An empty list would pass the loop above without a single comparison.
        EXPECT_FALSE(game_process_names(game).empty()) << game;
    }
}

}  // namespace
}  // namespace velqora::services::game_config_activity
