// The games page's requests through the bridge: the card states, the installed games, whether a
// game runs, finding and choosing a settings file (by default or in a folder the user picks),
// the Fortnite folder and the observation of a normal close, with their refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/top_windows.hpp"
#include "velqora/services/discovery/game_config_activity.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/discovery/game_config_locator.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;
namespace locator = services::game_config_locator;
namespace activity = services::game_config_activity;

constexpr const char* WITHDRAWN = "Jogo retirado do catálogo. Ajustes anteriores continuam em Restauração.";
constexpr const char* DBD_CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsClient";
constexpr const char* ROCKET_CONFIG = "C:\\Users\\Lucas\\Documents\\My Games\\Rocket League\\TAGame\\Config";
// The folder name has no space, unlike "Rocket League" in the configuration path, so a later
// search for "rocketleague" in the location file can match this folder but not the path of the
// settings.
constexpr const char* ROCKET_FOLDER = "D:\\Jogos\\rocketleague";
constexpr const char* VALORANT_CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config";
const std::string DBD =
    "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\n[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n"
    "sg.EffectsQuality=3\r\n";
const std::string VALORANT =
    "[/Script/ShooterGame.ShooterGameUserSettings]\r\nbUseVSync=False\r\n[ScalabilityGroups]\r\nsg.ShadowQuality=2\r\n";

class GamesPage : public ::testing::Test {
public:
    ~GamesPage() override { h.destroy(); }

    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = h.sim().host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    std::string read(const std::string& path) {
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The next folder dialogs' answers: a list of paths each, or null for a cancel.
    void answer_dialogs(const Json& answers) {
        // The list is replaced whole, so no answer is left over from an earlier call. Dialogs use
        // up the answers in order, one for each request that opens a picker.
        h.sim().update_state([&](Json& state) {
            state["file_dialog_answers"] = answers;
            return true;
        });
    }
    void close_steam() {
        // A copy of the state is walked, so processes can be removed from the simulator during the
        // loop.
        const Json state = h.sim().read_state();
        for (const auto& process : state.at("processes")) {
            const std::string name = text::fold_case(process.value("name", std::string()));
            if (name == "steam.exe" || name == "cs2.exe") h.sim().remove_process(process["pid"].get<std::uint32_t>());
        }
    }
    // An applied record of Dead by Daylight's settings, protected by a backups approval.
    void apply_dbd() {
        // The settings file and its recorded location must exist before the analysis, which then
        // needs no search. Steam is closed as well, because an open game blocks the change.
        put(std::string(DBD_CONFIG) + "\\GameUserSettings.ini", DBD);
        h.write_data_file("dbd_options.location.json", Json{{"file", std::string(DBD_CONFIG) + "\\GameUserSettings.ini"}}.dump());
        close_steam();
        const Json result = data_of(h.call("analyze_game_ini", Json::array({"dbd", Json{{"low_latency", true}}})));
        // Given between the analysis and the apply, because the approval covers the offer the
        // analysis has just opened.
        data_of(h.call("authorize_local_backups", Json::array({"dbd", nullptr, true})));
        Json keys = Json::array();
        for (const auto& r : result.at("rows")) keys.push_back(r.at("id"));
        data_of(h.call("apply_game_ini", Json::array({"dbd", result.at("id"), keys, true})));
    }

    BridgeHarness h;
};

TEST_F(GamesPage, RequestsRefuseWhatTheyCannotWorkOn) {
    h.options().analysis.game_installation = [](const std::string&) {};
    struct Case {
        const char* request;
        Json args;
        std::string refusal;
    };
    // Each row breaks one rule, or several where the order of the checks matters: "rainbow6" comes
    // with a choice that is not a boolean and is still refused as withdrawn. The string "true" is
    // not accepted for the boolean true. The last three rows separate a malformed token, a game
    // that cannot be observed, and a well-formed token with no observation behind it.
    const std::vector<Case> cases = {
        // Withdrawn ids first, whatever else is wrong.
        {"select_game_ini", Json::array({"rainbow6", "x"}), WITHDRAWN},
        {"select_game_ini", Json::array({"bedrock"}), WITHDRAWN},
        {"select_game_ini", Json::array({"minecraft"}), "Jogo ou escolha inválida."},
        {"select_game_ini", Json::array({"dbd", "true"}), "Jogo ou escolha inválida."},
        {"choose_game_configuration", Json::array({"robloxflags", "t", "c"}), WITHDRAWN},
        {"choose_game_configuration", Json::array({"roblox", "t", "c"}), WITHDRAWN},
        {"choose_game_configuration", Json::array({"minecraft", "t", "c"}), "Jogo não reconhecido."},
        {"choose_game_configuration", Json::array({"dbd", "t", "c"}), std::string(locator::EXPIRED)},
        {"installed_games", Json::array({"true"}), "Atualização inválida."},
        {"game_status", Json::array({"robloxflags"}), "Jogo não reconhecido."},
        {"game_status", Json::array({7}), "Jogo não reconhecido."},
        {"select_game_installation", Json::array({"valorant"}), "Localização não disponível para este jogo."},
        {"begin_game_config_observation", Json::array({"rainbow6"}), "Jogo não reconhecido."},
        {"begin_game_config_observation", Json::array({"minecraft"}), "Jogo não reconhecido."},
        {"finish_game_config_observation", Json::array({"valorant", 5}), "Identificação inválida."},
        {"finish_game_config_observation", Json::array({"bedrock", "t"}), "Identificação inválida."},
        {"finish_game_config_observation", Json::array({"valorant", "t"}), "Inicie a identificação com o jogo aberto."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(h.call(c.request, c.args)), c.refusal) << c.request << " " << c.args.dump();
    // A withdrawn catalogue game still answers whether it runs.
    EXPECT_EQ(data_of(h.call("game_status", Json::array({"rainbow6"}))), (Json{{"running", true}}));  // Steam runs
    // The same running Steam does not count for Roblox, so the answer depends on the game and is
    // not simply true while Steam is open.
    EXPECT_EQ(data_of(h.call("game_status", Json::array({"roblox"}))), (Json{{"running", false}}));
    // A real boolean passes where the string "true" was refused in the table.
    EXPECT_EQ(data_of(h.call("installed_games", Json::array({false}))).at("games").at("valorant"), "installed");
}

TEST_F(GamesPage, TheDefaultFolderSelectsOneFileAndARegisteredOneIsNotSearched) {
    // The image's VALORANT account is the only one.
    const Json selected = data_of(h.call("select_game_ini", Json::array({"valorant"})));
    EXPECT_EQ(selected.at("selected"), true);
    EXPECT_EQ(selected.at("message"), locator::FOUND);
    // The account folder in the path shows which file was recorded. A missing location file reads
    // as an empty string here, so the check fails instead of throwing.
    EXPECT_NE(h.read_data_file("valorant_options.location.json").value_or("").find("6c1f4e2a-na"), std::string::npos);

    // With unrestored records the file in place is confirmed and nothing is searched: a second
    // valid file beside it would otherwise make a choice list.
    h.options().analysis.game_installation = [](const std::string&) {};
    // The first bridge is shut down once the hook has been changed, so the requests below run on a
    // new one.
    h.destroy();
    apply_dbd();
    // Added only after the record exists. The file lies in Windows, beside the registered one in
    // WindowsClient, and holds the same valid content, so a search would find two candidates.
    put("C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\Windows\\GameUserSettings.ini", DBD);
    // The true asks for the default folder, the same as leaving the argument out; false would open
    // the folder picker. The whole reply is compared, so a list of choices in it would fail the
    // test.
    EXPECT_EQ(data_of(h.call("select_game_ini", Json::array({"dbd", true}))),
              (Json{{"selected", true},
                    {"registered", true},
                    {"message", "Configuração já registrada. Analise para conferir o estado dos ajustes existentes."}}));
}

TEST_F(GamesPage, AChosenFolderThatIsTheInstallationMakesTheGameDetectedThenSearched) {
    // Two bytes are enough, as the folder is recognised by where the executable lies and not by
    // what it contains.
    put(std::string(ROCKET_FOLDER) + "\\Binaries\\Win64\\RocketLeague.exe", "MZ");
    put(std::string(ROCKET_CONFIG) + "\\TASystemSettings.ini", "[SystemSettings]\r\nMotionBlur=True\r\nUseVSync=True\r\n");
    EXPECT_NE(error_of(h.call("select_game_ini", Json::array({"rocket", true}))), "");  // not detected yet

    // Three answers for the three requests below, in order: null is a cancel, two paths at once
    // are refused as an invalid folder, and the single path is accepted.
    answer_dialogs(Json::array({nullptr, Json::array({"C:\\a", "C:\\b"}), Json::array({ROCKET_FOLDER})}));
    EXPECT_EQ(data_of(h.call("select_game_ini", Json::array({"rocket", false}))),
              (Json{{"selected", false}, {"message", "Escolha cancelada; nenhum arquivo alterado."}}));
    EXPECT_EQ(error_of(h.call("select_game_ini", Json::array({"rocket", false}))), "Pasta inválida.");
    const Json found = data_of(h.call("select_game_ini", Json::array({"rocket", false})));
    EXPECT_EQ(found.at("selected"), true) << found.dump();
    EXPECT_EQ(found.at("message"), locator::FOUND);
    // Choosing the folder did two things in one request: it registered the installation, which the
    // first request of this test lacked, and then found the settings file, which lies on another
    // drive under Documents.
    EXPECT_EQ(h.api().game_installations().registered().at("rocket"), ROCKET_FOLDER);
    EXPECT_NE(h.read_data_file("rocket_options.location.json").value_or("").find("rocketleague"), std::string::npos)
        << "the chosen folder is kept for the version";
    // The simulator keeps the dialogs it was asked for; the last one must have been a folder
    // picker and not a file picker.
    const Json shown = h.sim().read_state().at("file_dialogs");
    EXPECT_EQ(shown.back().at("folder"), true);
}

TEST_F(GamesPage, WithoutAWindowThereIsNoFolderPicker) {
    // The other tests here make their requests without calling build. This one has to call it,
    // because the missing window is an argument of build.
    h.build(false);
    EXPECT_EQ(error_of(h.call("select_game_ini", Json::array({"valorant", false}))), "Seletor de pasta indisponível.");
    EXPECT_EQ(error_of(h.call("select_game_installation", Json::array({"fortnite"}))), "Seletor indisponível.");
}

TEST_F(GamesPage, TheFortniteFolderIsConfirmedOnlyWhereItsExecutableIs) {
    // The answers are a cancel, a folder without the game and the top folder of the installation.
    // The last is accepted although the executable lies deeper, as the refusal text promises for
    // the three folders it names.
    answer_dialogs(Json::array({nullptr, Json::array({"C:\\Users\\Lucas"}), Json::array({"C:\\Program Files\\Epic Games\\Fortnite"})}));
    // A cancel is not an error, and the exact comparison shows that this reply carries no message,
    // unlike a cancel in select_game_ini.
    EXPECT_EQ(data_of(h.call("select_game_installation", Json::array({"fortnite"}))), (Json{{"selected", false}}));
    EXPECT_EQ(error_of(h.call("select_game_installation", Json::array({"fortnite"}))),
              "Não encontramos o executável do Fortnite nesta pasta. Selecione Fortnite, FortniteGame ou Binaries/Win64.");
    EXPECT_EQ(data_of(h.call("select_game_installation", Json::array({"fortnite"}))),
              (Json{{"selected", true}, {"message", "Instalação do Fortnite confirmada. Analise as configurações novamente."}}));
}

TEST_F(GamesPage, TwoFilesGiveAChoiceListAndTheChoiceSelectsOne) {
    // The image already holds one account, so a second account folder makes two valid files and
    // neither can be selected on its own.
    put(std::string(VALORANT_CONFIG) + "\\9a0b7c3d-eu\\Windows\\GameUserSettings.ini", VALORANT);
    const Json offer = data_of(h.call("select_game_ini", Json::array({"valorant"})));
    ASSERT_EQ(offer.at("selected"), false) << offer.dump();
    ASSERT_EQ(offer.at("choices").size(), 2u);
    EXPECT_TRUE(offer.at("choices")[0].at("label").get<std::string>().starts_with("Mais recente · "));
    // Takes the second entry on purpose: the first is the most recent file, and choosing it would
    // not show that the choice itself was followed. The offer id goes along with the choice id,
    // since an unknown one is refused as expired.
    const Json chosen = data_of(h.call("choose_game_configuration",
                                       Json::array({"valorant", offer.at("id"), offer.at("choices")[1].at("id")})));
    EXPECT_EQ(chosen.at("message"), locator::CHOSEN);
}

TEST_F(GamesPage, TheObservationStartsWithTheGameAndEndsOnItsNormalClose) {
    // The image does not run VALORANT, so the observation has no process to watch and must not
    // begin.
    EXPECT_EQ(error_of(h.call("begin_game_config_observation", Json::array({"valorant"}))), activity::OPEN_THE_GAME);
    const Json own = h.sim().read_state().at("user");
    // The process gets the simulated user's own account, in the form DOMAIN\name, so that it looks
    // like a game started by the person who makes the request.
    const std::string account = own.at("domain").get<std::string>() + "\\" + own.at("name").get<std::string>();
    const std::uint32_t pid = platform::sim::SIMULATED_PID_BASE + 900;
    h.sim().put_process(Json{{"pid", pid},
                             {"name", "VALORANT-Win64-Shipping.exe"},
                             {"image_path", "C:\\Riot Games\\VALORANT\\live\\ShooterGame\\Binaries\\Win64\\VALORANT-Win64-Shipping.exe"},
                             {"user", account},
                             {"creation_time", 133700000000000000}});
    const Json started = data_of(h.call("begin_game_config_observation", Json::array({"valorant"})));
    EXPECT_EQ(started.at("message"), activity::STARTED);
    const Json token = started.at("id");
    h.sim().remove_process(pid);
    // The first finish only notes that the game has closed; the file is judged by a second finish
    // with the same token, once the settling time has passed. A game may still be writing its
    // settings at the moment its process ends.
    EXPECT_EQ(data_of(h.call("finish_game_config_observation", Json::array({"valorant", token}))).at("message"), activity::CLOSED);
    // Overwrites the account's existing file with one line more than the VALORANT text, so there
    // is exactly one changed file to identify.
    put(std::string(VALORANT_CONFIG) + "\\6c1f4e2a-na\\Windows\\GameUserSettings.ini", VALORANT + "sg.TextureQuality=1\r\n");
    h.advance_clock(activity::SETTLE_SECONDS);
    const Json done = data_of(h.call("finish_game_config_observation", Json::array({"valorant", token})));
    EXPECT_EQ(done.at("waiting"), false);
    EXPECT_EQ(done.at("message"), activity::IDENTIFIED);
    // A refused start ends the earlier observation too.
    EXPECT_EQ(error_of(h.call("begin_game_config_observation", Json::array({"valorant"}))), activity::OPEN_THE_GAME);
    EXPECT_EQ(error_of(h.call("finish_game_config_observation", Json::array({"valorant", token}))), activity::EXPIRED);
}

// The gaming desktop's Counter-Strike 2 writes its whole video file when its window is closed, as
// the game does on a close from its menu: the file the image holds is a stub the adapter does not
// take, so the written one is the single change. Ended through Task Manager it writes nothing.
TEST_F(GamesPage, TheObservationIdentifiesTheFileTheGameSavesOnANormalClose) {
    constexpr const char* CS2_VIDEO = "C:\\Program Files (x86)\\Steam\\userdata\\84456202\\730\\local\\cfg\\cs2_video.txt";
    // Taken before any case runs. It gives the pid, the creation time and the window, and later
    // puts the process and the window list back for each case.
    const Json state = h.sim().read_state();
    std::uint32_t pid = 0;
    std::uint64_t created = 0;
    for (const auto& process : state.at("processes")) {
        if (process.value("name", std::string()) != "cs2.exe") continue;
        pid = process.at("pid").get<std::uint32_t>();
        created = process.at("creation_time").get<std::uint64_t>();
    }
    // An assertion and not an expectation: with a pid of 0 the cases below would close or
    // terminate nothing and fail for a misleading reason.
    ASSERT_NE(pid, 0u) << "the gaming desktop runs Counter-Strike 2";
    std::uint64_t window = 0;
    // The window is found by its owner's pid, so the close request below goes to the game and not
    // to another window of the desktop.
    for (const auto& w : state.at("top_windows")) {
        if (w.at("pid") == pid) window = w.at("handle").get<std::uint64_t>();
    }
    ASSERT_NE(window, 0u);
    const std::string before = read(CS2_VIDEO);

    struct Case {
        const char* how;
        std::function<void()> end;
        std::string outcome;
    };
    // Each case ends the same process in another way and names the outcome expected after the
    // settling time. The ending is kept as a function because it must run between the start and
    // the finish of the observation. An assertion that fails inside it leaves only that function,
    // so the checks after it still run.
    const std::vector<Case> cases = {
        {"a close of its window", [&] { ASSERT_TRUE(h.sim().top_windows().post_close(window)); },
         std::string(activity::IDENTIFIED)},
        {"an end through Task Manager", [&] { (void)h.sim().processes().terminate(pid, created, 1.0); },
         std::string(activity::NOT_SINGLE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        // The game running again with its window, its file as the image has it.
        put(CS2_VIDEO, before);
        // The earlier case has ended the process and may have rewritten the file, so the file, the
        // process and the window list are all put back before the new observation records its
        // starting point.
        for (const auto& process : state.at("processes")) {
            if (process.at("pid") == pid) h.sim().put_process(process);
        }
        h.sim().update_state([&](Json& now) {
            now["top_windows"] = state.at("top_windows");
            return true;
        });
        const Json started = data_of(h.call("begin_game_config_observation", Json::array({"cs2"})));
        ASSERT_EQ(started.value("message", ""), activity::STARTED) << started.dump();
        c.end();
        // Both endings give the same answer at first, because the process is gone either way. Only
        // the second finish, which looks at the files, can tell them apart.
        EXPECT_EQ(data_of(h.call("finish_game_config_observation", Json::array({"cs2", started.at("id")}))).at("message"),
                  activity::CLOSED);
        h.advance_clock(activity::SETTLE_SECONDS);
        const Json done = h.call("finish_game_config_observation", Json::array({"cs2", started.at("id")}));
        // A saved file gives a normal reply with a message, while the absence of a single changed
        // file is a refusal, so the two branches read the reply in different ways.
        if (c.outcome == activity::IDENTIFIED) {
            EXPECT_EQ(data_of(done).at("message"), activity::IDENTIFIED);
            EXPECT_NE(read(CS2_VIDEO), before) << "the game saved its settings as it closed";
            const Json location = Json::parse(h.read_data_file("cs2_options.location.json").value_or("{}"));
            // The Steam folder as Steam records it (lower case, forward slashes) leads the path.
            EXPECT_EQ(storage::normal_path(location.value("file", "")), storage::normal_path(CS2_VIDEO));
        } else {
            // With no file changed there is nothing to identify, which gets the same refusal as
            // any result other than a single file.
            EXPECT_EQ(error_of(done), c.outcome);
            EXPECT_EQ(read(CS2_VIDEO), before) << "nothing saved the file";
        }
    }
}

TEST_F(GamesPage, CardStatesFollowTheRecordsAndAFailingCheckShowsReview) {
    // The check does nothing in this test, so the analysis inside apply_dbd does not depend on
    // Dead by Daylight being installed on the simulated machine.
    h.options().analysis.game_installation = [](const std::string&) {};
    const Json before = data_of(h.call("optimization_game_states"));
    EXPECT_EQ(before.at("dbd"), "available");
    // A withdrawn game has no card state at all, not even an unavailable one. The names that start
    // with an underscore are not games but extra data in the same object.
    EXPECT_FALSE(before.contains("bedrock"));
    EXPECT_EQ(before.at("minecraft"), "available");
    EXPECT_TRUE(before.at("_windows").contains("minecraft"));
    EXPECT_EQ(before.at("_work"), Json::object());

    apply_dbd();
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("dbd"), "optimized");
    // A value changed outside the program.
    const std::string file = std::string(DBD_CONFIG) + "\\GameUserSettings.ini";
    // The record maps each changed key to the value that was written. The test takes the key from
    // there instead of naming one, so it does not depend on which adjustments the analysis offers.
    const Json record = Json::parse(h.read_data_file("dbd_options.json").value_or("{}"));
    ASSERT_FALSE(record.value("changes", Json::object()).empty()) << record.dump();
    const auto first = record.at("changes").begin();
    const std::string key = first.key();
    const Json target = first.value();
    std::string bytes = read(file);
    const std::string line = key + "=" + target.get<std::string>();
    // The exact line must be in the file, otherwise the replacement below would change nothing and
    // the review state would prove nothing.
    const auto at = bytes.find(line);
    ASSERT_NE(at, std::string::npos) << line;
    // The new value always differs from the recorded one: a target of "0" becomes "1", and any
    // other target, such as "False", becomes "0". The file still reads as a valid INI, so the
    // review state comes from the value alone.
    bytes.replace(at, line.size(), key + "=" + (target == "0" ? "1" : "0"));
    put(file, bytes);
    EXPECT_EQ(data_of(h.call("optimization_game_states")).at("dbd"), "review") << line;
    // A settings file that no longer reads: the game shows review and the others still answer.
    put(file, "not an ini\r\n");
    // The request must succeed as a whole: the failure of one game is kept to its own card, and
    // the state of VALORANT is the same as it would be without it.
    const Json broken = data_of(h.call("optimization_game_states"));
    EXPECT_EQ(broken.at("dbd"), "review");
    EXPECT_EQ(broken.at("valorant"), "available");
}

}  // namespace
}  // namespace velqora::testing
