// VALORANT's Riot frame-rate limits over the two INI adapters on the simulated drive: which
// RiotUserSettings.ini belongs to the selected account, how its rows join the VALORANT review,
// what an apply of "riot:" ids checks and writes, and the account a pending Riot record holds.
#include "velqora/services/game_config/valorant_limits.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"

namespace velqora::services::valorant_limits {
namespace {

namespace fsys = std::filesystem;
using game_ini_options::AdapterOptions;
using game_ini_options::GameIniOptions;
using platform::sim::Fault;

constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* ACCOUNTS = "C:\\Users\\Lucas\\AppData\\Local\\VALORANT\\Saved\\Config";
// The `riot:` prefix exists only in the ids of the merged review. The Riot adapter's own offer
// lists the same setting under its bare INI key, so a test that reads `riot_->offer->changes` has
// to drop the prefix.
constexpr const char* MAIN_LIMITER = "riot:EAresBoolSettingName::LimitFramerateAlways";
constexpr const char* TWO_FILES =
    "Dois arquivos Riot encontrados neste perfil. Limites Riot não alterados; confirme o arquivo ativo antes de aplicar.";
constexpr const char* BAD_SELECTION = "Seleção de FPS inválida ou não autorizada.";
// One sentence covers two causes in these tests: the game file edited after the analysis, and the
// Riot file edited after it. A match on this text therefore doesn't tell which of the two was
// detected.
constexpr const char* CHANGED = "Perfil, arquivo ou restauração mudou. Analise novamente antes de retirar os limites.";

// The finite `FrameRateLimit=144.000000` gives an `unlimit_fps` analysis something to change in
// the game file, so the merged review holds a game row next to the Riot rows.
const std::string GAME =
    "[/Script/ShooterGame.ShooterGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=144.000000\r\n"
    "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n";
// Both bool limiters start as `True` so that lifting the limit yields changes, and the float cap
// is present so that its absence from an unlimit review means it was left out on purpose, not that
// the key was missing.
const std::string RIOT =
    "[Settings]\r\nEAresBoolSettingName::LimitFramerateAlways=True\r\nEAresBoolSettingName::LimitFramerateInMenu=True\r\n"
    "EAresFloatSettingName::MaxFramerateAlways=144.000000\r\n";

// Builds `Config\<account>\<engine>`. The game and Riot helpers both go through it, so equal
// arguments put the two files side by side, and changing only `engine` gives a sibling folder of
// the same account.
std::string folder(const std::string& account, const std::string& engine) {
    return std::string(ACCOUNTS) + "\\" + account + "\\" + engine;
}
std::string game_file(const std::string& account = "a1", const std::string& engine = "WindowsClient") {
    return folder(account, engine) + "\\GameUserSettings.ini";
}
std::string riot_file(const std::string& account = "a1", const std::string& engine = "WindowsClient") {
    return folder(account, engine) + "\\RiotUserSettings.ini";
}

Json ids_of(const Json& rows) {
    Json ids = Json::array();
    for (const auto& row : rows) ids.push_back(row.at("id"));
    return ids;
}

// Two INI adapters share one simulated drive, the game's own and one in Riot mode. The state that
// must outlive a single call, meaning the offers and the pending review, sits in the fixture's
// members, which is why an analysis and the apply that follows can run on separate
// `ValorantLimits` objects. `sim_` is declared before the adapters so that it is destroyed after
// them, since they are built on a reference to it.
class Limits : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // With a manual clock, time stands at 100.0 until a test calls `advance_clock`, so the age
        // of a review is an exact number and doesn't depend on how fast the test runs.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
        put(game_file(), GAME);
        AdapterOptions game;
        game.game = "valorant";
        game.journal = std::string(DATA) + "\\valorant_options.json";
        // The lambda reads `running_` when it is called, not when the adapter is built, so a test
        // can start the game between analysis and apply by setting the flag.
        game.running = [this] { return running_; };
        primary_ = std::make_unique<GameIniOptions>(*sim_, std::move(game));
        AdapterOptions riot;
        riot.game = "valorant";
        // A journal separate from the game adapter's keeps the Riot restore record apart, so
        // `riot_->pending()` can be checked without game records mixed in.
        riot.journal = std::string(DATA) + "\\valorant_fps.json";
        riot.riot_fps = true;
        // Delegating to the primary adapter makes both adapters answer from the same flag, so they
        // can't disagree on whether the game is running.
        riot.running = [this] { return primary_->running(); };
        riot_ = std::make_unique<GameIniOptions>(*sim_, std::move(riot));
        primary_->select(game_file());
    }
    void put(const std::string& path, const std::string& bytes) { settings_files::put_drive(*sim_, path, bytes); }
    std::string read(const std::string& path) { return settings_files::read_drive(*sim_, path); }
    ValorantLimits limits() { return ValorantLimits(*sim_, *primary_, *riot_, review_); }
    // The VALORANT analysis as the bridge's hook gets it, then the merge.
    Json analyze(const Json& preferences = Json{{"unlimit_fps", true}}) {
        const Json data = primary_->analyze(Json::object(), preferences);
        // Dropping the previous review first means that a value found in `review_` afterwards was
        // stored by this merge and isn't left over from an earlier analysis in the same test.
        review_.reset();
        return limits().analyze(data, Json::object(), preferences);
    }

    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<GameIniOptions> primary_;
    std::unique_ptr<GameIniOptions> riot_;
    std::optional<Json> review_;
    bool running_ = false;
};

// The lookup starts from the game file selected in `SetUp`, `a1\WindowsClient`. It accepts a Riot
// file there or in `a1\Windows`, refuses when both exist because it can't tell which is active,
// and returns an empty list, not a refusal, when the only Riot file is under `b2`.
TEST_F(Limits, TheAccountsRiotFileIsFoundBesideTheGameFile) {
    struct Case {
        const char* name;
        std::vector<std::string> riot_files;
        std::vector<std::string> expected;
        std::string refusal;
    };
    const Case cases[] = {
        {"none", {}, {}, ""},
        {"the same folder", {riot_file()}, {riot_file()}, ""},
        {"only the sibling Windows folder", {riot_file("a1", "Windows")}, {riot_file("a1", "Windows")}, ""},
        {"both folders", {riot_file(), riot_file("a1", "Windows")}, {}, TWO_FILES},
        {"another account's folder", {riot_file("b2")}, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping the whole accounts tree removes the previous case's Riot files. The game file
        // goes with it and has to be written again, while the adapter's selection stays as it was.
        fsys::remove_all(sim_->host_path(ACCOUNTS));
        put(game_file(), GAME);
        for (const auto& f : c.riot_files) put(f, RIOT);
        if (c.refusal.empty()) {
            EXPECT_EQ(limits().candidate_files(), c.expected);
        } else {
            EXPECT_EQ(settings_files::refusal([&] { (void)limits().candidate_files(); }), c.refusal);
        }
    }
}

// The Riot file is placed in the sibling `Windows` folder while the game file stays in
// `WindowsClient`, so the merge is exercised on the less direct of the two locations.
TEST_F(Limits, RiotRowsJoinTheReviewUnderTheirPrefix) {
    put(riot_file("a1", "Windows"), RIOT);
    const Json merged = analyze();
    const Json ids = ids_of(merged.at("rows"));
    EXPECT_NE(std::find(ids.begin(), ids.end(), Json(MAIN_LIMITER)), ids.end()) << ids.dump();
    EXPECT_NE(std::find(ids.begin(), ids.end(), Json("FrameRateLimit")), ids.end()) << ids.dump();
    // The float cap is left alone when the limit is lifted.
    EXPECT_EQ(std::find(ids.begin(), ids.end(), Json("riot:EAresFloatSettingName::MaxFramerateAlways")), ids.end());
    EXPECT_EQ(riot_->offer->changes.at("EAresBoolSettingName::LimitFramerateAlways"), "False");
    EXPECT_EQ(riot_->offer->file, riot_file("a1", "Windows"));
    EXPECT_EQ(merged.at("fps_plan").at("riot_recognized"), true);
    EXPECT_EQ(merged.at("fps_plan").at("message"),
              "Limitadores Riot reconhecidos nesta conta. Revise também V-Sync; o driver pode impor outro teto.");
    EXPECT_EQ(merged.at("available_count"), merged.at("rows").size());
    EXPECT_EQ(merged.at("already_optimized"), false);
    for (const auto& row : merged.at("rows")) {
        if (row.at("id").get<std::string>().starts_with("riot:")) {
            EXPECT_EQ(row.value("explicit_selected", false), true);
        }
    }
    // The stored review ties the two offers together: `id` is the token the caller sends back to
    // apply, and `riot_id` names the Riot offer it was merged with. The assert stops the test
    // before an empty optional is dereferenced.
    ASSERT_TRUE(review_.has_value());
    EXPECT_EQ(review_->at("id"), merged.at("id"));
    EXPECT_EQ(review_->at("riot_id"), riot_->offer->id);

    // A limit asks for the tier's cap on the float key as well.
    const Json limited = analyze(Json{{"limit_fps", true}});
    EXPECT_TRUE(riot_->offer->changes.contains("EAresFloatSettingName::MaxFramerateAlways")) << limited.dump();
}

// A refusal from the file lookup or from the Riot adapter must not fail the whole analysis. The
// game's rows come through unchanged, the sentence is appended to the game's message after a
// space, and no review is stored.
TEST_F(Limits, RiotProblemsOnlyBecomeTheReviewsMessage) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string sentence;
    };
    const Case cases[] = {
        {"two files", {{riot_file(), RIOT}, {riot_file("a1", "Windows"), RIOT}}, TWO_FILES},
        {"no file",
         {},
         "RiotUserSettings.ini deste perfil não encontrado. A retirada dos limitadores da Riot não foi confirmada."},
        {"a Settings section without a limiter", {{riot_file(), "[Settings]\r\nOther=1\r\n"}},
         "Esquema do jogo não reconhecido; arquivo preservado."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fsys::remove(sim_->host_path(riot_file()));
        fsys::remove(sim_->host_path(riot_file("a1", "Windows")));
        for (const auto& [path, bytes] : c.files) put(path, bytes);
        // The primary adapter is called directly, not through the fixture's `analyze`, so that the
        // unmerged result is at hand to compare with the merged one.
        const Json data = primary_->analyze(Json::object(), Json{{"unlimit_fps", true}});
        const Json merged = limits().analyze(data, Json::object(), Json{{"unlimit_fps", true}});
        EXPECT_EQ(merged.at("rows"), data.at("rows"));
        EXPECT_EQ(merged.at("fps_plan").at("riot_recognized"), false);
        EXPECT_EQ(merged.at("fps_plan").at("message"), c.sentence);
        EXPECT_EQ(merged.at("message"), data.at("message").get<std::string>() + " " + c.sentence);
        EXPECT_FALSE(review_.has_value());
    }
}

TEST_F(Limits, WithoutAFrameRatePreferenceTheRiotFileIsNeverRead) {
    put(riot_file(), RIOT);
    // The armed fault works as a tripwire. A read of the Riot file would use it up, so finding it
    // still armed at the end shows that the file was not opened for reading.
    sim_->arm_fault(Fault{"fail_read", "file:" + riot_file(), "", {}, 1, {}});
    const Json preferences = Json{{"low_latency", true}};
    const Json data = primary_->analyze(Json::object(), preferences);
    EXPECT_EQ(limits().analyze(data, Json::object(), preferences), data);
    EXPECT_EQ(sim_->armed_faults().size(), 1u);
    EXPECT_FALSE(review_.has_value());
    EXPECT_FALSE(riot_->offer.has_value());
}

// Even when only a Riot id is chosen, the game's offer must still match its file on disk. The
// refused attempt leaves the offers and the review in place: once the original bytes are back, the
// same id succeeds without a new analysis.
TEST_F(Limits, ApplyingOnlyRiotIdsWritesOnlyTheRiotFileAfterTheGamesPreCheck) {
    put(riot_file(), RIOT);
    const Json merged = analyze();
    const Json only_riot = Json::array({MAIN_LIMITER});

    // The VALORANT file moved since the analysis: its offer fails the pre-check, nothing is written.
    put(game_file(), GAME + "; edited\r\n");
    EXPECT_EQ(settings_files::refusal([&] { (void)limits().apply(merged.at("id"), only_riot, true); }), CHANGED);
    EXPECT_EQ(read(riot_file()), RIOT);
    put(game_file(), GAME);

    const Json rows = limits().apply(merged.at("id"), only_riot, true);
    ASSERT_EQ(rows.size(), 1u) << rows.dump();
    EXPECT_EQ(rows[0].at("status"), "done");
    EXPECT_EQ(rows[0].at("message"),
              "Limitador Riot salvo e lido novamente nesta conta. Confira o FPS no jogo; outros limites podem prevalecer.");
    EXPECT_EQ(read(game_file()), GAME);
    EXPECT_NE(read(riot_file()).find("EAresBoolSettingName::LimitFramerateAlways=False"), std::string::npos);
    // A successful apply uses up both the game's offer and the review, so the same id can't be
    // applied again without another analysis. What remains is the Riot record, which is needed for
    // a restore.
    EXPECT_FALSE(primary_->offer.has_value());
    EXPECT_FALSE(review_.has_value());
    EXPECT_EQ(riot_->pending().size(), 1u);
}

TEST_F(Limits, ApplyRefusesWhatTheReviewDoesNotHold) {
    put(riot_file(), RIOT);
    struct Case {
        const char* name;
        std::function<Json(const Json& merged)> selected;
        // Runs between the analysis and the apply, so the change it makes is one that the review
        // could not have seen.
        std::function<void()> meanwhile;
        Json consent;
        std::string sentence;
    };
    const Case cases[] = {
        {"the same id twice", [](const Json&) { return Json::array({MAIN_LIMITER, MAIN_LIMITER}); }, [] {}, true,
         BAD_SELECTION},
        {"no consent", [](const Json&) { return Json::array({MAIN_LIMITER}); }, [] {}, "true", BAD_SELECTION},
        {"an empty selection", [](const Json&) { return Json::array(); }, [] {}, true, BAD_SELECTION},
        {"a key nobody proposed", [](const Json&) { return Json::array({"sg.ViewDistanceQuality"}); }, [] {}, true,
         "Escolha somente as opções propostas."},
        {"a Riot key not proposed", [](const Json&) { return Json::array({"riot:EAresBoolSettingName::Nothing"}); },
         [] {}, true, "Reanalise os limitadores da Riot deste perfil."},
        {"the game started", [](const Json&) { return Json::array({MAIN_LIMITER}); }, [this] { running_ = true; }, true,
         "Feche o VALORANT e o cliente Riot antes de aplicar."},
        {"a second Riot file appeared", [](const Json&) { return Json::array({MAIN_LIMITER}); },
         [this] { put(riot_file("a1", "Windows"), RIOT); }, true, "Arquivo Riot mudou de perfil; analise novamente."},
        {"the Riot file changed", [](const Json&) { return Json::array({MAIN_LIMITER}); },
         [this] { put(riot_file(), RIOT + "; edited\r\n"); }, true, CHANGED},
        {"the review expired", [](const Json&) { return Json::array({MAIN_LIMITER}); },
         [this] { sim_->advance_clock(301); }, true, "Proposta de FPS expirada; analise novamente."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Undoes what an earlier case left behind, such as the running flag, the edited Riot file
        // or the second one, so that the analysis below starts clean and the refusal comes from
        // the current case alone.
        running_ = false;
        put(riot_file(), RIOT);
        fsys::remove(sim_->host_path(riot_file("a1", "Windows")));
        const Json merged = analyze();
        c.meanwhile();
        EXPECT_EQ(settings_files::refusal([&] { (void)limits().apply(merged.at("id"), c.selected(merged), c.consent); }), c.sentence);
        EXPECT_EQ(read(game_file()), GAME);
        EXPECT_TRUE(riot_->pending().empty());
    }
    // Another token than the VALORANT offer's.
    const Json merged = analyze();
    EXPECT_EQ(settings_files::refusal([&] { (void)limits().apply("other", Json::array({MAIN_LIMITER}), true); }),
              "Analise novamente o perfil do VALORANT.");
}

// A pending record binds the Riot adapter to the file it was made for. Were it to follow the
// selection to `b2`, a later restore could put one account's values into another account's file.
TEST_F(Limits, APendingRiotRecordKeepsItsAccount) {
    put(riot_file(), RIOT);
    const Json merged = analyze();
    (void)limits().apply(merged.at("id"), Json::array({MAIN_LIMITER}), true);
    ASSERT_EQ(riot_->pending().size(), 1u);

    // The user moves to account B: the Riot record of account A stays where it was made.
    put(game_file("b2"), GAME);
    put(riot_file("b2"), RIOT);
    primary_->select(game_file("b2"));
    const Json other = analyze();
    EXPECT_EQ(other.at("fps_plan").at("message"),
              "Há limites de outra conta registrados. Restaure-os antes de mudar de perfil.");
    EXPECT_EQ(riot_->location_file(), riot_file());
    EXPECT_EQ(read(riot_file("b2")), RIOT);

    // Back on account A the record is extended in append mode.
    primary_->select(game_file());
    const Json again = analyze(Json{{"limit_fps", true}});
    // The fixture cleared the review before merging, so a value here shows that the pending record
    // blocks a different account but not a new review for its own.
    EXPECT_TRUE(review_.has_value()) << again.dump();
}

// Renewal is keyed by offer id. A foreign id leaves the stamp at 100.0, while the matching one
// moves both the review and the Riot offer to the current time, 300.0.
TEST_F(Limits, ARestorePointRenewsTheReviewOnlyForItsOwnOffer) {
    put(riot_file(), RIOT);
    const Json merged = analyze();
    sim_->advance_clock(200);
    const double now = sim_->clock().monotonic();
    limits().renew("another offer", now);
    EXPECT_EQ(review_->at("at"), 100.0);
    limits().renew(merged.at("id").get<std::string>(), now);
    EXPECT_EQ(review_->at("at"), now);
    EXPECT_EQ(riot_->offer->at, now);
    // Renewed, the Riot key can still be applied 300 s after the analysis.
    primary_->offer->at = now;
    // The clock now reads 500: 400 s after the analysis at 100, but 200 s after the renewal at
    // 300. Without the new stamps the review would be older than the 301 s that the expiry case
    // above refuses.
    sim_->advance_clock(200);
    EXPECT_EQ(limits().apply(merged.at("id"), Json::array({MAIN_LIMITER}), true)[0].at("status"), "done");
}

}  // namespace
}  // namespace velqora::services::valorant_limits
