// The conflict requests through the bridge: a game key changed after the program's change stays
// pending through a restoration and is written back from the game conflict review; the
// Minecraft adapter's own review; and the restoration conflict overview, each part of which is
// read on its own (the Windows rows over a journal of plain switches, a game review that fails).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "bridge_harness.hpp"
#include "settings_files.hpp"
#include "switch_catalogue.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_conflicts.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;
namespace ua = services::user_adjustments;
using services::user_adjustment_journal::UserAdjustments;

constexpr const char* CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsClient";
constexpr const char* LAUNCHERS = "Não foi possível conferir launchers abertos; tente novamente.";
const std::string ORIGINAL =
    "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\n[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n";

std::string settings_path() { return std::string(CONFIG) + "\\GameUserSettings.ini"; }

// Switches whose values the test sets; a name in `failing` cannot be read.
class Switches : public ua::Backend {
public:
    Json read(const std::string& name) override {
        if (failing.count(name)) throw AdjustmentError("Leitura recusada.");
        return values.at(name);
    }
    void write(const std::string& name, const Json& value) override { values[name] = value; }
    std::map<std::string, Json> values{{"alpha", 0}, {"beta", 0}, {"gamma", 0}, {"delta", 0}};
    std::set<std::string> failing;
};

class ConflictRequests : public ::testing::Test {
public:
    ConflictRequests() {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const char* name : {"alpha", "beta", "gamma", "delta"}) rows.emplace_back(name, std::string("Chave ") + name);
        h.options().adjustments = std::make_shared<UserAdjustments>(h.sim(), h.data_path("user_adjustments.json"),
                                                                    switches, std::make_shared<SwitchCatalogue>(rows));
        h.options().analysis.game_installation = [](const std::string&) {};
        h.options().analysis.inventory = [](const CancelToken&) { return Json::object(); };
        put(settings_path(), ORIGINAL);
        h.write_data_file("dbd_options.location.json", Json{{"file", settings_path()}}.dump());
    }
    ~ConflictRequests() override { h.destroy(); }

    void put(const std::string& path, const std::string& bytes) { settings_files::put_drive(h.sim(), path, bytes); }
    std::string read(const std::string& path) { return settings_files::read_drive(h.sim(), path); }
    void close_steam() {
        const Json state = h.sim().read_state();
        for (const auto& process : state.at("processes")) {
            if (process.value("name", "") == "steam.exe") h.sim().remove_process(process["pid"].get<std::uint32_t>());
        }
    }
    // dbd analysed for low latency and every proposed row applied; the record's changes.
    Json apply_dbd() {
        const Json result = data_of(h.call("analyze_game_ini", Json::array({"dbd", Json{{"low_latency", true}}})));
        Json keys = Json::array();
        for (const auto& row : result.at("rows")) keys.push_back(row.at("id"));
        data_of(h.call("authorize_local_backups", Json::array({"dbd", nullptr, true})));
        data_of(h.call("apply_game_ini", Json::array({"dbd", result.at("id"), keys, true})));
        return Json::parse(*h.read_data_file("dbd_options.json")).at("changes");
    }
    void apply_windows(const std::vector<std::string>& names) {
        const Json list(names);
        auto& journal = h.api().adjustments();
        for (const auto& row : journal.apply(journal.analyze(list), list)) ASSERT_EQ(row["status"], "done") << row.dump();
    }
    Json overview() { return data_of(h.call("review_restore_conflicts")); }

    BridgeHarness h;
    std::shared_ptr<Switches> switches = std::make_shared<Switches>();
};

TEST_F(ConflictRequests, AKeyChangedAfterTheApplyIsRestoredOnlyFromTheReview) {
    h.build();
    close_steam();
    const Json changes = apply_dbd();
    ASSERT_TRUE(changes.contains("sg.ShadowQuality")) << changes.dump();
    // The game sets the shadows to a value neither original nor applied.
    std::string third = "0";
    for (const char* v : {"0", "1", "2"}) {
        if (changes["sg.ShadowQuality"] != v) third = v;
    }
    std::string bytes = read(settings_path());
    bytes.replace(bytes.find("sg.ShadowQuality=") + 17, 1, third);
    put(settings_path(), bytes);

    // The ordinary restoration keeps that key pending.
    const Json whole = data_of(h.call("restore", Json::array({true})));
    bool conflict = false;
    for (const auto& r : whole["results"]) {
        conflict = conflict || (r["status"] == "failed" && r["message"] == "Opção mudou depois da aplicação; use Revisar conflitos.");
    }
    EXPECT_TRUE(conflict) << whole.dump();
    ASSERT_EQ(h.api().pending_snapshot()["settings"].size(), 1u);

    // The review is read-only for the overview counters; the forced restoration is a change.
    const std::uint64_t before = h.api().completed_changes();
    const Json review = data_of(h.call("review_game_conflicts", Json::array({"dbd"})));
    EXPECT_EQ(h.api().completed_changes(), before);
    ASSERT_EQ(review["rows"].size(), 1u) << review.dump();
    EXPECT_EQ(review["rows"][0]["current"], third);
    EXPECT_EQ(review["rows"][0]["before"], "3");
    EXPECT_EQ(h.call("restore_game_conflicts", Json::array({review["id"], Json::array({review["rows"][0]["id"]}), false}))["error"],
              "Revisão inválida ou expirada. Confira novamente.");
    const Json rows = data_of(h.call("restore_game_conflicts", Json::array({review["id"], Json::array({review["rows"][0]["id"]}), true})));
    EXPECT_EQ(rows[0]["status"], "done") << rows.dump();
    // Both restorations ran as changes, the refused one too.
    EXPECT_EQ(h.api().completed_changes(), before + 2);
    EXPECT_EQ(read(settings_path()), ORIGINAL);
    EXPECT_TRUE(h.api().pending_snapshot()["settings"].empty());

    // The Minecraft adapter's own review, and a game outside the review.
    EXPECT_EQ(data_of(h.call("review_minecraft_restore")), (Json{{"id", nullptr}, {"rows", Json::array()}}));
    EXPECT_EQ(h.call("restore_minecraft_conflicts", Json::array({"x", Json::array({"k"}), true}))["error"],
              "Revisão inválida ou expirada. Confira novamente.");
    EXPECT_EQ(h.call("review_game_conflicts", Json::array({"nope"}))["error"], "Jogo de revisão inválido.");
}

TEST_F(ConflictRequests, TheOverviewWithNoRecordsAnywhere) {
    h.build();
    const Json reply = overview();
    std::vector<std::string> fields;
    for (const auto& [key, value] : reply.items()) fields.push_back(key);
    EXPECT_EQ(fields, (std::vector<std::string>{"games", "code", "windows", "pending", "warnings", "launchers"}));
    EXPECT_TRUE(reply["games"]["id"].is_string());
    for (const char* list : {"rows", "warnings", "pending", "missing"}) EXPECT_EQ(reply["games"][list], Json::array());
    EXPECT_EQ(reply["code"], (Json{{"id", nullptr}, {"rows", Json::array()}}));
    EXPECT_EQ(reply["windows"], Json::array());
    EXPECT_EQ(reply["pending"], Json::array());
    // Open launchers cannot be checked before the game closing exists.
    EXPECT_EQ(reply["warnings"], Json::array({LAUNCHERS}));
    EXPECT_TRUE(reply["launchers"].is_null());
    // It issues the game conflict offer the restoration accepts.
    EXPECT_EQ(h.api().game_conflicts().offer->id, reply["games"]["id"]);
}

TEST_F(ConflictRequests, TheGameReviewCoversMinecraftSodiumRobloxThenTheIniGames) {
    h.build();
    std::vector<std::string> ids;
    for (const auto& s : h.api().game_conflicts().services()) ids.push_back(s.id);
    std::vector<std::string> expected{"minecraft", "sodium", "roblox"};
    for (const auto& [id, title] : services::adapter_catalog::NAMES) expected.emplace_back(id);
    EXPECT_EQ(ids, expected);
}

TEST_F(ConflictRequests, WindowsValuesAreOnlyReportedAndOtherChoicesStayPending) {
    h.build();
    apply_windows({"alpha", "beta", "gamma", "delta"});
    switches->values["beta"] = 0;  // back at its original
    switches->values["gamma"] = 7;  // a third value
    switches->failing.insert("delta");
    // Other owners' choices: the Riot limits and the invalid Roblox graphics record (its journal
    // damaged) stay in the overview's list; VS Code's and the games' are covered by their reviews.
    h.write_data_file("robloxflags_options.json", "{not json");
    for (const char* scope : {"valorant_fps_fake", "workcode"}) {
        RestoreOwner owner = journal_owner(RestoreOrder::roblox, scope, [] { return Json::array(); }, [] { return Json::array(); });
        owner.label = scope;
        const std::string s = scope;
        owner.route = {s, {}, [s] { return std::vector<RestoreChoice>{{s + ":x", "Item " + s, s, false, std::nullopt}}; },
                       [](const std::vector<std::string>&) { return Json::array(); }};
        h.api().add_restore_owner(std::move(owner));
    }
    const Json reply = overview();
    EXPECT_EQ(reply["windows"], (Json::array({{{"title", "Chave gamma"},
                                               {"message", "Valor alterado após a aplicação. Preservado; não será "
                                                           "sobrescrito automaticamente."}}})));
    std::vector<std::string> scopes;
    for (const auto& c : reply["pending"]) scopes.push_back(c["scope"]);
    EXPECT_EQ(scopes, (std::vector<std::string>{"manual", "manual", "manual", "manual", "valorant_fps_fake",
                                                "robloxflags_invalid"}));
    EXPECT_EQ(reply["warnings"], (Json::array({LAUNCHERS, "Não foi possível conferir Chave delta. Registro preservado."})));
    // Nothing was written: the Windows journal still holds every record.
    EXPECT_EQ(switches->values["gamma"], 7);
    EXPECT_EQ(h.api().adjustments().pending().size(), 4u);
}

TEST_F(ConflictRequests, AnUnreadableJournalFailsOnlyItsParts) {
    h.build();
    h.write_data_file("user_adjustments.json", "{not json");
    const Json reply = overview();
    EXPECT_TRUE(reply["games"].is_object());
    EXPECT_EQ(reply["windows"], Json::array());
    EXPECT_EQ(reply["warnings"], (Json::array({LAUNCHERS, "Leitura dos ajustes do Windows incompleta. Registro preservado.",
                                               "A lista de outras pendências está incompleta. Confira os logs e a "
                                               "Restauração."})));
    EXPECT_EQ(*h.read_data_file("user_adjustments.json"), "{not json");
}

TEST_F(ConflictRequests, AGameReviewThatFailsAsAWholeLeavesOnlyItsPartEmpty) {
    h.build();
    apply_windows({"alpha", "beta"});
    switches->values["beta"] = 7;
    // A game whose record cannot even be read in the program's own terms takes the whole game
    // review down; the other parts are still checked.
    services::game_conflicts::Service broken;
    broken.id = "broken";
    broken.name = "Quebrado";
    broken.read = []() -> std::optional<Json> { throw InternalError("record reader failed"); };
    h.api().game_conflicts().services().push_back(std::move(broken));
    const Json reply = overview();
    EXPECT_TRUE(reply["games"].is_null()) << reply.dump();
    EXPECT_EQ(reply["code"], (Json{{"id", nullptr}, {"rows", Json::array()}}));
    EXPECT_EQ(reply["windows"].size(), 1u) << reply.dump();
    EXPECT_EQ(reply["warnings"], (Json::array({LAUNCHERS, "Não foi possível conferir jogos. Os registros foram preservados."})));
    // No game offer is left for a restoration to take.
    EXPECT_FALSE(h.api().game_conflicts().offer.has_value());
    EXPECT_EQ(h.api().adjustments().pending().size(), 2u);
}

}  // namespace
}  // namespace velqora::testing
