// The target list on the gaming desktop: which windows and processes become rows and how they
// are labelled, the tokens that bring a listed process back (and refuse a changed or ended one),
// whether a target's program still runs, and the validation every service applies to a target.
#include "velqora/services/discovery/game_targets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app_windows_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"

namespace velqora::testing {
namespace {

using namespace services::game_targets;

constexpr const char* GAMES_ROOT = "C:\\Games\\";
// The ids from 20100 to 20700 belong to processes the tests start themselves. The last two, CS2
// and FORGE_CLIENT, are already running on the simulated desktop, so tests use them without
// starting anything.
constexpr std::uint32_t VALORANT_BOOT = machine_pid(20100);
constexpr std::uint32_t VALORANT_GAME = machine_pid(20104);
constexpr std::uint32_t FORTNITE = machine_pid(20200);
constexpr std::uint32_t FORTNITE_EAC = machine_pid(20204);
constexpr std::uint32_t ROBLOX = machine_pid(20300);
constexpr std::uint32_t PALWORLD = machine_pid(20400);
constexpr std::uint32_t ROCKET = machine_pid(20500);
constexpr std::uint32_t NOTEPAD = machine_pid(20600);
constexpr std::uint32_t JAVA_TOOL = machine_pid(20700);
constexpr std::uint32_t CS2 = machine_pid(14388);
constexpr std::uint32_t FORGE_CLIENT = machine_pid(15644);
// Has to equal the path of the image's own cs2.exe, because the relaunch test starts a new copy
// from here and expects it to be taken for the same program.
constexpr const char* CS2_PATH =
    "C:\\Program Files (x86)\\Steam\\steamapps\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe";

std::string game_path(const std::string& name) { return GAMES_ROOT + name; }

// Works on the application windows machine, where tests add processes and windows to those already
// on the desktop and then look at what a scan offers.
class GameTargetList : public AppWindowsMachine {
protected:
    // The rows of a listing by process id.
    std::map<std::uint32_t, Json> by_pid(const Json& rows) {
        // Keyed by process id, so tests can ask for one row without depending on the order of the
        // listing.
        std::map<std::uint32_t, Json> out;
        for (const auto& r : rows) out[r["pid"].get<std::uint32_t>()] = r;
        return out;
    }

    // Only RefusalError is turned into text; "resolved" stands for a token that was accepted, so
    // that a comparison with a refusal then fails visibly.
    std::string refusal_of(GameTargets& targets, const Json& token) {
        try {
            (void)targets.resolve(token);
        } catch (const RefusalError& e) {
            return e.what();
        }
        return "resolved";
    }

    // Empties the list of windows and leaves the processes running.
    void clear_windows() {
        machine().update_state([&](Json& s) {
            s[platform::sim::TOP_WINDOWS_SECTION] = Json::array();
            return true;
        });
    }
};

TEST_F(GameTargetList, EachGameIsOfferedOnceUnderItsOwnLabel) {
    // The bootstrap has a window with the game's exact title and still must not be offered: the
    // row belongs to the shipping executable started next.
    start_app(VALORANT_BOOT, game_path("Riot Games\\VALORANT\\live\\VALORANT.exe"), 910001, "VALORANT");
    start_app(VALORANT_GAME, game_path("Riot Games\\VALORANT\\live\\ShooterGame\\Binaries\\Win64\\VALORANT-Win64-Shipping.exe"),
              910002, "VALORANT  ");
    start_app(FORTNITE, game_path("Fortnite\\FortniteGame\\Binaries\\Win64\\FortniteClient-Win64-Shipping.exe"), 910003,
              "Fortnite");
    start_app(FORTNITE_EAC, game_path("Fortnite\\FortniteGame\\Binaries\\Win64\\FortniteClient-Win64-Shipping_EAC_EOS.exe"),
              910004, "Fortnite");
    start_app(ROBLOX, game_path("Roblox\\RobloxPlayerBeta.exe"), 910005, "Roblox");
    // The title's trailing spaces must go before the label is put together, which gives "Pal ·
    // Palworld-Win64-Shipping".
    start_app(PALWORLD, game_path("Palworld\\Pal\\Binaries\\Win64\\Palworld-Win64-Shipping.exe"), 910006, "Pal  ");
    start_app(ROCKET, game_path("rocketleague\\Binaries\\Win64\\RocketLeague.exe"));  // no window
    start_app(NOTEPAD, "C:\\Windows\\System32\\notepad.exe");                          // no window either
    start_app(JAVA_TOOL, "C:\\Program Files\\Java\\bin\\javaw.exe", 910007, "Ferramenta de mapas");

    GameTargets targets(machine());
    const Json rows = targets.scan();
    const auto rows_by_pid = by_pid(rows);
    // Gives a missing row a text of its own, so the table can state absence and presence in the
    // same column.
    const auto label = [&](std::uint32_t pid) {
        const auto it = rows_by_pid.find(pid);
        return it == rows_by_pid.end() ? std::string("(not listed)") : it->second["label"].get<std::string>();
    };

    struct Case {
        std::uint32_t pid;
        std::string label;
        const char* why;
    };
    // A recognised game is labelled with its own title alone. Another application gets its window
    // title, a separator and the executable's name without ".exe", and a Java window that is no
    // client gets a general Java wording in that last place. Without a window only a recognised
    // game is listed, which is why Rocket League appears and Notepad does not.
    const Case cases[] = {
        {VALORANT_GAME, "VALORANT", "the shipping executable, its title equal to the game's once trimmed"},
        {VALORANT_BOOT, "(not listed)", "never through the bootstrap"},
        {FORTNITE, "Fortnite", "one Fortnite row"},
        {FORTNITE_EAC, "(not listed)", "the anti-cheat copy goes when the client is listed"},
        {ROBLOX, "Roblox", "offered although withdrawn from the settings catalogue"},
        {PALWORLD, "Pal · Palworld-Win64-Shipping", "a withdrawn game is a plain application"},
        {ROCKET, "Rocket League", "a game found only in the process list"},
        {NOTEPAD, "(not listed)", "a windowless process that is no game"},
        {JAVA_TOOL, "Ferramenta de mapas · Jogo Java (ex.: Minecraft)", "a Java window that is no Minecraft client"},
        {CS2, "Counter-Strike 2", "the image's game window"},
        {FORGE_CLIENT, "Minecraft Java", "a windowless Minecraft client started with --gameDir"},
        {machine_pid(12904), "game_config.cpp - Visual Studio Code · Code", "any application of the user"},
        {machine_pid(16112), "(not listed)", "the Prism launcher's Java process: no window, no client"},
        {machine_pid(16320), "(not listed)", "a Minecraft server"},
        {OBS, "(not listed)", "protected"},
        {CHROME, "(not listed)", "a browser"},
        {machine_pid(9820), "(not listed)", "Steam's hidden window: not a game"},
        {machine_pid(17412), "(not listed)", "another account's Edge"},
    };
    for (const auto& c : cases) EXPECT_EQ(label(c.pid), c.label) << c.why;

    // Sorted by name, folded; ids are 32-character tokens.
    std::string previous;
    // The names are folded first because the order ignores letter case; equal names may follow one
    // another.
    for (const auto& r : rows) {
        const std::string name = text::fold_case(r["name"].get<std::string>());
        EXPECT_LE(previous, name);
        previous = name;
        EXPECT_EQ(r["id"].get<std::string>().size(), 32u);
        EXPECT_TRUE(r["created"].is_number_float());
    }
}

TEST_F(GameTargetList, TheProgramsOwnChildrenAreOfferedOnlyAsGames) {
    const std::uint32_t own = machine().processes().own_pid();
    // Both children have a window and the same parent, so being a recognised game is what
    // separates the one that is listed from the one that is not.
    start_app(machine_pid(21000), "C:\\Program Files\\Velqora\\ajuda.exe", 911001, "Ajuda", own);
    start_app(machine_pid(21004), game_path("rocketleague\\Binaries\\Win64\\RocketLeague.exe"), 911002, "Rocket League",
              own);
    put_window(911003, own, "Velqora");
    GameTargets targets(machine());
    const auto rows = by_pid(targets.scan());
    EXPECT_FALSE(rows.contains(machine_pid(21000))) << "a window of the program's own child";
    EXPECT_TRUE(rows.contains(machine_pid(21004))) << "a game it started";
    EXPECT_FALSE(rows.contains(own));
}

TEST_F(GameTargetList, TokensFollowTheProcessNotItsId) {
    GameTargets targets(machine());
    // Asking the map for an absent id would insert a null, so the check that follows also proves
    // that the game was listed at all.
    const Json first = by_pid(targets.scan())[CS2]["id"];
    ASSERT_TRUE(first.is_string());
    EXPECT_EQ(by_pid(targets.scan())[CS2]["id"], first) << "the same process keeps its token";

    const Target resolved = targets.resolve(first);
    EXPECT_EQ(resolved.pid, CS2);
    EXPECT_EQ(resolved.name, "cs2.exe");
    EXPECT_EQ(resolved.exe, CS2_PATH);
    EXPECT_EQ(resolved.user, LUCAS) << "the full account name";
    EXPECT_EQ(resolved.title, "Counter-Strike 2");
    EXPECT_EQ(resolved.at, 1000.0);

    // The process id stays the same and the process behind it does not. That is answered as
    // changed, while an id that leads to no process is answered as closed.
    restart(CS2);
    EXPECT_EQ(refusal_of(targets, first), CHANGED) << "the id now names a new process";
    const Json second = by_pid(targets.scan())[CS2]["id"];
    EXPECT_NE(second, first);
    machine().remove_process(CS2);
    EXPECT_EQ(refusal_of(targets, second), CLOSED);

    // The string has the right length of 32 characters, so it is refused for being unknown and not
    // for its form. A number and a null get the same answer instead of an exception.
    for (const Json& token : {Json("never-issued-token-never-issued!"), Json(7), Json(nullptr)}) {
        EXPECT_EQ(refusal_of(targets, token), NOT_OFFERED) << token.dump();
    }

    // A process that keeps its identity from us is gone as far as a target goes.
    const Json forge = by_pid(targets.scan())[FORGE_CLIENT]["id"];
    // The process goes on running and merely refuses to be queried.
    machine().update_state([&](Json& s) {
        for (auto& p : s["processes"]) {
            if (p.value("pid", 0u) == FORGE_CLIENT) p["query_denied"] = true;
        }
        return true;
    });
    EXPECT_EQ(refusal_of(targets, forge), CLOSED);
}

TEST_F(GameTargetList, ListingsStopAtFortyRowsAndKeepTheNewestOffers) {
    GameTargets targets(machine());
    // Starts 45 applications, five more than a listing may hold. Ids advance by 4, so a batch
    // spans 176 and cannot run into the next one, which begins 1,000 higher. The windows are
    // cleared first because the earlier batches keep running and would otherwise be offered again.
    const auto batch = [&](std::uint32_t first_id) {
        clear_windows();
        for (std::uint32_t i = 0; i < 45; ++i) {
            start_app(machine_pid(first_id + 4 * i), game_path("App" + std::to_string(first_id + i) + ".exe"),
                      first_id + i, "App " + std::to_string(i));
        }
    };
    batch(30000);
    const Json rows = targets.scan();
    EXPECT_EQ(rows.size(), MAX_ROWS);
    const Json oldest = rows[0]["id"];
    std::set<std::string> first_tokens;
    for (const auto& r : rows) first_tokens.insert(r["id"].get<std::string>());
    for (std::uint32_t round = 1; round <= 3; ++round) {
        batch(30000 + 1000 * round);
        (void)targets.scan();
    }
    // Trimming comes at the start of a scan. The fourth one began with 120 offers, had nothing to
    // drop and added 40, which makes 160.
    EXPECT_EQ(targets.offer_count(), 160u) << "four listings of 40 new tokens each";
    (void)targets.scan();
    // Trimmed to the 120 newest before the fifth listing, which found only known processes.
    EXPECT_EQ(targets.offer_count(), 120u);
    // The programs of the first batch still run, so the answer is that the token is not offered,
    // not that the program closed.
    for (const auto& token : first_tokens) EXPECT_EQ(refusal_of(targets, token), NOT_OFFERED);
    EXPECT_EQ(refusal_of(targets, oldest), NOT_OFFERED);
}

TEST_F(GameTargetList, AListingGoesOnWhenASourceFails) {
    // With the windows unreadable, the process listing is the only source left for this scan.
    arm("fail_read", "windows:enumerate");
    GameTargets targets(machine());
    const auto rows = by_pid(targets.scan());
    EXPECT_TRUE(rows.contains(FORGE_CLIENT)) << "the process listing still finds the games";
    ASSERT_TRUE(rows.contains(CS2));
    EXPECT_EQ(rows.at(CS2)["label"], "Counter-Strike 2") << "listed without its window";
    EXPECT_FALSE(rows.contains(machine_pid(12904))) << "an application is found only by its window";

    // The program's own tree is listed first, then the games.
    platform::sim::Fault listing;
    listing.kind = "fail_read";
    listing.target = "metrics:processes";
    // Both readings have to fail. With a count of 1 only the program's own tree would be lost, and
    // the search for games would still find the Forge client.
    listing.count = 2;
    machine().arm_fault(listing);
    const auto windows_only = by_pid(targets.scan());
    EXPECT_TRUE(windows_only.contains(CS2));
    EXPECT_FALSE(windows_only.contains(FORGE_CLIENT));

    // The second argument turns the process listing off, so a windowless game stays out without
    // any fault being armed for it.
    GameTargets without_listing(machine(), false);
    EXPECT_FALSE(by_pid(without_listing.scan()).contains(FORGE_CLIENT));
}

TEST_F(GameTargetList, ARunningProgramIsTheSameProcessOrTheSameExecutableStartedAgain) {
    GameTargets targets(machine());
    const auto rows = by_pid(targets.scan());
    // Resolved while both programs run: the targets keep the path and the account that later
    // processes are compared with.
    const Target cs2 = targets.resolve(rows.at(CS2)["id"]);
    const Target forge = targets.resolve(rows.at(FORGE_CLIENT)["id"]);
    EXPECT_TRUE(targets.running(cs2));
    EXPECT_TRUE(targets.running(forge));

    // Both end; another javaw.exe from the Forge client's path and a new cs2.exe start.
    machine().remove_process(CS2);
    machine().remove_process(FORGE_CLIENT);
    // Same path as the client that ended, but javaw.exe runs any Java program, so the path says
    // nothing about which one this is.
    start_app(machine_pid(22000), forge.exe);
    EXPECT_FALSE(targets.running(forge)) << "a host executable is never taken as the same program";
    EXPECT_FALSE(targets.running(cs2));
    // The copies are added one at a time and stay running. The first differs only in the account
    // and the second in the folder, so each false answer covers all the copies started so far; the
    // third agrees in both.
    start_app(machine_pid(22004), CS2_PATH, 0, {}, EXPLORER, 0, "DESKTOP-7Q4M2KJ\\Visita");
    EXPECT_FALSE(targets.running(cs2)) << "another account's copy";
    start_app(machine_pid(22008), "C:\\Outro\\cs2.exe");
    EXPECT_FALSE(targets.running(cs2)) << "another executable of the same name";
    start_app(machine_pid(22012), CS2_PATH);
    EXPECT_TRUE(targets.running(cs2)) << "relaunched from the same path by the same user";

    arm("fail_read", "metrics:processes");
    // The matching copy is still there. If the processes cannot be read, the answer is false and
    // not an exception.
    EXPECT_FALSE(targets.running(cs2)) << "nothing confirms it";
}

TEST(SelectedTarget, OnlyAWellFormedTargetOfAnAllowedProgramPasses) {
    // The upper-case extension and the empty title are deliberate: both are allowed. The table
    // below changes one member of this target at a time.
    const Json good{{"pid", 4208}, {"created", 1767000000.25}, {"name", "cs2.exe"}, {"exe", "C:\\Jogos\\cs2.EXE"},
                    {"user", "PC\\Lucas"}, {"title", ""}};
    EXPECT_NO_THROW(validate_selected_target(good));
    Json whole_created = good;
    // A JSON writer may drop the fraction of a round time, so an integer is accepted here, whereas
    // a pid written as 4208.0 is not.
    whole_created["created"] = 1767000000;
    EXPECT_NO_THROW(validate_selected_target(whole_created));

    struct Case {
        const char* key;
        Json value;  // null: the member is removed
    };
    // 4294967296 is 2 to the power of 32, one more than an unsigned 32-bit id can hold. true must
    // not pass for the number 1. "Steam.exe" and "OBS64.EXE" show that programs which are no games
    // are refused in any letter case, and the exe rows that the extension must stand at the very
    // end of the path.
    const Case cases[] = {
        {"pid", true},      {"pid", 0},           {"pid", -3},           {"pid", 4208.0},
        {"pid", "4208"},    {"pid", 4294967296u}, {"pid", nullptr},      {"created", true},
        {"created", false}, {"created", "1767"},  {"created", nullptr},  {"name", ""},
        {"name", 5},        {"name", "Steam.exe"}, {"name", "OBS64.EXE"}, {"name", "velqora.exe"},
        {"exe", "C:\\Jogos\\cs2"}, {"exe", ""},   {"exe", "C:\\Jogos\\cs2.exe.bak"}, {"user", ""},
        {"user", nullptr},
    };
    for (const auto& c : cases) {
        Json target = good;
        if (c.value.is_null()) {
            target.erase(c.key);
        } else {
            target[c.key] = c.value;
        }
        try {
            validate_selected_target(target);
            // Reached only when the validation let the target through. It does not stop the test,
            // so the remaining rows are still tried.
            ADD_FAILURE() << "accepted " << target.dump();
        } catch (const AdjustmentError& e) {
            EXPECT_EQ(e.what(), INVALID_TARGET) << target.dump();
        }
    }
    // The element is a valid target, so the refusal is due to the list around it.
    EXPECT_THROW(validate_selected_target(Json::array({good})), AdjustmentError);
}

TEST(SelectedTarget, TheNameTablesAreLowerCaseAndWhole) {
    // A set drops repeated names, so a duplicate in the table would give fewer than 19.
    EXPECT_EQ(std::set<std::string_view>(NON_GAME.begin(), NON_GAME.end()).size(), 19u);
    // Folding a name must leave it as it is: a folded name could never equal an entry containing
    // capitals, and that program would slip through the check.
    for (auto name : NON_GAME) EXPECT_EQ(text::fold_ascii(name), name);
    EXPECT_EQ(std::set<std::string_view>(HOST_EXECUTABLES.begin(), HOST_EXECUTABLES.end()).size(), 6u);
}

}  // namespace
}  // namespace velqora::testing
