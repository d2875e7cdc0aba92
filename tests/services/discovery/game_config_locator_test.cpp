// The settings-file locator on the simulated gaming desktop: the roots it takes (system folders,
// never the elevated program's environment, except the OneDrive folders), the one file selected
// at once, the choice list and its refusals, and the bounds that fail a search whole.
#include "velqora/services/discovery/game_config_locator.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_config_locator {
namespace {

namespace fsys = std::filesystem;
using game_ini_options::GameIniOptions;
using settings_files::refusal;

constexpr const char* DATA = "C:\\ProgramData\\Velqora";
// The root under which each account has a folder of its own. It is also the folder that the bounds
// test empties and fills again.
constexpr const char* VALORANT_CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config";
// The image's own VALORANT account.
constexpr const char* IMAGE_ACCOUNT = "6c1f4e2a-na";
const std::string VALORANT_INI =
    "[/Script/ShooterGame.ShooterGameUserSettings]\r\nbUseVSync=False\r\nFrameRateLimit=144.000000\r\n"
    "[ScalabilityGroups]\r\nsg.ShadowQuality=2\r\n";

std::string account_file(const std::string& account) {
    return std::string(VALORANT_CONFIG) + "\\" + account + "\\Windows\\GameUserSettings.ini";
}

// Each test builds its own locator, while the machine, the adapters and the file helpers come from
// here. What a search selected is read from the location file on disk, not only from the answer.
class Locator : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // The life of an offer is measured on this clock, so waiting it out takes no real time.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
    }
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // An empty folder is enough to count as an entry in a listing without adding a settings file.
    void folder(const std::string& path) { fsys::create_directories(sim_->host_path(path)); }
    // The modification time of a file, `seconds` after a fixed moment.
    void touch(const std::string& path, int seconds) {
        // Given in Unix seconds and converted, because the epoch of the file clock depends on the
        // library. A touch of 20 is the 1700000020 that the offer reports as modified_at.
        fsys::last_write_time(sim_->host_path(path), std::chrono::file_clock::from_sys(std::chrono::sys_seconds(
                                                         std::chrono::seconds(1700000000 + seconds))));
    }
    // The adapters are held by pointer, so a returned reference stays valid when a later call
    // makes the vector grow. One test keeps the adapters of two games at once and relies on this.
    GameIniOptions& adapter(const std::string& game) {
        game_ini_options::AdapterOptions o;
        o.game = game;
        // The journal carries the game's name, so each game has its own location file and one
        // selection cannot be read as another's.
        o.journal = std::string(DATA) + "\\" + game + "_options.json";
        o.running = [] { return false; };
        adapters_.push_back(std::make_unique<GameIniOptions>(*sim_, o));
        return *adapters_.back();
    }
    // An empty text stands for a missing file, which here means no selection has been made.
    std::string location(const std::string& game) {
        std::ifstream in(sim_->host_path(std::string(DATA) + "\\" + game + "_options.location.json"), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // A second account beside the image's, written later so it is the newest.
    void two_accounts() {
        // Writing gives the file the present time, so both files are touched afterwards. Their
        // order then depends on 10 and 20 and not on how fast the test ran.
        put(account_file("9a0b7c3d-eu"), VALORANT_INI);
        touch(account_file(IMAGE_ACCOUNT), 10);
        touch(account_file("9a0b7c3d-eu"), 20);
    }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::vector<std::unique_ptr<GameIniOptions>> adapters_;
};

TEST_F(Locator, OneValidFileIsSelectedAtOnceWithTheLocatorsMessage) {
    GameConfigLocator locator(*sim_);
    auto& valorant = adapter("valorant");
    // The simulated desktop has one VALORANT account, so no choice has to be offered.
    const Json result = locator.find("valorant", valorant);
    EXPECT_EQ(result.at("selected"), true);
    EXPECT_EQ(result.at("file"), "GameUserSettings.ini");
    EXPECT_EQ(result.at("message"), FOUND);
    EXPECT_NE(location("valorant").find(IMAGE_ACCOUNT), std::string::npos);
    // A file selected at once leaves no pending list behind.
    EXPECT_FALSE(locator.offered());
    // The collect-only mode answers the same file and selects nothing more.
    EXPECT_EQ(locator.find("valorant", valorant, std::nullopt, true),
              (Json{{"files", Json::array({account_file(IMAGE_ACCOUNT)})}}));
}

TEST_F(Locator, SeveralFilesAreOfferedNewestFirstAndOneIsChosen) {
    two_accounts();
    GameConfigLocator locator(*sim_);
    auto& valorant = adapter("valorant");
    const Json offer = locator.find("valorant", valorant);
    ASSERT_EQ(offer.at("selected"), false) << offer.dump();
    EXPECT_EQ(offer.at("message"), CHOOSE);
    const Json& choices = offer.at("choices");
    ASSERT_EQ(choices.size(), 2u);
    // The label starts at the Config folder, which tells the accounts apart without showing the
    // user's own path. Only the first and newest carries the prefix.
    EXPECT_EQ(choices[0].at("label"), "Mais recente · Config/9a0b7c3d-eu/Windows/GameUserSettings.ini");
    EXPECT_EQ(choices[1].at("label"), "Config/6c1f4e2a-na/Windows/GameUserSettings.ini");
    EXPECT_DOUBLE_EQ(choices[0].at("modified_at").get<double>(), 1700000020.0);
    EXPECT_NE(choices[0].at("id"), choices[1].at("id"));
    EXPECT_EQ(location("valorant"), "");  // nothing selected yet

    // The second and older file is taken on purpose: a locator that ignored the choice and took
    // the newest would select the other account and fail the check on the location.
    const Json chosen = locator.choose("valorant", valorant, offer.at("id"), choices[1].at("id"));
    EXPECT_EQ(chosen.at("selected"), true);
    EXPECT_EQ(chosen.at("message"), CHOSEN);
    EXPECT_NE(location("valorant").find(IMAGE_ACCOUNT), std::string::npos);
    EXPECT_FALSE(locator.offered());
    // Used once.
    EXPECT_EQ(refusal([&] { (void)locator.choose("valorant", valorant, offer.at("id"), choices[0].at("id")); }), EXPIRED);
}

TEST_F(Locator, AChoiceIsRefusedAndTheOfferStays) {
    two_accounts();
    GameConfigLocator locator(*sim_);
    auto& valorant = adapter("valorant");
    auto& fortnite = adapter("fortnite");
    const Json offer = locator.find("valorant", valorant);
    const Json newest = offer.at("choices")[0].at("id");
    // Each call returns the sentence it was refused with, so a row can also prepare the files or
    // the clock and put them back.
    struct Case {
        const char* what;
        std::function<std::string()> call;
        std::string_view refusal;
    };
    const std::vector<Case> cases = {
        {"another game's id", [&] { return refusal([&] { (void)locator.choose("fortnite", fortnite, offer.at("id"), newest); }); }, EXPIRED},
        {"another token", [&] { return refusal([&] { (void)locator.choose("valorant", valorant, "x", newest); }); }, EXPIRED},
        {"a choice that is not a text", [&] { return refusal([&] { (void)locator.choose("valorant", valorant, offer.at("id"), 1); }); }, EXPIRED},
        {"a rewritten file",
         [&] {
             // Only the modification time changes, from 20 to 30, with the content as it was. That
             // is enough to refuse the choice. It is set back to 20 so that the next row is
             // refused for its own reason.
             touch(account_file("9a0b7c3d-eu"), 30);
             const std::string r = refusal([&] { (void)locator.choose("valorant", valorant, offer.at("id"), newest); });
             touch(account_file("9a0b7c3d-eu"), 20);
             return r;
         },
         CHANGED},
        // Last: the clock does not go back.
        {"after 180 s",
         [&] {
             // One second past the offer's life. The test below stops exactly at the limit and is
             // accepted.
             sim_->advance_clock(OFFER_SECONDS + 1);
             return refusal([&] { (void)locator.choose("valorant", valorant, offer.at("id"), newest); });
         },
         EXPIRED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.call(), c.refusal) << c.what;
        // The offer stays pending after every one of these refusals, even the late one, and
        // nothing has been selected. A mistaken call does not cost the user the list while it is
        // still in time.
        EXPECT_TRUE(locator.offered()) << c.what;
        EXPECT_EQ(location("valorant"), "") << c.what;
    }
}

TEST_F(Locator, AChoiceWithinItsTimeIsTaken) {
    two_accounts();
    GameConfigLocator locator(*sim_);
    auto& valorant = adapter("valorant");
    const Json offer = locator.find("valorant", valorant);
    // The limit itself still counts as in time, so the comparison has to be strict on the far
    // side.
    sim_->advance_clock(OFFER_SECONDS);
    EXPECT_EQ(locator.choose("valorant", valorant, offer.at("id"), offer.at("choices")[0].at("id")).at("selected"), true);
}

// A search that meets a bound gives no partial result: there is no offer, no selection and no list
// of files, only the refusal.
TEST_F(Locator, BoundsFailTheWholeSearchInBothModes) {
    struct Case {
        const char* what;
        std::function<void()> lay_out;
        std::string_view normal;
        std::string_view collect;
    };
    const std::vector<Case> cases = {
        {"a config folder of 81 entries",
         [&] {
             // The loop adds 80 folders, and the image's account is the 81st entry.
             for (int i = 1; i < 81; ++i) folder(std::string(VALORANT_CONFIG) + "\\extra-" + std::to_string(i));
         },
         INCOMPLETE, INCOMPLETE},
        {"160 entries listed in all",
         [&] {
             // Nine accounts with 18 folders each are 162 entries before the Config folder itself
             // is counted. No single listing has more than 18, so only the total over the whole
             // search can be the reason.
             for (int i = 0; i < 9; ++i) {
                 const std::string account = std::string(VALORANT_CONFIG) + "\\acct-" + std::to_string(i);
                 for (int j = 0; j < 18; ++j) folder(account + "\\sub-" + std::to_string(j));
             }
         },
         INCOMPLETE, INCOMPLETE},
        {"17 valid files",
         [&] {
             // Sixteen accounts and the image's make 17 valid files. Their folders stay far below
             // both listing bounds. This is the one bound whose sentence differs between the two
             // modes.
             for (int i = 0; i < 16; ++i) put(account_file("acct-" + std::to_string(i)), VALORANT_INI);
         },
         TOO_MANY, TOO_MANY_PROFILES},
    };
    const std::string image_file = account_file(IMAGE_ACCOUNT);
    for (const auto& c : cases) {
        // Removes the folders of the previous row, which would otherwise add up and could trip
        // another bound first.
        fsys::remove_all(sim_->host_path(VALORANT_CONFIG));
        put(image_file, VALORANT_INI);
        c.lay_out();
        // A new locator for each row keeps an offer or a failure of one row out of the next.
        GameConfigLocator locator(*sim_);
        auto& valorant = adapter("valorant");
        EXPECT_EQ(refusal([&] { (void)locator.find("valorant", valorant); }), c.normal) << c.what;
        EXPECT_FALSE(locator.offered()) << c.what;
        EXPECT_EQ(refusal([&] { (void)locator.find("valorant", valorant, std::nullopt, true); }), c.collect) << c.what;
        // Read after both searches, so it covers the two modes together.
        EXPECT_EQ(location("valorant"), "") << c.what;
    }
}

TEST_F(Locator, WhatIsFoundButRefusedOrNothingFoundFailsInTheUsersWords) {
    GameConfigLocator locator(*sim_);
    // A VALORANT file the adapter refuses, and no other.
    put(account_file(IMAGE_ACCOUNT), "not an ini file\r\n");
    auto& valorant = adapter("valorant");
    const std::string refused = refusal([&] { (void)locator.find("valorant", valorant); });
    EXPECT_TRUE(refused.starts_with(NOT_RECOGNISED)) << refused;
    EXPECT_TRUE(refused.ends_with(NOTHING_CHANGED)) << refused;
    // The text is longer than its fixed beginning and end together, so something stands between
    // them. This holds without tying the test to the adapter's wording.
    EXPECT_GT(refused.size(), NOT_RECOGNISED.size() + NOTHING_CHANGED.size()) << "the adapter's sentence is carried";
    // The collect-only mode answers an empty list instead.
    EXPECT_EQ(locator.find("valorant", valorant, std::nullopt, true), (Json{{"files", Json::array()}}));
    // Nothing at all: the sentence of the game.
    EXPECT_EQ(refusal([&] { (void)locator.find("sims4", adapter("sims4")); }), SIMS4_NOT_FOUND);
    // This game has no sentence of its own and gets the general one.
    EXPECT_EQ(refusal([&] { (void)locator.find("overwatch", adapter("overwatch")); }), NOT_FOUND);
}

TEST_F(Locator, ACollectOnlySearchDropsAPendingChoiceList) {
    two_accounts();
    GameConfigLocator locator(*sim_);
    auto& valorant = adapter("valorant");
    const Json offer = locator.find("valorant", valorant);
    ASSERT_TRUE(locator.offered());
    // The collecting search still finds both files. It is the earlier offer that goes, although
    // this mode puts no new one in its place.
    EXPECT_EQ(locator.find("valorant", valorant, std::nullopt, true).at("files").size(), 2u);
    EXPECT_FALSE(locator.offered());
    // Both ids come from the real offer and no time has passed, so the refusal rests on the
    // dropped list alone.
    EXPECT_EQ(refusal([&] { (void)locator.choose("valorant", valorant, offer.at("id"), offer.at("choices")[0].at("id")); }),
              EXPIRED);
}

TEST_F(Locator, RootsComeFromTheSystemsFoldersAndTheSelectedFolderFirst) {
    // The environment of an elevated program may name anything: only OneDrive is taken from it.
    Options options;
    // Three variables point to drive D: and must leave no trace in the roots. The OneDrive folder
    // is taken because it is a full path; the commercial one is relative and is left out.
    options.environment = std::map<std::string, std::string>{
        {"LOCALAPPDATA", "D:\\Elsewhere"}, {"USERPROFILE", "D:\\Elsewhere"}, {"SystemDrive", "D:"},
        {"OneDrive", "C:\\Users\\Lucas\\OneDrive"}, {"OneDriveCommercial", "relative\\folder"}};
    GameConfigLocator locator(*sim_, options);
    struct Case {
        const char* game;
        std::optional<std::string> selected;
        std::vector<std::string> roots;
    };
    // A selected folder comes first if it is a full path, and "relative" is ignored. For ark and
    // warzone it also brings subfolders, which differ between the two games, while rocket takes
    // the folder alone. In the warzone row the selected folder is also the usual one in Documents
    // and is listed once, in first place.
    const std::vector<Case> cases = {
        {"valorant", std::nullopt, {VALORANT_CONFIG}},
        {"dbd", std::nullopt, {"C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config"}},
        {"lol", std::nullopt, {"C:\\Riot Games\\League of Legends\\Config"}},
        {"apex", std::nullopt, {"C:\\Users\\Lucas\\Saved Games\\Respawn\\Apex\\local"}},
        {"gta", std::nullopt,
         {"C:\\Users\\Lucas\\Documents\\Rockstar Games\\GTA V", "C:\\Users\\Lucas\\OneDrive\\Documents\\Rockstar Games\\GTA V"}},
        {"rocket", "D:\\Games\\Rocket",
         {"D:\\Games\\Rocket", "C:\\Users\\Lucas\\Documents\\My Games\\Rocket League\\TAGame\\Config",
          "C:\\Users\\Lucas\\OneDrive\\Documents\\My Games\\Rocket League\\TAGame\\Config"}},
        {"ark", "D:\\ARK",
         {"D:\\ARK", "D:\\ARK\\ShooterGame\\Saved\\Config", "D:\\ARK\\Saved\\Config"}},
        {"overwatch", "relative",
         {"C:\\Users\\Lucas\\Documents\\Overwatch\\Settings", "C:\\Users\\Lucas\\OneDrive\\Documents\\Overwatch\\Settings"}},
        {"warzone", "C:\\Users\\Lucas\\Documents\\Call of Duty\\players",
         {"C:\\Users\\Lucas\\Documents\\Call of Duty\\players", "C:\\Users\\Lucas\\Documents\\Call of Duty\\players\\Saved\\Config",
          "C:\\Users\\Lucas\\Documents\\Call of Duty\\players\\Config", "C:\\Users\\Lucas\\OneDrive\\Documents\\Call of Duty\\players"}},
    };
    // Whole lists are compared, so the order is part of the rule and an extra root fails as well.
    for (const auto& c : cases) EXPECT_EQ(locator.roots(c.game, c.selected), c.roots) << c.game;

    const auto sims = locator.roots("sims4");
    // Stops here because front() is undefined on an empty list.
    ASSERT_FALSE(sims.empty());
    EXPECT_EQ(sims.front(), "C:\\Users\\Lucas\\Documents\\Electronic Arts\\The Sims 4");
    // The folder in OneDrive is also looked for under its Portuguese name, and it must not be
    // listed twice.
    EXPECT_EQ(std::count(sims.begin(), sims.end(), "C:\\Users\\Lucas\\OneDrive\\Documentos\\Electronic Arts\\The Sims 4"), 1);
    for (const auto& root : sims) EXPECT_EQ(root.find("Elsewhere"), std::string::npos) << root;
}

TEST_F(Locator, SteamAccountsGiveCs2RootsWithinTheirBounds) {
    const std::string userdata = "C:\\Program Files (x86)\\Steam\\userdata";
    // A folder made of digits is taken as an account; the one with a text for a name must give no
    // root.
    folder(userdata + "\\123456");
    folder(userdata + "\\not-an-account");
    GameConfigLocator locator(*sim_);
    // The registered SteamPath is written as Steam writes it: lower case, with forward slashes.
    const auto roots = locator.roots("cs2");
    // Both sides go through normal_path, since the root built from the registered path differs in
    // letter case and slashes from the one written here. Counting exactly one also shows that the
    // two spellings do not yield the account twice.
    const std::string account = storage::normal_path(userdata + "\\123456\\730\\local\\cfg");
    EXPECT_EQ(std::count_if(roots.begin(), roots.end(), [&](const std::string& r) { return storage::normal_path(r) == account; }), 1);
    for (const auto& root : roots) EXPECT_EQ(root.find("not-an-account"), std::string::npos) << root;

    // With 123456 there are now at least 17 account folders, which is over the bound. The search
    // is refused instead of taking the first few.
    for (int i = 0; i < 16; ++i) folder(userdata + "\\" + std::to_string(1000 + i));
    EXPECT_EQ(refusal([&] { (void)locator.roots("cs2"); }), TOO_MANY_STEAM);

    // A userdata folder that leads elsewhere fails the search with the guard's sentence.
    fsys::remove_all(sim_->host_path(userdata));
    // The folder is made again without accounts, so the refusal below cannot come from their
    // number.
    folder(userdata);
    sim_->set_reparse_point(userdata, "junction");
    const std::string guarded = refusal([&] { (void)locator.roots("cs2"); });
    // Makes sure there is a sentence at all, since the next check would also hold for two empty
    // texts.
    EXPECT_NE(guarded, "");
    // A search passes on the failure met while collecting the roots word for word, and does not
    // turn it into a sentence about nothing being found.
    EXPECT_EQ(refusal([&] { (void)locator.find("cs2", adapter("cs2")); }), guarded);
}

}  // namespace
}  // namespace velqora::services::game_config_locator
