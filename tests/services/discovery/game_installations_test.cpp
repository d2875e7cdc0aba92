// Installed-game detection on the simulated gaming desktop: what each source confirms and what it
// must not, the Fortnite folder correction, the bounds that turn absence into "unknown", the
// cache, the two refusals of a confirmation, and the record of registered folders.
#include "velqora/services/discovery/game_installations.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "python_oracle.hpp"
#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/platform/registry.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/reg_tree.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/discovery/game_version.hpp"

namespace velqora::services::game_installations {
namespace {

namespace fsys = std::filesystem;
using settings_files::refusal;

// SetUp creates this folder, so RECORD, which sits directly inside it, has a parent folder before
// a test registers anything.
constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* RECORD = "C:\\ProgramData\\Velqora\\game_installation_locations.json";
constexpr const char* STEAM_ROOT = "C:\\Program Files (x86)\\Steam";
constexpr const char* ROAMING = "C:\\Users\\Lucas\\AppData\\Roaming";
constexpr const char* EPIC = "C:\\Program Files\\Epic Games\\Fortnite";
// Path relative to a Fortnite root, joined to it with one backslash. Its three folders,
// FortniteGame\Binaries\Win64, are the ones the folder correction has to strip off again.
constexpr const char* FORTNITE_EXE = "FortniteGame\\Binaries\\Win64\\FortniteClient-Win64-Shipping.exe";
// Options that count as evidence of Minecraft. The version line matters: MinecraftRoots has a case
// with renderDistance alone, and that file is refused even beside a saves folder.
constexpr const char* MINECRAFT_OPTIONS = "version:3953\nrenderDistance:12\n";

// Fixture that gives each test a simulated machine plus a clock the test moves by hand. Tests
// build a GameInstallations from options(), put files on the machine through host paths, then
// compare the states, locations and record that come back.
class Games : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // This is the machine's own clock. The service reads clock_ through options() instead, so
        // a test that moves clock_ leaves this one where it is.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
    }
    // Creates missing parent folders and replaces a file already there, which lets a loop rewrite
    // the same manifest or record for each case. Binary mode keeps line ends exactly as given. The
    // default content is the two letters a Windows executable starts with.
    void put(const std::string& path, const std::string& bytes = "MZ") {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, so a missing file and an empty one
    // look alike to the caller.
    std::string read(const std::string& path) {
        std::ifstream in(sim_->host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void folder(const std::string& path) { fsys::create_directories(sim_->host_path(path)); }
    // The clock function captures this fixture, so a GameInstallations built from these options
    // must not outlive the test that made it.
    Options options(bool record = true) {
        Options o;
        if (record) o.record = RECORD;
        // Moves the clock first and then returns it. With step_ at 0 time stands still between
        // readings, so no time budget runs down and cache age changes just when a test adds to
        // clock_. With step_ at 1 the readings are 101, 102, 103 and so on.
        o.monotonic = [this] { return clock_ += step_; };
        return o;
    }
    // Both lookups throw on a missing key, so a game id left out of the result fails the test
    // instead of passing as some other state.
    static std::string state(const Json& result, const char* id) { return result.at("games").at(id).get<std::string>(); }
    // Writes a Steam app manifest into a library; the app number goes into both the file name and
    // the body. Flags and installdir are written as given, with no escaping or checking, so a test
    // can supply malformed ones. For app 252950 in D:\SteamLibrary the file is
    // D:\SteamLibrary\steamapps\appmanifest_252950.acf.
    void acf(const std::string& library, const std::string& app, const std::string& installdir, const std::string& flags) {
        put(library + "\\steamapps\\appmanifest_" + app + ".acf",
            "\"AppState\"\n{\n\t\"appid\"\t\t\"" + app + "\"\n\t\"StateFlags\"\t\t\"" + flags + "\"\n\t\"installdir\"\t\t\"" +
                installdir + "\"\n}\n");
    }

    // `count` subkeys of the user's uninstall key, copied in one change of the machine.
    void uninstall_keys(int count) {
        const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
        // App0 goes through the registry interface, which gives it the form the simulator stores.
        // The other keys are then cloned from it, so just one of them pays for a separate registry
        // call.
        ASSERT_EQ(sim_->registry().set(platform::Hive::hkcu, platform::RegView::key64, key + "\\App0", "DisplayName",
                                       platform::RegValue::sz("App")),
                  platform::RegStatus::ok);
        sim_->update_state([&](Json& machine) {
            // The current user's hive is stored under that user's SID, so locate needs it to find
            // the same key the registry call above wrote to.
            const std::string sid = machine["user"]["sid"];
            Json& keys = platform::sim::make_key(machine, *platform::sim::locate(platform::Hive::hkcu, platform::RegView::key64, key, sid))["keys"];
            // Starts at 1 because App0 already exists: a count of 600 ends with App0 to App599.
            for (int i = 1; i < count; ++i) keys["App" + std::to_string(i)] = keys["App0"];
            return true;
        });
    }

    // Takes the image's own Fortnite and VALORANT executables away.
    void remove_image_games() {
        // Deletes the executables and leaves their folders. Tests that call this can then credit a
        // Fortnite or VALORANT result to the copy they placed themselves.
        fsys::remove(sim_->host_path(std::string(EPIC) + "\\" + FORTNITE_EXE));
        fsys::remove(sim_->host_path("C:\\Riot Games\\VALORANT\\live\\VALORANT.exe"));
    }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
    // Seconds as the service sees them. Tests add to it directly to age the scan cache.
    double clock_ = 100.0;
    double step_ = 0.0;  // seconds each reading of the clock moves it
};

TEST_F(Games, ImageSteamLibrariesConfirmTheirGames) {
    GameInstallations games(*sim_, options());
    const Json result = games.scan();
    EXPECT_EQ(result.at("message"), "Instalações locais conferidas.");
    EXPECT_EQ(result.at("limited"), false);
    ASSERT_EQ(result.at("games").size(), 21u);
    // In alphabetical order apex would come before minecraft, so this also pins that the games
    // keep the service's own order. The installed lists in the next test depend on that order.
    EXPECT_EQ(result.at("games").begin().key(), "minecraft");
    EXPECT_EQ(state(result, "cs2"), "installed");   // the root's own library
    EXPECT_EQ(state(result, "apex"), "installed");  // the second library, D:
    const auto where = games.locations();
    EXPECT_EQ(where.at("cs2"), std::string(STEAM_ROOT) + "\\steamapps\\common\\Counter-Strike Global Offensive");
    EXPECT_EQ(where.at("apex"), "D:\\SteamLibrary\\steamapps\\common\\Apex Legends");
}

TEST_F(Games, EachImageItsOwnInstalledGames) {
    // The workstation's 540 packages in the 32-bit uninstall view pass the listing bound: no game
    // it does not confirm elsewhere can be called absent there.
    struct Case {
        const char* image;
        std::vector<std::string> installed;
        bool limited;
    };
    for (const Case& c : std::vector<Case>{{"gaming-desktop", {"fortnite", "valorant", "cs2", "apex", "gta"}, false},
                                           {"home-notebook", {"minecraft", "roblox"}, false},
                                           {"enterprise-workstation", {}, true}}) {
        SCOPED_TRACE(c.image);
        // A separate folder per image keeps one machine's files from showing up on the next. It is
        // declared before the simulator and so destroyed after it.
        const platform::sim::testing::TempDir dir;
        auto sim = platform::sim::SimPlatform::open(dir.path() + "/machine", c.image);
        sim->set_manual_clock(100.0, std::chrono::system_clock::now());
        GameInstallations games(*sim);
        const Json result = games.scan();
        EXPECT_EQ(result.at("limited"), c.limited);
        std::vector<std::string> found;
        for (const auto& [id, value] : result.at("games").items()) {
            if (value == "installed") found.push_back(id);
            if (c.limited) {
                EXPECT_NE(value, "not_detected") << id;
            }
        }
        // Compares the whole list, so an extra game fails as surely as a missing one, and so does
        // a change of order.
        EXPECT_EQ(found, c.installed);
        if (c.limited) {
            // After a limited scan the refusal says the installation could not be confirmed. The
            // wording that the game was not found is kept for a complete scan, as
            // RequireAndRegisterRefusals checks.
            EXPECT_EQ(refusal([&] { games.require("rocket"); }),
                      "Não foi possível confirmar a instalação de Rocket League. Nenhum ajuste do jogo foi aplicado.");
        }
    }
}

TEST_F(Games, SteamManifestRules) {
    const std::string library = "D:\\SteamLibrary";
    put(library + "\\steamapps\\common\\Rocket League\\Binaries\\Win64\\RocketLeague.exe");
    // This path resolves to common\x, so the folder that the installdir "Rocket League\..\x" leads
    // to does hold the executable. The refusal of that case then comes from the name itself and
    // not from a missing file.
    put(library + "\\steamapps\\common\\Rocket League\\..\\x\\Binaries\\Win64\\RocketLeague.exe");
    struct Case {
        const char* flags;
        const char* installdir;
        const char* expected;
    };
    // The flags are a number in which the bit worth 4 must be set: 4 and 6 (4+2) pass, while 2 and
    // 1026 (1024+2) lack it. Empty text and "4x" are not whole numbers and confirm nothing. An
    // installdir must be one plain folder name, so "..", a path with separators and an empty name
    // are refused.
    for (const Case& c : std::vector<Case>{{"4", "Rocket League", "installed"},
                                           {"6", "Rocket League", "installed"},
                                           {"2", "Rocket League", "not_detected"},
                                           {"1026", "Rocket League", "not_detected"},
                                           {"", "Rocket League", "not_detected"},
                                           {"4x", "Rocket League", "not_detected"},
                                           {"4", "..", "not_detected"},
                                           {"4", "Rocket League\\..\\x", "not_detected"},
                                           {"4", "", "not_detected"}}) {
        SCOPED_TRACE(std::string(c.flags) + " / " + c.installdir);
        acf(library, "252950", c.installdir, c.flags);
        // Each case overwrites the same manifest and builds a new service, so no cached answer
        // carries over from the case before.
        EXPECT_EQ(state(GameInstallations(*sim_, options()).scan(), "rocket"), c.expected);
    }
}

// A user may point at the root or at a folder inside it; each accepted spelling must end up as the
// same root in the registration, the location and the record file.
TEST_F(Games, FortniteFolderCorrection) {
    remove_image_games();
    const std::string root = "D:\\Jogos\\Fortnite";
    put(root + "\\" + FORTNITE_EXE);
    for (const std::string& given : {root, root + "\\FortniteGame", root + "\\fortnitegame\\BINARIES\\win64\\",
                                     root + "\\FortniteGame\\Binaries\\Win64"}) {
        SCOPED_TRACE(given);
        GameInstallations games(*sim_, options());
        ASSERT_TRUE(games.register_folder("fortnite", given));
        EXPECT_EQ(games.registered().at("fortnite"), root);
        // Checked before the scan on purpose: registering a folder makes it the game's location at
        // once.
        EXPECT_EQ(games.locations().at("fortnite"), root);
        EXPECT_EQ(state(games.scan(), "fortnite"), "installed");
        EXPECT_EQ(Json::parse(read(RECORD)), (Json{{"fortnite", root}}));
    }
    GameInstallations games(*sim_, options());
    // A Binaries\Win64 folder outside FortniteGame is no Fortnite folder; a relative one is none.
    EXPECT_FALSE(games.register_folder("fortnite", root + "\\Other\\Binaries\\Win64"));
    EXPECT_FALSE(games.installed("fortnite", "Jogos\\Fortnite"));
    EXPECT_FALSE(games.installed("fortnite", ""));
}

TEST_F(Games, LinksOnTheWayAreNeverInstallations) {
    const std::string root = "D:\\Jogos\\Fortnite";
    put(root + "\\" + FORTNITE_EXE);
    GameInstallations games(*sim_, options());
    // Establishes that the plain folder is accepted, so the refusals below can only come from the
    // links.
    ASSERT_TRUE(games.installed("fortnite", root));
    // The mark sits on a parent folder, two levels above anything the executable check names,
    // which shows that the whole way down is examined and not just the last part.
    sim_->set_reparse_point("D:\\Jogos", "junction");
    EXPECT_FALSE(games.installed("fortnite", root));
    EXPECT_FALSE(games.register_folder("fortnite", root));
    sim_->set_reparse_point("D:\\Jogos", "");
    // The executable itself a link to a real one.
    put("D:\\Outro.exe");
    const fsys::path exe = sim_->host_path(root + "\\" + FORTNITE_EXE);
    fsys::remove(exe);
    // The link has the expected name and place and its target exists, so a check that merely
    // followed it would accept the folder.
    fsys::create_symlink(sim_->host_path("D:\\Outro.exe"), exe);
    EXPECT_FALSE(games.installed("fortnite", root));
}

TEST_F(Games, MinecraftRoots) {
    const std::string root = std::string(ROAMING) + "\\.minecraft";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // relative path → content
        std::vector<std::string> folders;
        bool installed;
    };
    // Two kinds of evidence make a folder a Minecraft root. One is a parsed options.txt together
    // with a content folder such as saves or mods. The other is a version whose json and jar both
    // exist under its own name, or whose inheritsFrom leads to such a version. The case that
    // inherits itself also shows that following parents comes to an end.
    const std::vector<Case> cases = {
        {"options alone", {{"options.txt", MINECRAFT_OPTIONS}}, {}, false},
        {"options and saves", {{"options.txt", MINECRAFT_OPTIONS}}, {"saves"}, true},
        {"options and mods", {{"options.txt", MINECRAFT_OPTIONS}}, {"mods"}, true},
        {"options not parsed", {{"options.txt", "renderDistance:12\n"}}, {"saves"}, false},
        {"launcher executable", {{"MinecraftLauncher.exe", "MZ"}}, {"saves"}, false},
        {"client with its jar", {{"versions\\1.20.1\\1.20.1.json", "{}"}, {"versions\\1.20.1\\1.20.1.jar", "PK"}}, {}, true},
        {"json alone", {{"versions\\1.20.1\\1.20.1.json", "{}"}}, {}, false},
        {"inherits a complete parent",
         {{"versions\\1.20.1-fabric\\1.20.1-fabric.json", R"({"inheritsFrom":"1.20.1"})"},
          {"versions\\1.20.1\\1.20.1.json", "{}"}, {"versions\\1.20.1\\1.20.1.jar", "PK"}},
         {},
         true},
        {"inherits a parent without its jar",
         {{"versions\\1.20.1-fabric\\1.20.1-fabric.json", R"({"inheritsFrom":"1.20.1"})"},
          {"versions\\1.20.1\\1.20.1.json", "{}"}},
         {},
         false},
        {"inherits itself", {{"versions\\a\\a.json", R"({"inheritsFrom":"a"})"}}, {}, false},
        {"inherits an unsafe id", {{"versions\\a\\a.json", R"({"inheritsFrom":"../b"})"}, {"b\\b.json", "{}"}, {"b\\b.jar", "PK"}}, {}, false},
        {"a name with a space", {{"versions\\1 20\\1 20.json", "{}"}, {"versions\\1 20\\1 20.jar", "PK"}}, {}, false},
        {"a name with two dots", {{"versions\\1..20\\1..20.json", "{}"}, {"versions\\1..20\\1..20.jar", "PK"}}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the root first; otherwise a jar or saves folder left by an earlier case could
        // confirm a later one that should fail.
        fsys::remove_all(sim_->host_path(root));
        for (const auto& [relative, content] : c.files) put(root + "\\" + relative, content);
        for (const auto& name : c.folders) folder(root + "\\" + name);
        EXPECT_EQ(state(GameInstallations(*sim_, options()).scan({}, true), "minecraft"), c.installed ? "installed" : "not_detected");
    }
}

TEST_F(Games, MinecraftCandidateFoldersAreRootsToo) {
    // An SKlauncher instance, found among the Minecraft candidates, with its options and a world.
    const std::string instance = std::string(ROAMING) + "\\.sklauncher\\instances\\Fabric\\.minecraft";
    // Taken before any file is placed, this shows that the machine has no Minecraft of its own to
    // explain the later result.
    EXPECT_EQ(state(GameInstallations(*sim_, options()).scan({}, true), "minecraft"), "not_detected");
    put(instance + "\\options.txt", MINECRAFT_OPTIONS);
    folder(instance + "\\saves");
    GameInstallations games(*sim_, options());
    EXPECT_EQ(state(games.scan({}, true), "minecraft"), "installed");
    // The location is the instance's own .minecraft folder, not the usual one directly under
    // Roaming.
    EXPECT_EQ(games.locations().at("minecraft"), instance);
}

// Follows the cache through its three ways out: different known files, an age over 20 seconds, and
// force. The clock stands still except where the test adds to it, so each age below is exact.
TEST_F(Games, KnownFilesJoinTheCacheKey) {
    GameInstallations games(*sim_, options());
    EXPECT_EQ(state(games.scan(), "minecraft"), "not_detected");
    const std::string other = "D:\\MultiMC\\instances\\A\\.minecraft";
    put(other + "\\options.txt", MINECRAFT_OPTIONS);
    folder(other + "\\resourcepacks");
    put("C:\\Program Files\\Epic Games\\rocketleague\\Binaries\\Win64\\RocketLeague.exe");
    // Within 20 s the same known files answer the cache; a new known folder scans anew.
    clock_ += 5;
    // The clock reads 105 and the files already exist, yet the scan made at 100 still answers.
    EXPECT_EQ(state(games.scan(), "minecraft"), "not_detected");
    // A known entry may be a folder, as for minecraft, or the executable itself, as for rocket. In
    // the second case the location is the install root, with Binaries\Win64\RocketLeague.exe taken
    // off.
    const std::map<std::string, std::string> known = {
        {"minecraft", other}, {"rocket", "C:\\Program Files\\Epic Games\\rocketleague\\Binaries\\Win64\\RocketLeague.exe"}};
    const Json fresh = games.scan(known);
    EXPECT_EQ(state(fresh, "minecraft"), "installed");
    EXPECT_EQ(state(fresh, "rocket"), "installed");
    EXPECT_EQ(games.locations().at("rocket"), "C:\\Program Files\\Epic Games\\rocketleague");
    // A game that appears is seen once the cache is older than 20 s, or with force.
    put("C:\\Program Files\\Overwatch\\_retail_\\Overwatch.exe");
    // The clock is now 115, ten seconds after the scan with these known files, so the new
    // executable stays unseen until force is given.
    clock_ += 10;
    EXPECT_EQ(state(games.scan(known), "overwatch"), "not_detected");
    EXPECT_EQ(state(games.scan(known, true), "overwatch"), "installed");
    fsys::remove(sim_->host_path("C:\\Program Files\\Overwatch\\_retail_\\Overwatch.exe"));
    // Moves from 115 to 136. The forced scan renewed the cache at 115, so its answer is 21 seconds
    // old and the removal is noticed.
    clock_ += 21;
    EXPECT_EQ(state(games.scan(known), "overwatch"), "not_detected");
}

TEST_F(Games, UninstallNamesAndFixedRows) {
    put("D:\\EA\\The Sims 4\\Game\\Bin\\TS4_x64.exe");
    put("D:\\Activision\\Call of Duty\\_retail_\\cod.exe");
    put("D:\\Games\\Hogwarts\\Phoenix\\Binaries\\Win64\\HogwartsLegacy.exe");
    Options o = options();
    // This list takes the place of the machine's own uninstall entries: the image's GTA, confirmed
    // in EachImageItsOwnInstalledGames, is no longer found here. Trademark signs and endings such
    // as "Deluxe" do not stop a name from matching, but the folder must still hold that game's
    // executable.
    o.uninstall = std::vector<std::pair<std::string, std::string>>{
        {"The Sims™ 4", "D:\\EA\\The Sims 4\\"},
        {"Call of Duty® - Warzone", "D:\\Activision\\Call of Duty"},
        {"Hogwarts Legacy Deluxe", "D:\\Games\\Hogwarts"},
        {"Grand Theft Auto V", "D:\\EA\\The Sims 4"},  // the name's game is not in the folder
    };
    GameInstallations games(*sim_, o);
    const Json result = games.scan();
    for (const char* id : {"sims4", "warzone", "hogwarts"}) EXPECT_EQ(state(result, id), "installed") << id;
    EXPECT_EQ(state(result, "gta"), "not_detected");
    // The entry's trailing backslash is gone from the location.
    EXPECT_EQ(games.locations().at("sims4"), "D:\\EA\\The Sims 4");
}

TEST_F(Games, CutUninstallKeyLeavesEveryUnconfirmedGameUnknown) {
    uninstall_keys(600);
    GameInstallations games(*sim_, options());
    const Json result = games.scan();
    EXPECT_EQ(result.at("limited"), true);
    // Cutting the listing short weakens only absence. A game whose files were found stays
    // installed, and require below still accepts it.
    EXPECT_EQ(state(result, "cs2"), "installed");
    for (const auto& [id, value] : result.at("games").items()) EXPECT_NE(value, "not_detected") << id;
    EXPECT_EQ(refusal([&] { games.require("rocket"); }),
              "Não foi possível confirmar a instalação de Rocket League. Nenhum ajuste do jogo foi aplicado.");
    EXPECT_TRUE(games.require("cs2"));
}

TEST_F(Games, SpentStageBudgetIsNeverAbsence) {
    // Set before the service is built, so its first reading is 101 and every later one adds
    // another second.
    step_ = 1.0;  // every reading of the clock is a second later: each stage runs out quickly
    const Json result = GameInstallations(*sim_, options()).scan();
    EXPECT_EQ(result.at("limited"), true);
    for (const auto& [id, value] : result.at("games").items()) EXPECT_NE(value, "not_detected") << id;
}

TEST_F(Games, BoundHitWhileAnotherThreadRegistersStaysUnknown) {
    // 513 keys are already enough to pass the listing bound, so each of the scans below has to
    // report itself limited.
    uninstall_keys(513);
    const std::string root = "D:\\Jogos\\Fortnite";
    put(root + "\\" + FORTNITE_EXE);
    GameInstallations games(*sim_, options());
    // Sized before the threads start and not resized afterwards, so the element each thread writes
    // to stays where it is.
    std::vector<Json> results(3);
    // Nothing between here and the joins may leave the test early, as a failed ASSERT would:
    // destroying a thread that has not been joined ends the whole program.
    std::thread registering([&] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(games.register_folder("fortnite", root));
    });
    std::vector<std::thread> scanning;
    // Each lambda refers to its own element of results, so the scans share the service but not
    // their output. Force keeps them from simply answering out of the cache.
    for (auto& result : results) scanning.emplace_back([&] { result = games.scan({}, true); });
    registering.join();
    for (auto& t : scanning) t.join();
    for (const auto& result : results) {
        EXPECT_EQ(result.at("limited"), true);
        // Rocket League is on this machine nowhere, so it is the kind of game that would turn into
        // "not_detected" if one thread lost the mark that the listing was cut.
        EXPECT_EQ(state(result, "rocket"), "unknown");
    }
}

TEST_F(Games, RequireAndRegisterRefusals) {
    GameInstallations games(*sim_, options());
    EXPECT_TRUE(games.require("cs2"));
    // An unrecognised id is refused with its own message before any question of whether the game
    // is installed; the empty id is treated the same way.
    for (const char* id : {"bedrock", "robloxflags", ""}) EXPECT_EQ(refusal([&] { games.require(id); }), "Jogo não reconhecido.") << id;
    EXPECT_EQ(refusal([&] { games.require("rocket"); }),
              "Não encontramos Rocket League instalado neste computador. Instale o jogo e abra uma vez antes de otimizar.");
    // Minecraft is a game the scan reports, yet its folder cannot be registered by hand. It is
    // refused like an id that does not exist.
    for (const char* id : {"minecraft", "bedrock"})
        EXPECT_EQ(refusal([&] { games.register_folder(id, "D:\\x"); }), "Jogo não reconhecido.") << id;
    // A confirmed location that disappears is looked for again.
    fsys::remove(sim_->host_path(std::string(STEAM_ROOT) +
                                 "\\steamapps\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe"));
    // The clock has not moved since cs2 was confirmed, so a cached answer would still be fresh.
    // Require must therefore check the files again and not rely on the cache.
    EXPECT_EQ(refusal([&] { games.require("cs2"); }),
              "Não encontramos Counter-Strike 2 instalado neste computador. Instale o jogo e abra uma vez antes de otimizar.");
    // A folder without the game changes nothing.
    const std::string before = read(RECORD);  // the image's Fortnite, recorded by the scans
    // For a recognised game a wrong folder gives false, not an exception, and neither the
    // registrations nor the bytes of the record may change.
    EXPECT_FALSE(games.register_folder("gta", "D:\\Jogos\\GTA"));
    EXPECT_FALSE(games.registered().contains("gta"));
    EXPECT_EQ(read(RECORD), before);
}

TEST_F(Games, OffWindowsEveryGameIsUnknown) {
    Options o = options();
    o.windows = false;
    const Json result = GameInstallations(*sim_, o).scan();
    // Limited stays false although every state is "unknown": it tells that a search was cut short,
    // and here none is made.
    EXPECT_EQ(result.at("limited"), false);
    EXPECT_EQ(result.at("message"), "Detecção de instalação disponível no Windows.");
    for (const auto& [id, value] : result.at("games").items()) EXPECT_EQ(value, "unknown") << id;
}

// Checks which Epic manifests count and what happens when a manifest and an earlier registration
// name different, equally valid Fortnite folders.
TEST_F(Games, EpicRecordsAndTheFortniteRecord) {
    const std::string registered = "D:\\Jogos\\Fortnite";
    put(registered + "\\" + FORTNITE_EXE);
    put(std::string(EPIC) + "\\" + FORTNITE_EXE);
    {
        GameInstallations games(*sim_, options());
        // This service goes out of scope right after registering, so the one below can know the
        // folder only through the record file.
        ASSERT_TRUE(games.register_folder("fortnite", registered));
    }
    const std::string manifests = "C:\\ProgramData\\Epic\\EpicGamesLauncher\\Data\\Manifests\\";
    // An incomplete installation and a file that is no manifest name nothing.
    put(manifests + "A.item", R"({"DisplayName":"Fortnite","InstallLocation":"D:\\Jogos\\Outro","bIsIncompleteInstall":true})");
    put(manifests + "B.txt", R"({"DisplayName":"Fortnite","InstallLocation":"D:\\Jogos\\Outro"})");
    // The executable is really there, so wrongly honouring A.item or B.txt would show up as the
    // location D:\Jogos\Outro.
    put("D:\\Jogos\\Outro\\" + std::string(FORTNITE_EXE));
    // The upper-case extension is deliberate: a manifest is recognised whatever the case of .item.
    put(manifests + "C.ITEM", R"({"DisplayName":"Fortnite","AppName":"Fortnite","InstallLocation":"C:\\Program Files\\Epic Games\\Fortnite"})");
    GameInstallations games(*sim_, options());
    EXPECT_EQ(state(games.scan(), "fortnite"), "installed");
    // The manifest's folder was confirmed after the registered one: it is the location and the record.
    EXPECT_EQ(games.locations().at("fortnite"), EPIC);
    EXPECT_EQ(games.registered().at("fortnite"), EPIC);
    // The new folder replaces the old one, since the record holds a single folder per game.
    EXPECT_EQ(Json::parse(read(RECORD)), (Json{{"fortnite", EPIC}}));
}

TEST_F(Games, RiotAndLauncherInstalledRows) {
    remove_image_games();
    put("D:\\Riot Games\\VALORANT\\live\\VALORANT.exe");
    // The settings file writes its path with forward slashes, and the location checked below keeps
    // them as they are.
    put("C:\\ProgramData\\Riot Games\\Metadata\\valorant.live\\valorant.live.product_settings.yaml",
        "product_install_full_path: \"D:/Riot Games/VALORANT/live\"\nproduct_install_root: \"D:/Riot Games\"\n");
    put("C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe");
    put("D:\\Epic\\Fortnite\\" + std::string(FORTNITE_EXE));
    // The entry for another app is passed over, and the app name matches Fortnite regardless of
    // case.
    put("C:\\ProgramData\\Epic\\UnrealEngineLauncher\\LauncherInstalled.dat",
        R"({"InstallationList":[{"AppName":"Other","InstallLocation":"D:\\x"},{"AppName":"FORTNITE","InstallLocation":"D:\\Epic\\Fortnite"}]})");
    GameInstallations games(*sim_, options());
    const Json result = games.scan();
    for (const char* id : {"valorant", "lol", "fortnite"}) EXPECT_EQ(state(result, id), "installed") << id;
    EXPECT_EQ(games.locations().at("valorant"), "D:/Riot Games/VALORANT/live");
    // Nothing here called register_folder: the scan itself registers the Fortnite folder it
    // confirms.
    EXPECT_EQ(games.registered().at("fortnite"), "D:\\Epic\\Fortnite");
}

TEST_F(Games, RunningFortniteIsRegistered) {
    remove_image_games();
    const std::string root = "D:\\Jogos\\Fortnite";
    const std::string exe = root + "\\" + FORTNITE_EXE;
    put(exe);
    // Adds a process to the machine with a chosen owner and image path. The process name is the
    // same each time, so only those two can decide whether it counts.
    const auto run = [&](std::uint32_t pid, const std::string& user, const std::string& image) {
        sim_->update_state([&](Json& machine) {
            machine["processes"].push_back(Json{{"pid", platform::sim::SIMULATED_PID_BASE + pid},
                                                {"name", "FortniteClient-Win64-Shipping.exe"},
                                                {"image_path", image},
                                                {"user", user}});
            return true;
        });
    };
    run(91, "DESKTOP-7Q4M2KJ\\Visita", exe);                       // another account
    run(92, "DESKTOP-7Q4M2KJ\\Lucas", "C:\\x\\FortniteClient.exe");  // another executable name
    {
        GameInstallations games(*sim_, options());
        // The executable is on disk in D:\Jogos\Fortnite, but no source points there. Neither
        // process may lead to it: the first has the right image under another user, the second the
        // right user with another image.
        EXPECT_EQ(state(games.scan(), "fortnite"), "not_detected");
    }
    run(93, "DESKTOP-7Q4M2KJ\\Lucas", exe);
    GameInstallations games(*sim_, options());
    EXPECT_EQ(state(games.scan(), "fortnite"), "installed");
    EXPECT_EQ(Json::parse(read(RECORD)), (Json{{"fortnite", root}}));
    // A failed write of the record ends the scan with that failure.
    platform::sim::Fault refused;
    refused.kind = "fail_write";
    refused.target = std::string("file:") + RECORD + "*";
    // Enough failures for the scan to meet the fault again should it repeat the write.
    refused.count = 10;
    sim_->arm_fault(refused);
    EXPECT_ANY_THROW(games.scan({}, true));
    sim_->clear_faults();
    // The failed write left the earlier record whole, neither emptied nor cut.
    EXPECT_EQ(Json::parse(read(RECORD)), (Json{{"fortnite", root}}));
}

TEST_F(Games, RecordIsReadStrictlyAndNeverLost) {
    const std::string root = "D:\\Jogos\\GTA";
    put(root + "\\GTA5.exe");
    // With the drive prefix this comes to 2,103 characters, past the limit of 2,048.
    const std::string long_folder = "D:\\" + std::string(2100, 'a');
    // Only game ids with absolute folders of at most 2,048 characters survive.
    put(RECORD, Json{{"gta", root}, {"unknown", "D:\\x"}, {"cs2", "relative"}, {"apex", long_folder}, {"lol", 3}}.dump());
    // Each entry dropped breaks a different rule: an id that is no game, a relative folder, an
    // overlong folder and a value that is not text. One bad entry does not cost the valid one
    // beside it.
    EXPECT_EQ(GameInstallations(*sim_, options()).registered(), (std::map<std::string, std::string>{{"gta", root}}));
    // A damaged or oversized record counts as empty and is written anew at the next registration.
    for (const std::string& damaged : {std::string("{\"gta\":"), std::string("[]"), std::string(R"({"gta":"D:\\a","gta":"D:\\b"})"),
                                       Json{{"gta", root}, {"pad", std::string(40000, 'x')}}.dump()}) {
        SCOPED_TRACE(damaged.substr(0, 20));
        put(RECORD, damaged);
        GameInstallations games(*sim_, options());
        EXPECT_TRUE(games.registered().empty());
        ASSERT_TRUE(games.register_folder("gta", root));
        EXPECT_EQ(Json::parse(read(RECORD)), (Json{{"gta", root}}));
    }
    // A record the system would not let us read is never written over.
    const std::string kept = Json{{"sims4", "D:\\EA\\The Sims 4"}}.dump();
    put(RECORD, kept);
    platform::sim::Fault refused;
    refused.kind = "fail_read";
    refused.target = std::string("file:") + RECORD;
    sim_->arm_fault(refused);
    GameInstallations games(*sim_, options());
    EXPECT_TRUE(games.registered().empty());
    // Armed again with a higher count, so the reads that register_folder makes fail as well, even
    // if the first fault has been used up.
    refused.count = 10;
    sim_->arm_fault(refused);
    // Here a failed read must not count as an empty record. Writing on from empty would store gta
    // alone and lose the sims4 folder.
    EXPECT_ANY_THROW(games.register_folder("gta", root));
    EXPECT_EQ(read(RECORD), kept);
    // Once it reads again, its folders are kept beside the new one.
    sim_->clear_faults();
    // The same service recovers without being rebuilt: it reads the record again and merges the
    // new folder into it.
    ASSERT_TRUE(games.register_folder("gta", root));
    EXPECT_EQ(Json::parse(read(RECORD)), (Json{{"gta", root}, {"sims4", "D:\\EA\\The Sims 4"}}));
}

// Debian's python3-vdf, from its own folder whichever Python comes first on the path.
constexpr const char* VDF_ORACLE = R"(import sys, json
sys.path.append('/usr/lib/python3/dist-packages')
import vdf
text = open(sys.argv[1], encoding='utf-8-sig', newline='').read()
open(sys.argv[2], 'w').write(json.dumps(vdf.loads(text)))
)";

// Compares the service's own Steam text reader with an independent one, so a mistake shared by the
// code and a handwritten expectation cannot hide.
TEST_F(Games, SteamFilesMatchPythonVdf) {
    // The image's library list: the same library folders as Valve's own format reader finds.
    const std::string vdf = read(std::string(STEAM_ROOT) + "\\steamapps\\libraryfolders.vdf");
    const auto out = oracle::run_python(VDF_ORACLE, vdf);
    ASSERT_TRUE(out);
    std::vector<std::string> theirs;
    const Json libraries = Json::parse(*out).at("libraryfolders");
    for (const auto& [index, library] : libraries.items()) theirs.push_back(library.at("path"));
    std::vector<std::string> ours;
    const auto pairs = game_version::vdf_pairs(vdf);
    ASSERT_TRUE(pairs);
    for (const auto& [name, value] : *pairs)
        if (name == "path") {
            // vdf_pairs returns the text as it stands in the file, where each backslash is
            // doubled, while the Python reader has already undone that. The loop copies a
            // backslash and skips the one after it, so D:\\SteamLibrary becomes D:\SteamLibrary; a
            // single backslash is kept.
            std::string undoubled;
            for (std::size_t i = 0; i < value.size(); ++i) {
                undoubled += value[i];
                if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '\\') ++i;
            }
            ours.push_back(undoubled);
        }
    // Compares order as well as content, which the use of index 1 for the second library below
    // relies on.
    EXPECT_EQ(ours, theirs);
    GameInstallations games(*sim_, options());
    (void)games.scan();
    EXPECT_EQ(games.locations().at("apex"), theirs.at(1) + "\\steamapps\\common\\Apex Legends");
    // Each manifest's installdir and StateFlags are the ones python3-vdf reads.
    for (const std::string& manifest : {std::string(STEAM_ROOT) + "\\steamapps\\appmanifest_730.acf",
                                        std::string("D:\\SteamLibrary\\steamapps\\appmanifest_1172470.acf")}) {
        SCOPED_TRACE(manifest);
        const std::string acf = read(manifest);
        const auto parsed = oracle::run_python(VDF_ORACLE, acf);
        ASSERT_TRUE(parsed);
        const Json state = Json::parse(*parsed).at("AppState");
        std::map<std::string, std::string> pairs;
        const auto listed = game_version::vdf_pairs(acf);
        ASSERT_TRUE(listed);
        // The pairs come as one flat list, and emplace keeps the first value when a name occurs
        // again.
        for (const auto& [name, value] : *listed) pairs.emplace(name, value);
        EXPECT_EQ(pairs.at("installdir"), state.at("installdir"));
        EXPECT_EQ(pairs.at("StateFlags"), state.at("StateFlags"));
    }
}

}  // namespace
}  // namespace velqora::services::game_installations
