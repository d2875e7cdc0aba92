// Roblox through the bridge: the folder request, the review of the preferences with the optional
// flags of the installed version, the apply behind the game's protection, a restore point that
// renews the flag offer with the base one, the card state, and every restoration path: a choice
// restored alone, a damaged flag journal offered as its one explaining choice, a whole
// restoration with Roblox open that waits for it to close, and an update that takes the flags'
// version folder away.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "velqora/platform/sim/restore_points.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/roblox_bundle.hpp"
#include "velqora/services/game_config/roblox_options.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;

// The preferences file sits directly in the Roblox folder, the flags file under a folder named
// after the installed version. The version name has to match the one on the simulated machine, and
// a Roblox update therefore makes the flags path disappear.
constexpr const char* FOLDER = "C:\\Users\\maria\\AppData\\Local\\Roblox";
constexpr const char* XML = "C:\\Users\\maria\\AppData\\Local\\Roblox\\GlobalBasicSettings_13.xml";
constexpr const char* FLAGS =
    "C:\\Users\\maria\\AppData\\Local\\Roblox\\Versions\\version-4f6d2e1b9a8c7d05\\ClientSettings\\ClientAppSettings.json";

// The constructor only chooses the machine; each test calls h.build() itself, so that it can first
// change the machine's state, as the restore point test does.
class Roblox : public ::testing::Test {
public:
    Roblox() : h("home-notebook") {
        // The installation step does nothing and the inventory is an empty object, which keeps the
        // analyses to what the simulated Roblox folder holds. Both are set before a test builds
        // the bridge.
        h.options().analysis.game_installation = [](const std::string&) {};
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
    }
    ~Roblox() override { h.destroy(); }

    std::string read(const std::string& path) {
        // Binary mode keeps line endings as they are, so comparisons are byte for byte. A file
        // that cannot be opened reads as an empty string.
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool exists(const std::string& path) { return fsys::exists(h.sim().host_path(path)); }
    void close_roblox() {
        // The loop walks a copy of the state, so removing processes does not disturb it. Folding
        // the case lets "RobloxPlayerBeta.exe" match the prefix "roblox".
        const Json state = h.sim().read_state();
        for (const auto& process : state.at("processes")) {
            const std::string name = text::fold_case(process.value("name", std::string()));
            if (name.starts_with("roblox")) h.sim().remove_process(process["pid"].get<std::uint32_t>());
        }
    }
    void open_roblox() {
        h.sim().put_process(Json{{"pid", platform::sim::SIMULATED_PID_BASE + 700},
                                 {"name", "RobloxPlayerBeta.exe"},
                                 {"image_path", "C:\\Users\\maria\\AppData\\Local\\Roblox\\Versions\\version-4f6d2e1b9a8c7d05\\RobloxPlayerBeta.exe"}});
    }
    // The third argument is the frame rate choice: the last test puts "no" in that place and is
    // refused for it.
    Json analyze() { return data_of(h.call("analyze_roblox", Json::array({true, nullptr, true}))); }
    // The base and two flags applied under a backups approval.
    Json applied() {
        // The order matters: the analysis supplies both identifiers, the approval lifts the
        // protection that otherwise refuses the apply, and the apply then sends the base's
        // identifier and, in its own object, the flags' one with the two names selected.
        const Json review = analyze();
        data_of(h.call("authorize_local_backups", Json::array({"roblox", nullptr, true})));
        const Json advanced{{"id", review["advanced"]["id"]},
                            {"selected", Json::array({"FIntFRMMinGrassDistance", "FIntFRMMaxGrassDistance"})}};
        return data_of(h.call("apply_roblox", Json::array({review["id"], true, advanced})));
    }

    BridgeHarness h;
};

TEST_F(Roblox, TheReviewAppliesTheBaseAndTwoFlagsAndRestorationUndoesBoth) {
    h.build();
    close_roblox();
    const std::string original = read(XML);
    EXPECT_EQ(data_of(h.call("select_roblox_folder", Json::array({true}))).at("folder"), FOLDER);
    const Json review = analyze();
    EXPECT_EQ(review["advanced"]["available"], true);
    // Tried before applied() gives its approval. The review is valid, so the refusal comes from
    // the missing protection alone.
    EXPECT_EQ(error_of(h.call("apply_roblox", Json::array({review["id"], true}))),
              "Crie um ponto de restauração nesta proposta para liberar os ajustes do jogo.");
    const Json rows = applied();
    // Two rows belong to the flags, so at least one more must come from the base preferences.
    ASSERT_GE(rows.size(), 3u);
    for (const auto& r : rows) EXPECT_EQ(r["status"], "done") << r.dump();
    EXPECT_TRUE(exists(FLAGS));
    EXPECT_NE(read(XML), original);
    EXPECT_EQ(data_of(h.call("optimization_game_states"))["roblox"], "optimized");
    // The same request succeeded at the start of the test; what blocks it now is the applied
    // change that has not been restored.
    EXPECT_EQ(error_of(h.call("select_roblox_folder", Json::array({true}))), "Restaure o Roblox antes de mudar de pasta.");

    // One preference alone by its route, then the whole restoration.
    const Json page = data_of(h.call("inspect_restore"));
    // Base preferences and flags have separate scopes on the restore page, and each of the two
    // applied flags is a choice of its own.
    std::vector<std::string> roblox, flags;
    for (const auto& c : page["choices"]) {
        if (c["scope"] == "roblox") roblox.push_back(c["id"]);
        if (c["scope"] == "robloxflags") flags.push_back(c["id"]);
    }
    ASSERT_FALSE(roblox.empty());
    EXPECT_EQ(flags.size(), 2u);
    // Restoring one choice records one key and moves the card from "optimized" to "partial". The
    // call without a list then undoes the rest, and the card returns to "available".
    data_of(h.call("restore", Json::array({true, Json::array({roblox[0]})})));
    EXPECT_EQ(Json::parse(*h.read_data_file("roblox_options.json")).at("restored_keys").size(), 1u);
    EXPECT_EQ(data_of(h.call("optimization_game_states"))["roblox"], "partial");
    data_of(h.call("restore", Json::array({true})));
    EXPECT_EQ(read(XML), original);
    EXPECT_FALSE(exists(FLAGS));
    EXPECT_EQ(data_of(h.call("optimization_game_states"))["roblox"], "available");
}

TEST_F(Roblox, APointForRobloxRenewsTheFlagOfferWithTheBase) {
    // The point is put in place before the build and the analysis. It is 3600 s old, and the
    // analysis accepts it as confirmed, so the later request finds it already verified.
    h.sim().update_state([&](Json& s) {
        s["system_restore"]["enabled"] = true;
        s["system_restore"]["points"] = Json::array(
            {{{"sequence", 7},
              {"description", "Windows Update"},
              {"type", "APPLICATION_INSTALL"},
              {"creation_time", platform::sim::wmi_date(h.sim().clock().utc_now() - std::chrono::seconds(3600))}}});
        return true;
    });
    h.build();
    close_roblox();
    const Json review = analyze();
    EXPECT_EQ(review["point_confirmed"], true);
    h.advance_clock(200);
    EXPECT_EQ(data_of(h.call("create_restore_point", Json::array({"roblox"})))["already_verified"], true);
    // The base, the flags and the bundle that joins them each keep their own time, so all three
    // must move to the present. One left behind would still count from the analysis, 200 s
    // earlier.
    EXPECT_EQ(h.api().roblox().offer->at, h.monotonic());
    EXPECT_EQ(h.api().ini_game("robloxflags")->offer->at, h.monotonic());
    EXPECT_EQ(h.api().roblox_bundle().offer->at, h.monotonic());
    // 250 s later the flags still apply: 450 s after the analysis, 250 after the renewal.
    h.advance_clock(250);
    // These are the identifiers of the first review: the renewal changes the offers' time but
    // keeps them valid.
    const Json advanced{{"id", review["advanced"]["id"]}, {"selected", Json::array({"FIntDebugForceMSAASamples"})}};
    const Json rows = data_of(h.call("apply_roblox", Json::array({review["id"], true, advanced})));
    EXPECT_EQ(rows.back()["status"], "done");
    EXPECT_TRUE(exists(FLAGS));
}

TEST_F(Roblox, ADamagedFlagJournalIsOneChoiceThatTouchesNoFile) {
    h.build();
    close_roblox();
    applied();
    Json record = Json::parse(*h.read_data_file("robloxflags_options.json"));
    // Only this field changes. The record still parses as JSON, so it is the validation of its
    // content that rejects it.
    record["after_hash"] = std::string(64, '0');
    h.write_data_file("robloxflags_options.json", record.dump(2));
    const std::string damaged = *h.read_data_file("robloxflags_options.json");
    const std::string flags_file = read(FLAGS);
    const Json page = data_of(h.call("inspect_restore"));
    // Both scopes are gathered because a sound record would give two choices here, one for each
    // flag. A single entry proves that the explaining choice replaces them and is not added to
    // them.
    std::vector<Json> mine;
    for (const auto& c : page["choices"]) {
        if (c["scope"] == "robloxflags_invalid" || c["scope"] == "robloxflags") mine.push_back(c);
    }
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0], Json({{"id", "robloxflags:invalid"}, {"title", "Roblox · backup preservado para revisão"},
                             {"scope", "robloxflags_invalid"}}));
    const Json reply = data_of(h.call("restore", Json::array({true, Json::array({"robloxflags:invalid"})})));
    EXPECT_EQ(reply["results"], Json::array({Json{{"title", "Roblox · backup preservado"},
                                                  {"status", "failed"},
                                                  {"message", "O backup não passou na validação. Nenhum arquivo foi "
                                                              "alterado ou apagado; envie o arquivo "
                                                              "robloxflags_options.json para análise."}}}));
    // Both files are compared with the copies taken after the damage, so a repair or a rewrite of
    // the record would also fail the test.
    EXPECT_EQ(*h.read_data_file("robloxflags_options.json"), damaged);
    EXPECT_EQ(read(FLAGS), flags_file);
}

TEST_F(Roblox, AWholeRestorationWithRobloxOpenWaits) {
    h.build();
    close_roblox();
    applied();
    open_roblox();
    data_of(h.call("restore", Json::array({true})));
    // The restoration is kept under the game's name while its process is open. Nothing retries it
    // in this test until retry_game_restoration() is called, which is why Roblox is closed first.
    EXPECT_EQ(h.api().game_restore_waiting().count("roblox"), 1u);
    close_roblox();
    h.api().retry_game_restoration();
    EXPECT_EQ(h.api().game_restore_waiting().count("roblox"), 0u);
    EXPECT_TRUE(h.api().roblox().pending().empty());
}

TEST_F(Roblox, AnUpdateAfterTheApplyClosesTheFlagRecordAndFreesTheFolder) {
    h.build();
    close_roblox();
    const std::string original = read(XML);
    const std::string version = "C:\\Users\\maria\\AppData\\Local\\Roblox\\Versions\\version-4f6d2e1b9a8c7d05";
    const std::string newer = "C:\\Users\\maria\\AppData\\Local\\Roblox\\Versions\\version-9c3e5a7b1d2f4e60";
    // Roblox updates itself right after the flags were written, taking their folder with it.
    h.sim().arm_fault(platform::sim::Fault{"update_at", "game_ini.before_applied", "",
                                           Json{{"folder", version}, {"new_folder", newer}}, 1, ""});
    applied();
    EXPECT_FALSE(exists(FLAGS));
    EXPECT_EQ(error_of(h.call("select_roblox_folder", Json::array({true}))), "Restaure o Roblox antes de mudar de pasta.");

    // The whole restoration brings the preferences back and closes the flags it can no longer reach.
    const Json reply = data_of(h.call("restore", Json::array({true})));
    // Two flags were applied, so two rows must carry this message. They count as closed, not
    // failed, although their file went away with the old version's folder.
    std::size_t closed = 0;
    for (const auto& r : reply["results"]) {
        EXPECT_NE(r["status"], "failed") << r.dump();
        if (r["message"] == "Opção ausente: registro encerrado sem recriar a chave. Backup original preservado.") ++closed;
    }
    EXPECT_EQ(closed, 2u) << reply.dump();
    EXPECT_EQ(read(XML), original);
    EXPECT_TRUE(h.api().ini_game("robloxflags")->pending().empty());
    // The restoration must not carry the flags over to the new version: its folder stays without a
    // ClientSettings directory.
    EXPECT_FALSE(exists(newer + "\\ClientSettings"));

    // The folder can be chosen again, and the new version's flags are offered.
    data_of(h.call("select_roblox_folder", Json::array({true})));
    const Json review = analyze();
    EXPECT_EQ(review["advanced"]["available"], true) << review["advanced"].dump();
    // After the folder is chosen and analysed again, the flags adapter points at the new version's
    // file, so later changes no longer aim at the removed path.
    EXPECT_EQ(h.api().ini_game("robloxflags")->selected_file(), newer + "\\ClientSettings\\ClientAppSettings.json");
}

TEST_F(Roblox, RequestsRefuseWhatTheyCannotTake) {
    h.build();
    close_roblox();
    // Each refusal comes from a string standing where a boolean belongs, and each has its own
    // message, so a mix-up between arguments would show.
    EXPECT_EQ(error_of(h.call("select_roblox_folder", Json::array({"yes"}))), "Escolha de pasta inválida.");
    EXPECT_EQ(error_of(h.call("analyze_roblox", Json::array({true, nullptr, "no"}))), "Escolha de FPS inválida.");
    EXPECT_EQ(data_of(h.call("game_status", Json::array({"roblox"}))), (Json{{"running", false}}));
}

}  // namespace
}  // namespace velqora::testing
