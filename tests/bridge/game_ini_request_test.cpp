// The INI games through the bridge: analyze_game_ini and apply_game_ini with their refusals and
// the game gate, the games as gate scopes, and their records on every restoration path (the
// page's choices, selective and whole restoration, a game that must close first, a bridge
// without a window).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge_harness.hpp"
#include "recent_point.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;

constexpr const char* CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsClient";
constexpr const char* NO_PROTECTION = "Crie um ponto de restauração nesta proposta para liberar os ajustes do jogo.";
constexpr const char* WITHDRAWN = "Jogo retirado do catálogo. Ajustes anteriores continuam em Restauração.";

// The line ends are CRLF and count as part of the value: the tests compare the whole settings file
// with this text byte for byte, which is why put and read open files in binary mode.
const std::string ORIGINAL =
    "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\n[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n"
    "sg.EffectsQuality=3\r\n";

std::string settings_path() { return std::string(CONFIG) + "\\GameUserSettings.ini"; }

class GameIni : public ::testing::Test {
public:
    // Only options and files are prepared here. Each test calls build itself, so it can first
    // change the simulated state, as the recent-point test does, or later build a second bridge
    // without a window.
    GameIni() {
        // Records each game id that reaches the installation check, so a test can tell whether a
        // request got that far or was refused earlier.
        h.options().analysis.game_installation = [this](const std::string& game) { installed.push_back(game); };
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
        put(settings_path(), ORIGINAL);
        // The file chosen beforehand: the location file in the data folder.
        h.write_data_file("dbd_options.location.json", Json{{"file", settings_path()}}.dump());
    }
    // Members are destroyed in reverse order, so installed would go before h. The hook above
    // writes to installed through this fixture, so the bridge is shut down here, while both
    // members still exist.
    ~GameIni() override { h.destroy(); }

    void put(const std::string& path, const std::string& bytes) {
        // The tests name Windows paths and the simulator maps them to real files on the host. The
        // folders must be created first, because an ofstream does not create them and would write
        // nothing.
        const fsys::path host = h.sim().host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    std::string read(const std::string& path) {
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        // A file that cannot be opened reads as an empty string, so a comparison with ORIGINAL
        // fails on a missing file instead of throwing.
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // The game closed: the desktop's Steam client is not running.
    void close_steam() {
        // The loop walks a copy of the state, so removing a process from the simulator does not
        // disturb the iteration. Names are case-folded because Windows may report them in mixed
        // case.
        const Json state = h.sim().read_state();
        for (const auto& process : state.at("processes")) {
            const std::string name = text::fold_case(process.value("name", std::string()));
            if (name == "steam.exe" || name == "cs2.exe") h.sim().remove_process(process["pid"].get<std::uint32_t>());
        }
    }
    // The game is taken as Json rather than as a string so that the refusal tests can also send a
    // number or null.
    Json analyze(const Json& game = "dbd") {
        return h.call("analyze_game_ini", Json::array({game, Json{{"low_latency", true}}}));
    }
    static Json keys_of(const Json& result) {
        Json keys = Json::array();
        for (const auto& r : result.at("rows")) keys.push_back(r.at("id"));
        return keys;
    }
    // The offer id and the selected keys both come from the given result, so a test can send an
    // older analysis again after time has passed. Every offered row is selected.
    Json apply(const Json& result, const Json& consent = true) {
        return h.call("apply_game_ini", Json::array({"dbd", result.at("id"), keys_of(result), consent}));
    }
    Json approve(const Json& game = "dbd") { return h.call("authorize_local_backups", Json::array({game, nullptr, true})); }
    // An analysed and applied file, protected by a backups approval.
    Json applied() {
        // The order matters: the approval protects the offer that is open when it is given, so it
        // has to come after the analysis and before the apply.
        const Json result = data_of(analyze());
        data_of(approve());
        return data_of(apply(result));
    }

    BridgeHarness h;
    std::vector<std::string> installed;
};

TEST_F(GameIni, WithdrawnAndUnknownGamesAreRefusedBeforeAnyFileIsRead) {
    h.build();
    for (const char* id : {"palworld", "bedrock", "rainbow6", "robloxflags", "ark"}) {
        EXPECT_EQ(error_of(analyze(id)), WITHDRAWN) << id;
        // The id "x" and the key "k" belong to no offer, so getting the withdrawal message shows
        // that the catalogue check comes before the offer is looked up.
        EXPECT_EQ(error_of(h.call("apply_game_ini", Json::array({id, "x", Json::array({"k"}), true}))), WITHDRAWN);
    }
    // Minecraft is not an INI game here, and a number or null is no id at all; the three share one
    // refusal, which differs from the one for withdrawn games.
    for (const Json& id : {Json("minecraft"), Json(3), Json(nullptr)}) {
        EXPECT_EQ(error_of(analyze(id)), "Jogo não reconhecido.") << id.dump();
    }
    EXPECT_TRUE(installed.empty());
}

TEST_F(GameIni, ApplyWaitsForTheGamesProtection) {
    h.build();
    close_steam();
    const Json result = data_of(analyze());
    EXPECT_EQ(installed, std::vector<std::string>{"dbd"});
    EXPECT_FALSE(result.contains("point_confirmed"));
    EXPECT_TRUE(result.contains("mods"));
    ASSERT_FALSE(result.at("rows").empty());
    // Without a point or an approval the apply is refused, and the comparison below proves that
    // not a byte was written before the refusal.
    EXPECT_EQ(error_of(apply(result)), NO_PROTECTION);
    EXPECT_EQ(read(settings_path()), ORIGINAL);

    // A backups approval for this offer holds 300 s.
    EXPECT_EQ(data_of(approve())["id"], result.at("id"));
    // The limit is inclusive: at exactly 300 s the apply still passes, while the second half of
    // the test waits 301 s and is refused.
    h.advance_clock(300);
    const Json rows = data_of(apply(result));
    EXPECT_EQ(rows[0]["status"], "done");
    EXPECT_NE(read(settings_path()), ORIGINAL);

    // An INI game is a gate scope of its own: creating a point needs its live offer.
    EXPECT_EQ(error_of(h.call("create_restore_point", Json::array({"fortnite"}))),
              "Analise o jogo novamente antes de criar o ponto.");
    // The first apply is undone so that the second half starts from a restored file, with an
    // analysis and an approval of its own.
    data_of(h.call("restore", Json::array({true})));
    const Json again = data_of(analyze());
    data_of(approve());
    h.advance_clock(301);
    EXPECT_EQ(error_of(apply(again)), NO_PROTECTION);
}

TEST_F(GameIni, ARecentPointBindsTheOfferAndCreatingOneRenewsIt) {
    put_recent_restore_point(h.sim());
    h.build();
    close_steam();
    const Json result = data_of(analyze());
    EXPECT_EQ(result["point_confirmed"], true);
    EXPECT_EQ(result["point_valid_seconds"], 300);
    // The offer is 200 s old when the point request renews it, then waits another 250 s. That is
    // 450 s after the analysis, beyond the 300 s validity, so the final apply can only pass
    // because the renewal restarted the count.
    h.advance_clock(200);
    // The point is already verified: creating one binds and renews the offer without Windows.
    const Json point = data_of(h.call("create_restore_point", Json::array({"dbd"})));
    EXPECT_EQ(point["already_verified"], true);
    EXPECT_EQ(h.api().ini_game("dbd")->offer->at, h.monotonic());
    h.advance_clock(250);
    EXPECT_EQ(data_of(apply(result))[0]["status"], "done");
}

TEST_F(GameIni, RecordsReachEveryRestorationPath) {
    h.build();
    close_steam();
    applied();
    const Json record = Json::parse(*h.read_data_file("dbd_options.json"));
    const std::string id = record.at("id");

    const Json page = data_of(h.call("inspect_restore"));
    Json mine = Json::array();
    for (const auto& c : page["choices"]) {
        if (c["scope"] == "dbd") mine.push_back(c);
    }
    // The page offers one choice for each changed key of the record, and its id joins the scope,
    // the record id and the key, which is the route the selective restore takes below.
    ASSERT_EQ(mine.size(), record.at("changes").size());
    EXPECT_EQ(mine[0], Json({{"id", "dbd:" + id + ":bUseVSync"}, {"title", "Dead by Daylight · V-Sync"}, {"scope", "dbd"}}));
    bool listed = false;
    for (const auto& r : page["settings_pending"]) listed = listed || r.value("name", "") == "dbd_options";
    EXPECT_TRUE(listed);

    // One key by its route, then the rest with the whole restoration.
    data_of(h.call("restore", Json::array({true, Json::array({"dbd:" + id + ":bUseVSync"})})));
    EXPECT_EQ(Json::parse(*h.read_data_file("dbd_options.json")).at("restored_keys"), Json::array({"bUseVSync"}));
    data_of(h.call("restore", Json::array({true})));
    EXPECT_EQ(read(settings_path()), ORIGINAL);
    EXPECT_TRUE(h.api().pending_snapshot()["settings"].empty());
}

TEST_F(GameIni, AWholeRestorationWaitsForTheGameToClose) {
    h.build();
    close_steam();
    applied();
    // The game starts: its row fails and its scope waits.
    h.sim().put_process(Json{{"pid", platform::sim::SIMULATED_PID_BASE + 600},
                             {"name", "steam.exe"},
                             {"image_path", "C:\\Program Files (x86)\\Steam\\steam.exe"}});
    // The request as a whole succeeds even though the row of this game fails; the failure is
    // reported in the results, not as an error of the call.
    const Json whole = data_of(h.call("restore", Json::array({true})));
    bool failed = false;
    for (const auto& r : whole["results"]) {
        if (r["title"] == "Dead by Daylight") failed = r["status"] == "failed";
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(h.api().game_restore_waiting().count("dbd"), 1u);
    EXPECT_NE(read(settings_path()), ORIGINAL);
    // Still open: the retry leaves it waiting.
    EXPECT_TRUE(h.api().retry_game_restoration().empty());
    close_steam();
    const Json rows = h.api().retry_game_restoration();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "done");
    EXPECT_EQ(read(settings_path()), ORIGINAL);
    EXPECT_EQ(h.api().game_restore_waiting().count("dbd"), 0u);
}

TEST_F(GameIni, AFreshHeadlessBridgeRestoresAPreparedRecord) {
    h.build();
    close_steam();
    const Json result = data_of(analyze());
    data_of(approve());
    // The rename fails: the record stays prepared with the whole original.
    h.sim().arm_fault(platform::sim::Fault{"fail_write", "file:" + settings_path(), "replace", {}, 1, {}});
    EXPECT_FALSE(apply(result)["ok"]);
    // The second bridge has no offer or approval from the first, so what it restores can only come
    // from the record in the data folder.
    h.destroy();
    h.build(false);
    const Json snapshot = h.api().pending_snapshot();
    ASSERT_EQ(snapshot["settings"].size(), 1u);
    EXPECT_EQ(snapshot["settings"][0]["state"], "prepared");
    const Json whole = h.api().restore_work();
    EXPECT_EQ(read(settings_path()), ORIGINAL);
    EXPECT_TRUE(h.api().pending_snapshot()["settings"].empty());
}

}  // namespace
}  // namespace velqora::testing
