// The installed-games batch through the bridge on the gaming desktop (Fortnite and VALORANT with
// their settings files, Counter-Strike 2, Apex and GTA V installed): the groups and their rules,
// the apply's refusals before and after the batch is consumed, the renewals that keep a batch
// alive, and the read-only preparation of the overview, which writes nothing and leaves the live
// offers and batch as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bridge_harness.hpp"
#include "jar_files.hpp"
#include "lock_holder.hpp"
#include "recent_point.hpp"
#include "velqora/base/text.hpp"
#include "velqora/bridge/installed_game_batch.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/sodium_options.hpp"

namespace velqora::testing {
namespace {

namespace fsys = std::filesystem;
namespace batch = installed_game_batch;

// The path as the simulated PC sees it. read and put turn it into a host file through host_path,
// while the simulator's own file calls take it unchanged.
constexpr const char* FORTNITE =
    "C:\\Users\\Lucas\\AppData\\Local\\FortniteGame\\Saved\\Config\\WindowsClient\\GameUserSettings.ini";
// The answer to an apply when neither a restore point nor approved local backups protect the PC.
// It is compared whole, so a change of wording must be made here too.
constexpr const char* NO_PC_PROTECTION = "Crie um ponto de restauração confirmado pelo Windows para liberar os ajustes.";

// A weak PC: every game gets a lighter proposal.
Json weak_inventory() {
    // 4294967296 bytes is 4 × 1024³, so 4 GiB of memory, beside two physical cores and integrated
    // graphics. Changing these values can change which rows are proposed, and with them the
    // selections that the tests build.
    return Json{{"ram_total", 4294967296LL}, {"cpu_logical", 4}, {"cpu_physical", 2}, {"gpus", {"Intel(R) UHD Graphics 620"}}};
}

// The pointer leads into the reply passed in, so that reply must be a named object that outlives
// its use. A game missing from the list gives null, and most callers dereference at once because
// their image is expected to list the game.
const Json* group_of(const Json& reply, const std::string& game) {
    for (const auto& g : reply.at("games")) {
        if (g.at("game") == game) return &g;
    }
    return nullptr;
}

// The order of the rows is kept, so comparing two of these lists also compares the order in which
// the rows are offered.
Json ids_of(const Json& rows) {
    Json ids = Json::array();
    for (const auto& r : rows) ids.push_back(r.at("id"));
    return ids;
}

// Comparing two of these maps shows a file that was added, removed, renamed or changed. An empty
// folder or a file rewritten with the same bytes leaves the map equal.
std::map<std::string, std::string> folder_bytes(const fsys::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fsys::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // Binary mode keeps line endings as they are on disk, so a change from CRLF to LF would
        // count as a difference.
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        out[fsys::relative(entry.path(), root).string()] = bytes.str();
    }
    return out;
}

// The fixture prepares the machine but does not build the bridge. Each test calls h.build()
// itself, after it has placed the files, restore points or hooks that must exist before the bridge
// starts. Reviews, batches and offers then live in the bridge, and the helpers below either go
// through its calls or look straight into its offers.
class InstalledBatch : public ::testing::Test {
public:
    explicit InstalledBatch(const char* image = "gaming-desktop") : h(image) {
        // Set before any build, so every analysis of the test takes its hardware from here and not
        // from the image.
        h.options().analysis.inventory = [](const CancelToken&) { return weak_inventory(); };
    }
    ~InstalledBatch() override { h.destroy(); }

    // A file that cannot be opened yields an empty string and no error, so a mistyped path shows
    // up as a failed comparison later on.
    std::string read(const std::string& path) {
        std::ifstream in(h.sim().host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Missing parent folders are created and an existing file is replaced whole. The stream is a
    // temporary that closes at the end of its statement, so the bytes are on disk when this
    // returns.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = h.sim().host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    Json analyze_pc() { return data_of(h.call("analyze", Json::array({nullptr}))); }
    Json analyze() { return data_of(h.call("analyze_installed_game_batch")); }
    // Returns the raw reply, so a caller can pass it to data_of for a success or to error_of for a
    // refusal. Consent is Json and not bool because one test sends it as text.
    Json apply(const Json& token, const Json& selected, const Json& consent = true) {
        return h.call("apply_installed_game_batch", Json::array({token, selected, consent}));
    }
    // A PC review and the batch analysed after it, both protected by the user's approval of local
    // backups.
    Json protected_batch() {
        // The approval below names this review by its settings_id, so the review has to come
        // first. The batch is analysed between the two, and its token stays usable after the
        // approval.
        const Json review = analyze_pc();
        const Json reply = analyze();
        data_of(h.call("authorize_local_backups", Json::array({nullptr, review.at("settings_id"), true})));
        return reply;
    }
    // The Fortnite rows of a batch as selection identifiers.
    static Json fortnite_selection(const Json& reply) {
        // Needs a Fortnite group in the reply, since the result of group_of is dereferenced
        // unchecked. A row id such as key becomes fortnite:key, and tests that need the bare id
        // back drop those first nine characters with substr(9).
        Json out = Json::array();
        for (const auto& id : ids_of(group_of(reply, "fortnite")->at("rows"))) out.push_back("fortnite:" + id.get<std::string>());
        return out;
    }
    // Reads the time kept in the live batch, not one from a reply. A batch must be held when this
    // is called, because the optional is dereferenced unchecked.
    double batch_at() { return h.api().offers().installed_game_batch->at("at").get<double>(); }

    BridgeHarness h;
};

TEST_F(InstalledBatch, TheReplyHasItsShapeAndEveryGroupItsRules) {
    h.build();
    const Json reply = analyze();
    // The names are gathered in iteration order and compared as a list, so this pins the order of
    // the members as well as their presence.
    std::vector<std::string> members;
    for (const auto& [key, value] : reply.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"automatic_selected", "id", "games", "ready", "warning", "point_confirmed"}));
    EXPECT_EQ(reply["id"], h.api().installed_batch_id());
    EXPECT_EQ(reply["id"].get<std::string>().size(), 32u);
    EXPECT_TRUE(reply["warning"].is_null());

    // Games in the order of the game tables; each with the members of a group, in order.
    Json games = Json::array();
    std::size_t offered = 0;
    // Adds up the offered rows of all groups. The total is compared with ready below, which shows
    // that ready counts rows a user can choose and leaves the blocked ones out.
    for (const auto& g : reply["games"]) {
        games.push_back(g["game"]);
        std::vector<std::string> keys;
        for (const auto& [key, value] : g.items()) keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"game", "title", "rows", "blocked_rows", "message", "mods",
                                                  "availability", "blocked_count", "recognized_count"}))
            << g.dump();
        offered += g["rows"].size();
    }
    EXPECT_EQ(games, Json::array({"fortnite", "valorant", "cs2", "apex", "gta"}));
    EXPECT_EQ(reply["ready"], offered);

    const Json& fortnite = *group_of(reply, "fortnite");
    EXPECT_EQ(fortnite["title"], "Fortnite");
    EXPECT_EQ(fortnite["availability"], "ready");
    EXPECT_FALSE(fortnite["rows"].empty());
    EXPECT_GT(fortnite["recognized_count"].get<int>(), 0);
    // Only offered rows are preselected, as group and row id.
    for (const auto& id : reply["automatic_selected"]) {
        const std::string text = id.get<std::string>();
        // The split is at the first colon because a row id may hold one itself:
        // roblox:advanced:FIntDebugForceMSAASamples is the group roblox and the row
        // advanced:FIntDebugForceMSAASamples.
        const auto colon = text.find(':');
        ASSERT_NE(colon, std::string::npos);
        const Json* g = group_of(reply, text.substr(0, colon));
        ASSERT_NE(g, nullptr) << text;
        const Json ids = ids_of(g->at("rows"));
        EXPECT_NE(std::find(ids.begin(), ids.end(), Json(text.substr(colon + 1))), ids.end()) << text;
    }

    // A game whose file the locator does not find: unconfirmed, its reason on one blocked row.
    const Json& apex = *group_of(reply, "apex");
    EXPECT_EQ(apex["availability"], "unconfirmed");
    EXPECT_TRUE(apex["rows"].empty());
    ASSERT_EQ(apex["blocked_rows"].size(), 1u);
    EXPECT_EQ(apex["blocked_rows"][0]["id"], "inventory-unavailable");
    // The row's reason is built from the group's own message behind a fixed prefix, so the two
    // texts must stay in step.
    EXPECT_EQ(apex["blocked_rows"][0]["reason"], "Não disponível para este notebook ou PC: " + apex["message"].get<std::string>());
    EXPECT_EQ(apex["mods"]["limited"], true);

    // The same call without an argument succeeded above, so the refusal is for the value given as
    // scope.
    EXPECT_EQ(error_of(h.call("analyze_installed_game_batch", Json::array({1}))), "Escopo inválido.");
}

TEST_F(InstalledBatch, TheScopeIsRefusedBeforeTheLock) {
    auto& api = h.build();
    // Keeps the action lock taken by another change for the whole test. A call that went for the
    // lock before checking its argument would have to wait here.
    Holder held(api, "apply_power_plan");
    // An explicit null is refused like the number and the text, although leaving the argument out
    // is accepted.
    for (const Json& scope : {Json(1), Json("true"), Json(nullptr)}) {
        EXPECT_EQ(error_of(h.call("analyze_installed_game_batch", Json::array({scope}))), "Escopo inválido.") << scope;
    }
    // No caller is queued for the lock, so the refusals were given without asking for it.
    EXPECT_EQ(api.action_waiters(), 0);
}

TEST_F(InstalledBatch, AGameOpenDuringTheAnalysisShowsEveryRowBlocked) {
    h.build();
    h.sim().put_process(Json{{"pid", platform::sim::SIMULATED_PID_BASE + 900},
                             {"name", "FortniteClient-Win64-Shipping.exe"},
                             {"image_path",
                              "C:\\Program Files\\Epic Games\\Fortnite\\FortniteGame\\Binaries\\Win64\\FortniteClient-Win64-"
                              "Shipping.exe"}});
    // Protection is in place even though the game is open. The refusal at the end therefore comes
    // from the selection and not from a missing backup.
    const Json reply = protected_batch();
    const Json& fortnite = *group_of(reply, "fortnite");
    EXPECT_EQ(fortnite["availability"], "running");
    EXPECT_EQ(fortnite["message"], "Feche o jogo e o launcher para liberar os ajustes reconhecidos.");
    EXPECT_TRUE(fortnite["rows"].empty());
    EXPECT_GT(fortnite["blocked_count"].get<int>(), 0);
    ASSERT_FALSE(fortnite["blocked_rows"].empty());
    for (const auto& row : fortnite["blocked_rows"]) EXPECT_EQ(row["available"], false);
    EXPECT_EQ(fortnite["blocked_rows"][0]["reason"], fortnite["message"]);
    // Nothing of it can be chosen.
    const Json blocked_id = "fortnite:" + fortnite["blocked_rows"][0]["id"].get<std::string>();
    // The reply shows this id, but the apply accepts rows that were offered and not rows that were
    // merely displayed.
    EXPECT_EQ(error_of(apply(reply["id"], Json::array({blocked_id}))), "Escolha somente os ajustes revisados.");
}

TEST_F(InstalledBatch, AReadOnlySettingsFileIsUnavailable) {
    h.build();
    // The attribute must be set before the analysis, which decides there and then whether the
    // group has rows to offer.
    h.sim().fs().set_attributes(FORTNITE, platform::ATTR_READONLY);
    const Json reply = analyze();
    const Json& fortnite = *group_of(reply, "fortnite");
    EXPECT_EQ(fortnite["availability"], "unavailable");
    EXPECT_EQ(fortnite["message"], "Não disponível para este notebook ou PC: arquivo de configuração somente leitura.");
    EXPECT_TRUE(fortnite["rows"].empty());
    ASSERT_FALSE(fortnite["blocked_rows"].empty());
    for (const auto& row : fortnite["blocked_rows"]) {
        EXPECT_EQ(row["available"], false);
        EXPECT_EQ(row["reason"], fortnite["message"]);
    }
    // The stored batch holds no keys for the group, so an apply has nothing of Fortnite to match a
    // selection against.
    EXPECT_FALSE(h.api().offers().installed_game_batch->at("keys").contains("fortnite"));
}

TEST_F(InstalledBatch, AnIniGameWithARecordIsPendingAndOffersOnlyOtherKeys) {
    h.build();
    const Json first = protected_batch();
    // One row is enough to leave a record, and it leaves the other keys free to be offered again.
    const Json selection = Json::array({fortnite_selection(first)[0]});
    ASSERT_FALSE(data_of(apply(first["id"], selection)).empty());
    // The apply used up the first batch, so the pending state is read from a new analysis.
    const Json again = analyze();
    const Json& fortnite = *group_of(again, "fortnite");
    EXPECT_EQ(fortnite["availability"], "pending");
    // Drops the nine characters of fortnite: to get the bare row id that the group lists.
    const std::string applied = selection[0].get<std::string>().substr(9);
    const Json ids = ids_of(fortnite["rows"]);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), Json(applied)), ids.end()) << fortnite.dump();
}

TEST_F(InstalledBatch, AppliedRowsAreRetitledAndTheBatchServesOnce) {
    h.build();
    const std::string original = read(FORTNITE);
    const Json reply = protected_batch();
    const Json selection = fortnite_selection(reply);
    // The reply is that of the adapter with the game's name put before each title, which lets rows
    // of several games stand in one list.
    const Json rows = data_of(apply(reply["id"], selection));
    ASSERT_FALSE(rows.empty());
    for (const auto& row : rows) {
        EXPECT_EQ(row["status"], "done") << row.dump();
        EXPECT_TRUE(row["title"].get<std::string>().starts_with("Fortnite · ")) << row.dump();
    }
    EXPECT_NE(read(FORTNITE), original);
    // A successful apply clears the live batch. The second try with the same token is then
    // answered as expired, even though no time has passed.
    EXPECT_FALSE(h.api().offers().installed_game_batch.has_value());
    EXPECT_EQ(error_of(apply(reply["id"], selection)), "Lote expirado. Analise novamente.");
}

TEST_F(InstalledBatch, TheApplyRefusesBeforeConsumingTheBatch) {
    h.build();
    const Json reply = protected_batch();
    const Json token = reply["id"];
    const Json fortnite = fortnite_selection(reply);
    // These ids are unknown as well as too many. The answer is the one for a malformed selection
    // and not the one for unreviewed rows, so the form is checked before the rows are looked up.
    Json many = Json::array();
    for (int i = 0; i < 1001; ++i) many.push_back("fortnite:key" + std::to_string(i));
    Json twice = Json::array({fortnite[0], fortnite[0]});
    const Json blocked = "apex:inventory-unavailable";
    struct Case {
        const char* name;
        Json token;
        Json selected;
        Json consent;
        std::string error;
    };
    // The cases run from consent and token through the form of the list to its rows. The last one
    // joins a valid Fortnite row id to the group cs2, which shows that group and row are matched
    // as a pair.
    const Case cases[] = {
        {"consent given as text", token, fortnite, "true", "Lote expirado. Analise novamente."},
        {"another token", "outro", fortnite, true, "Esta confirmação pertence a outra revisão. Confirme a proteção na análise atual."},
        {"1,001 identifiers", token, many, true, "Seleção inválida."},
        {"not a list", token, "fortnite:x", true, "Seleção inválida."},
        {"a repeated identifier", token, twice, true, "Seleção inválida."},
        {"an identifier without a colon", token, Json::array({"fortnite"}), true, "Escolha somente os ajustes revisados."},
        {"a row only shown blocked", token, Json::array({blocked}), true, "Escolha somente os ajustes revisados."},
        {"a row of another group", token, Json::array({"cs2:" + fortnite[0].get<std::string>().substr(9)}), true,
         "Escolha somente os ajustes revisados."},
    };
    const std::string original = read(FORTNITE);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(apply(c.token, c.selected, c.consent)), c.error);
        // The batch must still be there after each refusal; that is what lets one token serve all
        // eight cases.
        EXPECT_EQ(h.api().installed_batch_id(), token);
    }
    EXPECT_EQ(read(FORTNITE), original);
    // An empty selection is accepted and applies nothing.
    EXPECT_EQ(data_of(apply(token, Json::array())), Json::array());
}

TEST_F(InstalledBatch, AGroupThatFailsIsOneFailedRowAndTheNextGroupStillRuns) {
    h.build();
    const Json reply = protected_batch();
    const Json* valorant = group_of(reply, "valorant");
    ASSERT_FALSE(valorant->at("rows").empty());
    Json selection = fortnite_selection(reply);
    // The VALORANT row goes last, so the group that fails comes first and the one after it shows
    // whether the run went on.
    selection.push_back("valorant:" + valorant->at("rows")[0]["id"].get<std::string>());
    // Fortnite's file changes after the analysis: its adapter refuses at apply time.
    put(FORTNITE, read(FORTNITE) + "\r\n");
    // The extra line break alters no setting, yet it is enough for a refusal: the file has to be
    // the very one that was analysed. The rows that can still be written belong to VALORANT.
    const Json rows = data_of(apply(reply["id"], selection));
    ASSERT_GE(rows.size(), 2u);
    // A failed group is reported under the bare game name, without the separator and setting title
    // that applied rows carry.
    EXPECT_EQ(rows[0]["title"], "Fortnite");
    EXPECT_EQ(rows[0]["status"], "failed");
    EXPECT_TRUE(rows[0]["message"].get<std::string>().ends_with(" Confira Restauração antes de repetir.")) << rows[0].dump();
    EXPECT_EQ(rows[1]["status"], "done") << rows[1].dump();
    EXPECT_TRUE(rows[1]["title"].get<std::string>().starts_with("VALORANT · "));
}

TEST_F(InstalledBatch, ABatchPastItsTimeIsRefusedUnlessTheProtectedReviewRenewsIt) {
    h.build();
    // Protected: the apply renews the review, and with it the batch and the offers it holds.
    const Json reply = protected_batch();
    // At 301 seconds an unrenewed batch is too old, as the test of the consumed review shows at
    // the same age. Success here therefore depends on the renewal.
    h.advance_clock(301);
    const Json rows = data_of(apply(reply["id"], fortnite_selection(reply)));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0]["status"], "done") << rows.dump();
}

TEST_F(InstalledBatch, EachRenewalPathMovesTheBatchAndItsOffers) {
    // Placed before the build and the analyses, so that the batch reports a confirmed point.
    put_recent_restore_point(h.sim());
    h.build();
    struct Path {
        const char* name;
        // Takes the review of the current round, because a renewal must name the settings_id it
        // belongs to. The path through a restore point has no use for it.
        std::function<void(const Json& review)> renew;
    };
    const Path paths[] = {
        {"a PC point bound to the review",
         [&](const Json&) { data_of(h.call("create_restore_point")); }},
        {"the protected review renewed",
         [&](const Json& review) { h.api().renew_pc_review(review.at("settings_id")); }},
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path.name);
        // Both paths start from a fresh review and batch, so the second cannot pass on what the
        // first renewed.
        const Json review = analyze_pc();
        const Json reply = analyze();
        EXPECT_EQ(reply["point_confirmed"], true);
        // Moves the clock while the batch is still valid. Without this step the time of the
        // analysis and that of the renewal would be equal, and the checks below would prove
        // nothing.
        h.advance_clock(200);
        path.renew(review);
        EXPECT_EQ(batch_at(), h.monotonic());
        // The game's adapter keeps its own offer with its own time. Moving the batch alone would
        // leave an offer that ages out beneath it.
        EXPECT_EQ(h.api().ini_game("fortnite")->offer->at, h.monotonic());
    }
}

TEST_F(InstalledBatch, TheBatchApplyRenewsTheBatchAndAConsumedReviewLeavesItToExpire) {
    put_recent_restore_point(h.sim());
    h.build();
    // No capture program: the review's rows are not held back for a live.
    h.sim().update_state([](Json& s) {
        Json kept = Json::array();
        for (const auto& p : s["processes"]) {
            // Copies the processes that stay into a new list, so nothing is erased from the list
            // being walked.
            if (p["name"] != "obs64.exe") kept.push_back(p);
        }
        s["processes"] = kept;
        return true;
    });
    const Json review = analyze_pc();
    const Json reply = analyze();
    std::string ready;
    for (const auto& row : review.at("settings")) {
        const std::string id = row.value("id", "");
        // Takes the first row that is ready, can be applied automatically and has no colon in its
        // id. The defaults let rows without these members pass through the test without an
        // exception.
        if (row.value("status", "") == "ready" && !row.value("manual_only", false) && id.find(':') == std::string::npos) {
            ready = id;
            break;
        }
    }
    // Stops here if the review has no such row; otherwise an empty id would be sent and the
    // failure would appear in a less telling place.
    ASSERT_FALSE(ready.empty());
    h.advance_clock(200);
    const Json args =
        Json::array({nullptr, review["settings_id"], Json::array({ready}), true, true, false, nullptr, nullptr, false, nullptr});
    // This both renews the batch and consumes the review. The first effect is checked next, the
    // second by letting the clock run on.
    data_of(h.call("apply_optimizations", args));
    EXPECT_EQ(batch_at(), h.monotonic());
    EXPECT_EQ(h.api().ini_game("fortnite")->offer->at, h.monotonic());
    // 400 s after the analysis, 200 s after the renewal: still current.
    h.advance_clock(200);
    EXPECT_TRUE(batch::fresh(h.api(), h.monotonic()));
    // The review is consumed, so nothing renews the batch any more; the point still protects it.
    h.advance_clock(101);
    // The last renewal is now 200 + 101 = 301 seconds old. Measured from there the batch is past
    // its time, and the expiry is reported rather than missing protection.
    EXPECT_EQ(error_of(apply(reply["id"], fortnite_selection(reply))), "Lote expirado. Analise novamente.");
    // A batch refused for its age stays in place, unlike one that was applied.
    EXPECT_EQ(h.api().installed_batch_id(), reply["id"]);
}

TEST_F(InstalledBatch, WithoutProtectionNothingIsApplied) {
    h.build();
    // No PC review is made and no backup approved, so the batch itself is valid and protection is
    // the one thing it lacks.
    const Json reply = analyze();
    const std::string original = read(FORTNITE);
    EXPECT_EQ(error_of(apply(reply["id"], fortnite_selection(reply))), NO_PC_PROTECTION);
    EXPECT_EQ(read(FORTNITE), original);
    // This refusal too comes before the batch is consumed, so the user need not analyse again for
    // that reason.
    EXPECT_EQ(h.api().installed_batch_id(), reply["id"]);
}

// ---- read-only ----

TEST_F(InstalledBatch, TheReadOnlyPreparationWritesNothingAndLeavesTheLiveStateAlone) {
    auto& api = h.build();
    // settings.json lies directly in the data folder, so its parent is the root whose bytes are
    // compared before and after.
    const fsys::path data = h.host_path("settings.json").parent_path();
    // The detection's own record is the one file a scan may write: its first scan records where it
    // confirmed Fortnite.
    data_of(h.call("installed_games", Json::array({true})));
    // Before any live analysis: the copies' locator finds Fortnite's file and holds it in memory,
    // without the location file a live selection writes.
    auto before = folder_bytes(data);
    // Called directly and not through the bridge, because the reply of a preparation is not meant
    // to become the live batch.
    const Json counted = batch::prepare(api, true);
    EXPECT_FALSE(group_of(counted, "fortnite")->at("rows").empty());
    EXPECT_EQ(group_of(counted, "fortnite")->at("mods"), (Json{{"items", Json::array()}, {"limited", false}}));
    EXPECT_EQ(folder_bytes(data), before);
    EXPECT_FALSE(api.offers().installed_game_batch.has_value());
    // The adapter's own offer is checked apart from the batch, since a preparation that used the
    // live adapters would leave one behind.
    EXPECT_FALSE(api.ini_game("fortnite")->offer.has_value());

    // After one: the live offers and batch stay as they were.
    const Json live = analyze();
    const std::string offer_id = api.ini_game("fortnite")->offer->id;
    // Copies the batch. A reference would follow any change and make the comparison at the end
    // hold by itself.
    const Json kept = *api.offers().installed_game_batch;
    before = folder_bytes(data);
    const Json again = batch::prepare(api, true);
    // The preparation gets an id of its own, so its reply cannot be mistaken for the live batch
    // although both offer the same rows.
    EXPECT_NE(again["id"], live["id"]);
    EXPECT_EQ(ids_of(group_of(again, "fortnite")->at("rows")), ids_of(group_of(live, "fortnite")->at("rows")));
    EXPECT_EQ(folder_bytes(data), before);
    EXPECT_EQ(api.ini_game("fortnite")->offer->id, offer_id);
    EXPECT_EQ(*api.offers().installed_game_batch, kept);
}

TEST_F(InstalledBatch, TheReadOnlyPreparationEndsAtTheCheck) {
    auto& api = h.build();
    int checks = 0;
    // The check is called several times during the work and stops it by throwing. The exception
    // passes through prepare to its caller, and the count of two afterwards shows that the work
    // ended at that very call.
    EXPECT_THROW(batch::prepare(api, true, false,
                                [&] {
                                    if (++checks == 2) throw std::runtime_error("superseded");
                                }),
                 std::runtime_error);
    EXPECT_EQ(checks, 2);
    EXPECT_FALSE(api.offers().installed_game_batch.has_value());
}

// ---- Minecraft with Sodium, and Roblox, on the home notebook ----

constexpr const char* OFFICIAL = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft";
constexpr const char* SODIUM_FILE = "C:\\Users\\maria\\AppData\\Roaming\\.minecraft\\config\\sodium-options.json";
// Fog occlusion and block face culling are both off. A test can turn on the first and use the
// second to see that a setting nobody chose is left alone.
const std::string SODIUM_TEXT =
    "{\n  \"performance\": {\n    \"animate_only_visible_textures\": false,\n    \"use_entity_culling\": true,\n"
    "    \"use_fog_occlusion\": false,\n    \"use_block_face_culling\": false\n  },\n  \"ui\": {\"scale\": 1.0}\n}";

class NotebookBatch : public InstalledBatch {
public:
    NotebookBatch() : InstalledBatch("home-notebook") {
        // This cache belongs to the process and not to the harness, so entries from an earlier
        // test could otherwise outlive it.
        services::sodium_options::clear_metadata_cache();
        put(std::string(OFFICIAL) + "\\mods\\sodium.jar", jars::mod_jar("sodium", "0.9.2+mc26.2"));
        put(SODIUM_FILE, SODIUM_TEXT);
        // Gives the bridge the Minecraft folder in advance, as a stored location would, so no test
        // has to select it first.
        h.write_data_file("minecraft_options_location.json", Json{{"root", OFFICIAL}}.dump());
        // Neither game runs.
        const Json state = h.sim().read_state();
        // Walks a copy of the state, so removing processes does not disturb the loop. A running
        // game would have its rows blocked, as the Fortnite test shows.
        for (const auto& p : state.at("processes")) {
            // Names are folded to lower case first, so the two comparisons below match whatever
            // case the image uses.
            const std::string name = text::fold_case(p.value("name", std::string()));
            if (name == "javaw.exe" || name.starts_with("roblox")) h.sim().remove_process(p["pid"].get<std::uint32_t>());
        }
    }
};

TEST_F(NotebookBatch, ASodiumRowIsOfferedUnderMinecraftAndReachesSodiumAsItsKey) {
    h.build();
    const Json reply = protected_batch();
    const Json& minecraft = *group_of(reply, "minecraft");
    EXPECT_EQ(minecraft["availability"], "ready") << minecraft.dump();
    const Json ids = ids_of(minecraft["rows"]);
    // The slash marks a Sodium row inside the Minecraft group. In a selection it reads
    // minecraft:sodium/sodium_use_fog_occlusion, and the setting in Sodium's file is
    // use_fog_occlusion.
    ASSERT_NE(std::find(ids.begin(), ids.end(), Json("sodium/sodium_use_fog_occlusion")), ids.end()) << ids.dump();
    const std::string options = read(std::string(OFFICIAL) + "\\options.txt");
    const Json rows = data_of(apply(reply["id"], Json::array({"minecraft:sodium/sodium_use_fog_occlusion"})));
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["status"], "done");
    EXPECT_TRUE(rows[0]["title"].get<std::string>().starts_with("Minecraft Java · ")) << rows[0].dump();
    const Json performance = Json::parse(read(SODIUM_FILE))["performance"];
    EXPECT_EQ(performance["use_fog_occlusion"], true);
    EXPECT_EQ(performance["use_block_face_culling"], false);
    // Minecraft's own options file must keep its bytes, because the chosen row belongs to Sodium.
    EXPECT_EQ(read(std::string(OFFICIAL) + "\\options.txt"), options);
}

TEST_F(NotebookBatch, APendingSodiumRecordGivesMinecraftTheShortPendingForm) {
    h.build();
    auto& sodium = h.api().sodium();
    const Json offer = sodium.analyze();
    // Applied straight through the Sodium service, so a record already exists before the batch is
    // analysed.
    ASSERT_FALSE(sodium.apply(offer.at("id"), true).empty());
    const Json reply = protected_batch();
    // Compared as a whole object, so extra members fail too. This form leaves out blocked_rows,
    // mods and both counts, which a reader of the groups must allow for.
    EXPECT_EQ(*group_of(reply, "minecraft"),
              (Json{{"game", "minecraft"},
                    {"title", "Minecraft Java"},
                    {"rows", Json::array()},
                    {"message", "Ajustes registrados. Confira o estado em Restauração."},
                    {"availability", "pending"}}));
    // The pending Sodium record closes the whole group, so an ordinary Minecraft row is refused as
    // well.
    EXPECT_EQ(error_of(apply(reply["id"], Json::array({"minecraft:renderDistance"}))), "Escolha somente os ajustes revisados.");
}

TEST_F(NotebookBatch, RobloxsAdvancedRowsNeedItsBasicPreferencesWhenThoseAreProposed) {
    h.build();
    const Json reply = protected_batch();
    const Json& roblox = *group_of(reply, "roblox");
    ASSERT_EQ(roblox["availability"], "ready") << roblox.dump();
    // The basic preferences come as one row at the head of the list, with fixed texts in place of
    // single values.
    ASSERT_EQ(roblox["rows"][0]["id"], "base");
    EXPECT_EQ(roblox["rows"][0]["title"], "Preferências básicas do Roblox");
    EXPECT_EQ(roblox["rows"][0]["before"], "Atual");
    EXPECT_EQ(roblox["rows"][0]["after"], "Proposta para seu PC");
    // A flag that goes alone (the texture and grass pairs go together).
    const std::string flag = "advanced:FIntDebugForceMSAASamples";
    const Json ids = ids_of(roblox["rows"]);
    ASSERT_NE(std::find(ids.begin(), ids.end(), Json(flag)), ids.end()) << roblox.dump();
    // The flag is an offered row, yet it is refused alone while base is offered beside it. The
    // refusal leaves the batch usable, which is why the next apply can send the same token.
    EXPECT_EQ(error_of(apply(reply["id"], Json::array({"roblox:" + flag}))),
              "Inclua as preferências básicas do Roblox ou desmarque todo o Roblox.");
    // The flag is listed before base on purpose of the check alone: what counts is that both are
    // present, not their order.
    const Json rows = data_of(apply(reply["id"], Json::array({"roblox:" + flag, "roblox:base"})));
    ASSERT_GE(rows.size(), 2u) << rows.dump();
    for (const auto& row : rows) {
        EXPECT_EQ(row["status"], "done") << row.dump();
        EXPECT_TRUE(row["title"].get<std::string>().starts_with("Roblox · ")) << row.dump();
    }
}

TEST_F(NotebookBatch, WithOnlyAdvancedRowsProposedOneFlagGoesAlone) {
    // The saved quality already at the weak PC's level: no basic preference to propose.
    const std::string xml = "C:\\Users\\maria\\AppData\\Local\\Roblox\\GlobalBasicSettings_13.xml";
    std::string text = read(xml);
    const std::string saved = "<token name=\"SavedQualityLevel\">4</token>";
    ASSERT_NE(text.find(saved), std::string::npos);
    // Lowers the saved quality from 4 to 1 in the text alone. The file is written back before the
    // build, so the analysis sees a value that needs no proposal.
    text.replace(text.find(saved), saved.size(), "<token name=\"SavedQualityLevel\">1</token>");
    put(xml, text);
    h.build();
    const Json reply = protected_batch();
    const Json& roblox = *group_of(reply, "roblox");
    const Json ids = ids_of(roblox["rows"]);
    EXPECT_EQ(std::find(ids.begin(), ids.end(), Json("base")), ids.end()) << roblox.dump();
    // The same selection is refused in the test above. It passes here because base is not among
    // the offered rows.
    const Json rows = data_of(apply(reply["id"], Json::array({"roblox:advanced:FIntDebugForceMSAASamples"})));
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0]["status"], "done") << rows.dump();
}

// ---- the overview's run ----

TEST_F(InstalledBatch, AChangeThatTakesTheLockDuringTheGamesEndsTheOverviewsRunWithoutAResult) {
    // The hook runs on the thread of the overview, so this mutex guards both the set and the
    // holder while the test waits for them.
    std::mutex mutex;
    std::set<std::string> games;
    std::unique_ptr<Holder> change;
    // Installed before the build. It refers to the bridge through h.api(), which is valid because
    // the hook is first called once the bridge exists.
    h.options().analysis.game_installation = [&](const std::string& game) {
        std::lock_guard lock(mutex);
        games.insert(game);
        // A change begins while the first game is read.
        if (!change) change = std::make_unique<Holder>(h.api(), "apply_power_plan");
    };
    auto& api = h.build();
    data_of(h.call("optimization_overview"));
    // The overview call returns before its run is over, so the test has to wait until the hook has
    // taken the lock.
    ASSERT_TRUE(BridgeHarness::eventually([&] {
        std::lock_guard lock(mutex);
        return change != nullptr;
    }));
    // Stopped before the set is read without the mutex, and before the locals captured by the hook
    // go out of scope.
    api.stop_overview();
    // The change began during the first game, so a second name here would mean that the run went
    // on reading in spite of it.
    EXPECT_EQ(games, (std::set<std::string>{"fortnite"}));
    EXPECT_FALSE(api.overview_cache().has_value());
    // Held until the checks are done, so a missing result cannot be due to the change having ended
    // early.
    change->release();
}

}  // namespace
}  // namespace velqora::testing
