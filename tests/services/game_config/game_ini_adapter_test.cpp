// The INI game adapter on the simulated drive: the file it accepts, the location it records, the
// offer it makes, the compare-and-swap of an apply behind its journal, the journal faults that
// block it, the key-by-key restoration and the process probe.
#include "velqora/services/game_config/game_ini_adapter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_sweep.hpp"
#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"

namespace velqora::services::game_ini_options {
namespace {

namespace fsys = std::filesystem;
using platform::sim::Fault;
using settings_files::refusal;

// Paths are spelled as Windows sees them, and host_path turns them into files of the simulated
// drive. JOURNAL is what the fixture's adapter() builds for the game "dbd", and LOCATION is that
// name with .location.json in place of .json, so the constants must change together with
// adapter().
constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* JOURNAL = "C:\\ProgramData\\Velqora\\dbd_options.json";
constexpr const char* LOCATION = "C:\\ProgramData\\Velqora\\dbd_options.location.json";
constexpr const char* CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsClient";
// The one sentence every damaged journal is expected to give, thrown by analyze, select, pending
// and apply but returned inside a failed row by restore.
constexpr const char* INVALID = "Backup Dead by Daylight inválido; preserve os registros.";

// Compared byte for byte all through, so the comment line, the CRLF endings and the six decimals
// of the limit all count. Each text handed to with() must stand here as written, because with()
// replaces the first match only.
const std::string ORIGINAL =
    "; kept as it is\r\n[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\nFrameRateLimit=144.000000\r\n"
    "[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\nsg.EffectsQuality=3\r\nsg.FoliageQuality=2\r\n";

std::string settings_path() { return std::string(CONFIG) + "\\GameUserSettings.ini"; }

// Reads from the source tree on the host, not from the simulated drive. Binary mode keeps the line
// endings for byte comparisons, and throwing on a missing file avoids comparing a journal with an
// empty string.
std::string journal_fixture(const std::string& name) {
    const std::string path = std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/journals/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A file's line with its value replaced.
std::string with(std::string bytes, const std::string& from, const std::string& to) {
    const auto at = bytes.find(from);
    // The expectation only records the failure with the missing text; replace then throws
    // std::out_of_range for npos, so a stale anchor ends the test instead of passing unchanged
    // bytes on.
    EXPECT_NE(at, std::string::npos) << from;
    return bytes.replace(at, from.size(), to);
}

// Gives each test a drive holding the original settings file, an empty data folder and a closed
// game. The helpers touch the drive directly, while the adapter under test goes through the
// simulated platform.
class Adapter : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // Offers expire by this clock. Starting it by hand at 100.0 lets a test step to the exact
        // limit, and lets a handmade offer stamped 100.0 count as fresh.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
        put(settings_path(), ORIGINAL);
    }
    // Replaces the whole file through the host's own streams, not through the platform, so it
    // neither sets off an armed fault nor adds a checkpoint. It plays the user or another program
    // changing a file.
    void put(const std::string& path, const std::string& bytes) {
        const fsys::path host = sim_->host_path(path);
        fsys::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }
    // A missing file reads as an empty string, which is why absence is tested with exists() and
    // not with this.
    std::string read(const std::string& path) {
        std::ifstream in(sim_->host_path(path), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    bool exists(const std::string& path) { return fsys::exists(sim_->host_path(path)); }
    Json journal() { return Json::parse(read(JOURNAL)); }

    // Every call replaces the previous adapter, so a reference taken earlier dangles from then on.
    // What the new one knows comes from the location and the journal on the drive, which makes a
    // second call work as a restart of the program.
    GameIniOptions& adapter(const std::string& game = "dbd") {
        AdapterOptions o;
        o.game = game;
        o.journal = std::string(DATA) + "\\" + game + "_options.json";
        // The callback reads the member at the time of the call, so setting running_ later starts
        // or closes the game for an adapter that already exists.
        o.running = [this] { return running_; };
        adapter_ = std::make_unique<GameIniOptions>(*sim_, std::move(o));
        return *adapter_;
    }
    // A selected adapter with an analysis of the low-latency preference.
    Json analysed(GameIniOptions& a) {
        // Selecting is refused while an applied record is pending, so a test must restore before
        // it calls this again. The analysis leaves its offer in the adapter and returns the
        // offer's id, which apply needs.
        a.select(settings_path());
        return a.analyze(Json::object(), Json{{"low_latency", true}});
    }
    static Json keys_of(const Json& result) {
        Json keys = Json::array();
        for (const auto& r : result.at("rows")) keys.push_back(r.at("id"));
        return keys;
    }
    // An applied record of the analysis' rows.
    Json applied(GameIniOptions& a) {
        // Takes every proposed row, so the record holds V-Sync and the quality keys together. The
        // id and the keys must come from the same analysis.
        const Json result = analysed(a);
        return a.apply(result.at("id"), keys_of(result), true);
    }

    // adapter_ works on *sim_ and is declared after it, so it is destroyed first.
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<GameIniOptions> adapter_;
    bool running_ = false;
};

TEST_F(Adapter, ConstructionChecksTheGameAndTheLimitsFormat) {
    AdapterOptions unknown;
    unknown.game = "minecraft";
    unknown.journal = JOURNAL;
    EXPECT_THROW((void)GameIniOptions(*sim_, unknown), RefusalError);
    AdapterOptions riot;
    riot.game = "fortnite";
    riot.journal = JOURNAL;
    // The limit format is tied to the game: the same options are refused for fortnite here and
    // accepted once the game becomes valorant below.
    riot.riot_fps = true;
    try {
        GameIniOptions bad(*sim_, riot);
        FAIL();
    } catch (const RefusalError& e) {
        EXPECT_STREQ(e.what(), "Formato de limite inválido.");
    }
    riot.game = "valorant";
    riot.journal = "C:\\ProgramData\\Velqora\\valorant_fps.json";
    // The location's name follows the journal's own name, not the game's, so two journals of one
    // game keep separate locations.
    EXPECT_EQ(GameIniOptions(*sim_, riot).location(), "C:\\ProgramData\\Velqora\\valorant_fps.location.json");
    EXPECT_EQ(adapter().location(), LOCATION);
    EXPECT_FALSE(adapter().offer.has_value());
}

TEST_F(Adapter, ValidationRefusesWhatIsNotTheGamesClientFile) {
    auto& a = adapter();
    // Right folder and right content, but the name in lower case: the file name is compared with
    // its case.
    put(std::string(CONFIG) + "\\gameusersettings.ini", ORIGINAL);
    put("C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsServer\\GameUserSettings.ini", ORIGINAL);
    put("C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\Windows\\GameUserSettings.ini",
        std::string(MAX_SIZE + 1, ';'));
    // Each row breaks one rule: the file's name, the server folder, a file that was never created,
    // and a size one byte over MAX_SIZE. The sentences differ so the user learns which one it was.
    const struct {
        std::string path;
        std::string sentence;
    } cases[] = {
        {std::string(CONFIG) + "\\gameusersettings.ini", "Arquivo do jogo não reconhecido."},
        {"C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsServer\\GameUserSettings.ini",
         "Configuração cliente do jogo não reconhecida. Saves e configurações de servidor são preservados."},
        {"C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsNoEditor\\GameUserSettings.ini",
         "Configuração não encontrada ou sem acesso. Abra o jogo uma vez e escolha o arquivo da instalação utilizada."},
        {"C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\Windows\\GameUserSettings.ini",
         "Arquivo INI indisponível."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal([&] { a.validate(c.path); }), c.sentence) << c.path;
    EXPECT_EQ(a.validate(settings_path()), settings_path());
    // A redirected folder on the way keeps the guard's own refusal.
    sim_->set_reparse_point("C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight", "junction");
    // The file is still there behind the junction, so the "not found" sentence would mislead. The
    // test holds only that the guard says something else and leaves the wording to the guard.
    const std::string guarded = refusal([&] { a.validate(settings_path()); });
    EXPECT_FALSE(guarded.empty());
    EXPECT_NE(guarded, cases[2].sentence);
}

TEST_F(Adapter, SelectionRecordsTheFileAndRefusesAPathItsReaderWouldNotTake) {
    auto& a = adapter();
    // Neither a location nor a journal exists yet, so there is nothing to take the file from.
    EXPECT_EQ(refusal([&] { a.selected_file(); }), "Escolha primeiro o arquivo de configuração do jogo.");
    const Json chosen = a.select(settings_path(), std::string("C:\\Games\\DBD"));
    EXPECT_EQ(chosen, Json({{"selected", true}, {"file", "GameUserSettings.ini"},
                            {"message", "Arquivo reconhecido; nenhuma opção alterada."}}));
    EXPECT_EQ(Json::parse(read(LOCATION)), Json({{"file", settings_path()}, {"version_root", "C:\\Games\\DBD"}}));
    // A new adapter has nothing in memory, so this answer can only come from the location just
    // written.
    EXPECT_EQ(adapter().selected_file(), settings_path());

    // A version folder so long that the location would pass its reader's 4,096 bytes: refused
    // before anything is written, so the location stays readable.
    const std::string before = read(LOCATION);
    // The root has 3 + 2000 + 1 + 2000 = 4,004 characters, or 4,006 with its two backslashes
    // escaped in JSON. The settings path takes 100 escaped, so the two values alone make 4,106
    // bytes, past the 4,096 allowed.
    const std::string long_root = "C:\\" + std::string(2000, 'a') + "\\" + std::string(2000, 'b');
    EXPECT_EQ(refusal([&] { adapter().select(settings_path(), long_root); }),
              "Caminho do arquivo longo demais para ser registrado. Nenhuma opção foi alterada.");
    EXPECT_EQ(read(LOCATION), before);

    // An unreadable location is its own refusal; without one the journal names the file.
    put(LOCATION, "[]");
    EXPECT_EQ(refusal([&] { adapter().selected_file(); }), "Pasta de configuração registrada inválida.");
    put(LOCATION, "{\"file\": \"" + std::string(4100, 'x') + "\"}");
    EXPECT_EQ(refusal([&] { adapter().selected_file(); }), "Pasta de configuração registrada inválida.");
}

TEST_F(Adapter, ApplyWritesOnlyTheChosenValuesAndRestoreBringsBackTheBytes) {
    auto& a = adapter();
    const Json result = analysed(a);
    EXPECT_EQ(result.at("config_file"), settings_path());
    EXPECT_EQ(result.at("file_writable"), true);
    EXPECT_EQ(result.at("verification_scope"), "local_file");
    // Stops the test here, since the next lines dereference the offer.
    ASSERT_TRUE(a.offer.has_value());
    EXPECT_EQ(a.offer->id.size(), 32u);
    EXPECT_EQ(result.at("id"), a.offer->id);
    EXPECT_EQ(a.offer->changes.at("bUseVSync"), "False");
    // Copied before the apply, because a successful apply clears the offer and the proposed value
    // with it.
    const std::string shadow = a.offer->changes.at("sg.ShadowQuality");
    const Json rows = a.apply(result.at("id"), Json::array({"bUseVSync", "sg.ShadowQuality"}), true);
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], Json({{"title", "V-Sync"}, {"status", "done"},
                             {"message", "Valor local salvo e lido novamente. Confira no jogo; não comprova aumento de FPS."}}));
    EXPECT_FALSE(a.offer.has_value());
    const std::string written = read(settings_path());
    // The expected file is the original with two values exchanged, so a changed comment, line
    // ending or unchosen key would fail too.
    EXPECT_EQ(written, with(with(ORIGINAL, "bUseVSync=True", "bUseVSync=False"), "sg.ShadowQuality=3",
                            "sg.ShadowQuality=" + shadow));
    const Json record = journal();
    std::vector<std::string> members;
    for (const auto& [key, value] : record.items()) members.push_back(key);
    EXPECT_EQ(record.at("state"), "applied");
    // The record carries the whole original file, not just the old values, and the hashes of the
    // file before and after. These let a restoration tell an untouched file from one changed
    // since.
    EXPECT_EQ(record.at("original"), base64::encode(ORIGINAL));
    EXPECT_EQ(record.at("original_hash"), digest(ORIGINAL));
    EXPECT_EQ(record.at("after_hash"), digest(written));
    EXPECT_EQ(record.at("file"), settings_path());
    EXPECT_EQ(a.pending(), Json::array({Json{{"id", record.at("id")}, {"name", "dbd_options"},
                                             {"title", "Configurações de Dead by Daylight"}, {"state", "applied"}}}));
    // Another analysis sees the record in place and offers nothing.
    const Json review = a.analyze();
    // A null id means there is no offer to apply. Without the append argument, a record in place
    // closes the way to a second apply.
    EXPECT_EQ(review.at("id"), nullptr);
    EXPECT_EQ(review.at("already_optimized"), true);
    EXPECT_EQ(review.at("checked")[0].at("status"), "already");
    // The journal holds the original of one file, so moving to another while its record is open
    // would cut the backup off from the file it belongs to.
    EXPECT_EQ(refusal([&] { a.select(settings_path()); }), "Restaure os registros anteriores antes de trocar o arquivo.");

    const Json restored = a.restore();
    EXPECT_EQ(restored, Json::array({Json{{"title", "Dead by Daylight"}, {"status", "done"},
                                          {"message", "Opções sem conflito restauradas."}}}));
    EXPECT_EQ(read(settings_path()), ORIGINAL);
    // The journal is closed, not deleted. A closed record is no longer pending, and restoring
    // again has nothing to do and returns no rows.
    EXPECT_EQ(journal().at("state"), "restored");
    EXPECT_EQ(journal().at("restored_keys"), Json::array({"bUseVSync", "sg.ShadowQuality"}));
    EXPECT_TRUE(a.pending().empty());
    EXPECT_TRUE(a.restore().empty());
}

TEST_F(Adapter, OfferConsentAndSelectionAreCheckedBeforeAnythingIsRead) {
    auto& a = adapter();
    const Json result = analysed(a);
    const Json token = result.at("id");
    const Json keys = keys_of(result);
    const std::string expired = "Proposta expirada ou não autorizada.";
    const std::string only = "Escolha somente as opções propostas.";
    // Consent has to be the JSON value true: the text "true", the number 1 and null are all
    // refused, as is a foreign token. The last four rows have a good token and consent but an
    // empty, repeated, unoffered or non-array selection.
    const struct {
        Json token;
        Json selected;
        Json consent;
        std::string sentence;
    } cases[] = {
        {token, keys, "true", expired},
        {token, keys, 1, expired},
        {token, keys, nullptr, expired},
        {"another", keys, true, expired},
        {token, Json::array(), true, only},
        {token, Json::array({"bUseVSync", "bUseVSync"}), true, only},
        {token, Json::array({"FrameRateLimit"}), true, only},
        {token, "bUseVSync", true, only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selected.dump() + c.consent.dump());
        EXPECT_EQ(refusal([&] { a.apply(c.token, c.selected, c.consent); }), c.sentence);
    }
    // None of the eight refusals got as far as writing a record.
    EXPECT_FALSE(exists(JOURNAL));
    // Exactly 300 s is still valid; a refused apply keeps the offer.
    sim_->advance_clock(OFFER_SECONDS);
    // Made at 100 and applied at 400, the offer is exactly at its limit. Its success also shows
    // that the refusals above did not use it up.
    EXPECT_EQ(a.apply(token, Json::array({"bUseVSync"}), true).size(), 1u);

    // The record must be closed first, or the select inside the next analysis would be refused.
    const Json again = a.restore();
    ASSERT_EQ(again.size(), 1u);
    const Json late = analysed(a);
    // One millisecond past the limit is enough: this offer was made at 400 and is used at 700.001.
    sim_->advance_clock(OFFER_SECONDS + 0.001);
    EXPECT_EQ(refusal([&] { a.apply(late.at("id"), keys_of(late), true); }), expired);
}

TEST_F(Adapter, CompareAndSwapRefusesAChangedFileOrAStartedGame) {
    {
        auto& a = adapter();
        const Json result = analysed(a);
        // One byte of a comment changed after the analysis.
        put(settings_path(), with(ORIGINAL, "kept as it is", "kept as it was"));
        // The offer carries the hash of the analysed file. A difference is found before the
        // journal is written, so there is no record to clean up and the offer stays.
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true); }), "Arquivo mudou; analise novamente.");
        EXPECT_FALSE(exists(JOURNAL));
        EXPECT_TRUE(a.offer.has_value());
        put(settings_path(), ORIGINAL);
    }
    {
        // The game starts after the journal was written: the record stays prepared with the
        // whole original, and restoring it closes it without writing.
        auto& a = adapter();
        const Json result = analysed(a);
        int calls = 0;
        // The last argument is a hook that apply calls on its way. The assignment takes the result
        // of the comparison, so running_ is false at the first call and true at the second, which
        // comes after the journal was written.
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true, [&] { running_ = ++calls == 2; }); }),
                  "Jogo/arquivo mudou. Original preservado em Restauração.");
        EXPECT_EQ(journal().at("state"), "prepared");
        EXPECT_EQ(read(settings_path()), ORIGINAL);
        // A running game does not make restore throw: it returns a row with the reason and leaves
        // the record open for a later try.
        EXPECT_EQ(a.restore()[0].at("message"), "Feche Dead by Daylight e o launcher para restaurar.");
        running_ = false;
        EXPECT_EQ(a.restore()[0].at("status"), "done");
        EXPECT_EQ(journal().at("state"), "restored");
        EXPECT_EQ(read(settings_path()), ORIGINAL);
    }
    {
        // Another program rewrites the file between the apply's two reads.
        auto& a = adapter();
        const Json result = analysed(a);
        const std::string rewritten = with(ORIGINAL, "kept as it is", "written by the game");
        EXPECT_EQ(refusal([&] {
                      // The first call only clears the flag, so the apply's first check still sees
                      // the original. The second call rewrites the file, and the check that
                      // follows has to notice.
                      a.apply(result.at("id"), keys_of(result), true, [&, first = true]() mutable {
                          if (!first) put(settings_path(), rewritten);
                          first = false;
                      });
                  }),
                  "Jogo/arquivo mudou. Original preservado em Restauração.");
        // The other program's text survives: the apply gives up rather than write its own version
        // over it.
        EXPECT_EQ(read(settings_path()), rewritten);
        EXPECT_EQ(journal().at("state"), "prepared");
        // Only the comment line was rewritten, so the options are still at their originals and the
        // record can close. Left open, it would make the select of the next block refuse.
        a.restore();
        put(settings_path(), ORIGINAL);
    }
    {
        // A rename that fails leaves the file untouched and the record prepared.
        auto& a = adapter();
        const Json result = analysed(a);
        // The fault names the settings file, so the journal's own replace, which comes first,
        // still goes through and leaves the prepared record.
        sim_->arm_fault(Fault{"fail_write", "file:" + settings_path(), "replace", {}, 1, {}});
        EXPECT_THROW(a.apply(result.at("id"), keys_of(result), true), std::exception);
        EXPECT_EQ(read(settings_path()), ORIGINAL);
        EXPECT_EQ(journal().at("state"), "prepared");
        EXPECT_EQ(a.pending()[0].at("state"), "prepared");
        // The same offer cannot be applied again: its record no longer matches.
        EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true); }),
                  "O jogo ou os registros mudaram. Feche o jogo e analise novamente.");
        EXPECT_EQ(a.restore()[0].at("status"), "done");
        EXPECT_EQ(read(settings_path()), ORIGINAL);
    }
}

TEST_F(Adapter, AnInvalidJournalBlocksAnalysisSelectionAndApplyAndStaysAsItIs) {
    // Run at once to make one valid applied journal, from which every damaged one is derived. It
    // also leaves a location and an applied settings file behind on the drive.
    const auto base = [&] {
        auto& a = adapter();
        applied(a);
        return journal();
    }();
    // Works on a copy, so no damage carries over from one case to the next.
    const auto edit = [&](const std::function<void(Json&)>& change) {
        Json j = base;
        change(j);
        return j.dump(2);
    };
    const std::string other_original = with(ORIGINAL, "sg.EffectsQuality=3\r\n", "");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"edited after_hash", edit([](Json& j) { j["after_hash"] = std::string(64, '0'); })},
        {"bad Base64", edit([](Json& j) { j["original"] = j["original"].get<std::string>() + "*"; })},
        {"Base64 without its padding",
         edit([](Json& j) {
             auto text = j["original"].get<std::string>();
             while (!text.empty() && text.back() == '=') text.pop_back();
             // The original's 189 bytes encode to 252 characters. One more makes 253, which is not
             // a whole number of groups of four.
             j["original"] = text + "A";
         })},
        {"another game's record", edit([](Json& j) { j["game"] = "pubg"; })},
        {"oversize", edit([](Json& j) { j["padding"] = std::string(MAX_JOURNAL_BYTES, ' '); })},
        {"a key outside the original",
         edit([&](Json& j) {
             j["original"] = base64::encode(other_original);
             // The hash is computed again for the shortened original, so the record agrees with
             // itself there and the key in changes that the original lacks is left to be found.
             j["original_hash"] = digest(other_original);
             j["changes"]["sg.EffectsQuality"] = "0";
         })},
        {"empty changes", edit([](Json& j) { j["changes"] = Json::object(); })},
        {"unknown state", edit([](Json& j) { j["state"] = "restoring"; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(JOURNAL, c.text);
        put(settings_path(), ORIGINAL);
        auto& a = adapter();
        // Set directly because select refuses while the journal is damaged, and that refusal is
        // itself tested below.
        a.file = settings_path();
        EXPECT_EQ(refusal([&] { a.analyze(); }), INVALID);
        EXPECT_EQ(refusal([&] { a.select(settings_path()); }), INVALID);
        EXPECT_EQ(refusal([&] { a.pending(); }), INVALID);
        // No analysis can make an offer with such a journal, so one is built by hand. It is fresh
        // at clock 100.0 and has the hash and path of the file on the drive, which leaves the
        // journal as the reason to refuse.
        a.offer = Offer{"x", 100.0, digest(ORIGINAL), settings_path(), true, Json{{"bUseVSync", "False"}}, nullptr};
        EXPECT_EQ(refusal([&] { a.apply("x", Json::array({"bUseVSync"}), true); }), INVALID);
        EXPECT_EQ(a.restore(), Json::array({Json{{"title", "Dead by Daylight"}, {"status", "failed"}, {"message", INVALID}}}));
        // The damaged text must stay byte for byte, since it may still hold the user's only
        // backup.
        EXPECT_EQ(read(JOURNAL), c.text);
    }
    // A repeated member is not refused: the last one counts.
    std::string repeated = base.dump(2);
    // Position 1 is just after the opening brace, so "restored" comes first and the record's own
    // "applied" comes later and wins.
    repeated.insert(1, "\n  \"state\": \"restored\",");
    put(JOURNAL, repeated);
    EXPECT_EQ(adapter().read()->at("state"), "applied");
}

// A journal as earlier versions of the adapter wrote it (tests/fixtures/journals): it names the
// file when the location is lost, reads as the applied record, and each restoration writes the
// journal byte for byte as those versions did.
TEST_F(Adapter, AJournalWrittenByEarlierVersionsReadsAndRestores) {
    const std::string applied = with(with(ORIGINAL, "bUseVSync=True", "bUseVSync=False"), "sg.ShadowQuality=3",
                                     "sg.ShadowQuality=1");
    // The file is put in the state the old journal describes, and nothing is selected, so the
    // drive has a journal but no location.
    put(settings_path(), applied);
    put(JOURNAL, journal_fixture("dbd_options.json"));
    auto& a = adapter();
    EXPECT_EQ(a.selected_file(), settings_path()) << "without a location the journal names the file";
    const auto record = a.read();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->at("id"), "5ep7QrNrolJ-tdh5jQadxy0Zq2Az6xED");
    EXPECT_EQ(a.pending()[0].at("state"), "applied");
    EXPECT_EQ(a.analyze().at("already_optimized"), true);

    EXPECT_EQ(a.restore(Json::array({"sg.ShadowQuality"}))[0].at("status"), "done");
    // Bytes are compared instead of parsed JSON, so member order and indentation are held as well
    // as values.
    EXPECT_EQ(read(JOURNAL), journal_fixture("dbd_options.partly.json"));
    // The second call names no keys and so takes what the first left open, here bUseVSync.
    EXPECT_EQ(a.restore()[0].at("status"), "done");
    EXPECT_EQ(read(JOURNAL), journal_fixture("dbd_options.restored.json"));
    EXPECT_EQ(read(settings_path()), ORIGINAL);
}

// A journal that cannot be saved stops the change before the settings file is touched, and one
// that cannot be closed keeps the record for the next restoration.
TEST_F(Adapter, AJournalThatCannotBeSavedStopsTheChange) {
    const std::string unwritable = "Não foi possível gravar o registro. Confira Restauração; não repita a operação.";
    auto& a = adapter();
    const Json result = analysed(a);
    sim_->arm_fault(Fault{"fail_write", std::string("file:") + JOURNAL, "replace", {}, 1, {}});
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), keys_of(result), true); }), unwritable);
    // A failed replace leaves nothing at the journal's path, so the next start does not find a
    // record of a change that never happened.
    EXPECT_FALSE(exists(JOURNAL));
    EXPECT_EQ(read(settings_path()), ORIGINAL);
    EXPECT_TRUE(a.offer.has_value()) << "a refused apply keeps its offer";

    // The armed fault is spent by the failed attempt, so the same offer now goes through without a
    // new analysis.
    a.apply(result.at("id"), keys_of(result), true);
    const std::string kept = read(JOURNAL);
    sim_->arm_fault(Fault{"fail_write", std::string("file:") + JOURNAL, "replace", {}, 1, {}});
    // A restoration writes the settings file first and closes the journal after. In the reverse
    // order, a failure between the two would leave changed options with no open record.
    EXPECT_EQ(a.restore(), Json::array({Json{{"title", "Dead by Daylight"}, {"status", "failed"}, {"message", unwritable}}}));
    EXPECT_EQ(read(JOURNAL), kept);
    EXPECT_EQ(read(settings_path()), ORIGINAL) << "the file is back; the record waits to be closed";
    // On the second try the keys are already at their originals, so only the journal is left to
    // write.
    EXPECT_EQ(a.restore()[0].at("status"), "done");
    EXPECT_EQ(journal().at("state"), "restored");
}

TEST_F(Adapter, RestorationGoesKeyByKey) {
    const std::string missing_note = "Opção ausente: registro encerrado sem recriar a chave. Backup original preservado.";
    {
        // A third value stays as a conflict; the others are restored.
        auto& a = adapter();
        applied(a);
        const Json before = journal();
        // The value 4 is neither the original 3 nor the one applied, so restore cannot tell whose
        // it is and leaves it alone.
        put(settings_path(), with(read(settings_path()),
                                  "sg.ShadowQuality=" + before.at("changes").at("sg.ShadowQuality").get<std::string>(),
                                  "sg.ShadowQuality=4"));
        const Json rows = a.restore();
        ASSERT_GE(rows.size(), 2u);
        EXPECT_EQ(rows.back(), Json({{"title", "Dead by Daylight · Qualidade das sombras"}, {"status", "failed"},
                                     {"message", "Opção mudou depois da aplicação; use Revisar conflitos."}}));
        // One key in conflict keeps the whole record open, even though the others are back.
        EXPECT_EQ(journal().at("state"), "applied");
        EXPECT_EQ(a.pending().size(), 1u);
        // The conflict review's override with the hash it showed writes the original.
        EXPECT_EQ(a.restore(nullptr, true, std::string(64, '0'))[0].at("message"), "Revisão mudou; arquivo preservado.");
        EXPECT_EQ(a.restore(nullptr, true, digest(read(settings_path())))[0].at("status"), "done");
        EXPECT_EQ(read(settings_path()), ORIGINAL);
        EXPECT_EQ(journal().at("state"), "restored");
    }
    {
        // A vanished key closes as missing without being recreated; the archive is written once.
        auto& a = adapter();
        applied(a);
        const Json record = journal();
        // Takes out the line with its CRLF, so the key is gone and not merely empty.
        const std::string vanished = with(read(settings_path()), "bUseVSync=False\r\n", "");
        put(settings_path(), vanished);
        const Json rows = a.restore(Json::array({"bUseVSync"}));
        EXPECT_EQ(rows, Json::array({Json{{"title", "Dead by Daylight · V-Sync"}, {"status", "done"}, {"message", missing_note}}}));
        EXPECT_EQ(read(settings_path()), vanished);
        // The hash in the name is of the Base64 text as it stands in the journal, not of the
        // decoded file. Records with the same original therefore share one archive.
        const std::string archive = std::string(DATA) + "\\dbd_options.missing-" +
                                    digest(record.at("original").get<std::string>()) + ".json";
        EXPECT_EQ(Json::parse(read(archive)), record);
        EXPECT_EQ(journal().at("missing_keys"), Json::array({"bUseVSync"}));
        // A marker takes the archive's place. The second missing key below leads to the same name,
        // so finding the marker afterwards proves the existing archive was not overwritten.
        put(archive, "{\"kept\": true}");
        put(settings_path(), with(vanished, "sg.EffectsQuality=" + record.at("changes").at("sg.EffectsQuality").get<std::string>() + "\r\n", ""));
        a.restore();
        EXPECT_EQ(read(archive), "{\"kept\": true}");
        // A missing key counts as closed, so two vanished keys do not hold the record open once
        // the others are restored.
        EXPECT_TRUE(a.pending().empty());
    }
    {
        // Keys back at their originals close without a write.
        put(settings_path(), ORIGINAL);
        auto& a = adapter();
        applied(a);
        put(settings_path(), ORIGINAL);
        // Checkpoints pile up over the whole test, so the count before the restore marks where its
        // own begin.
        const auto checkpoints = sim_->passed_checkpoints().size();
        EXPECT_EQ(a.restore()[0].at("status"), "done");
        const auto passed = sim_->passed_checkpoints();
        // There is one storage.before_replace, and it belongs to the journal. Writing the settings
        // file as well would add a second.
        EXPECT_EQ(std::vector<std::string>(passed.begin() + static_cast<std::ptrdiff_t>(checkpoints), passed.end()),
                  (std::vector<std::string>{"game_ini.closing", "storage.before_replace"}))
            << "the record closes with the journal's write only";
        EXPECT_EQ(journal().at("state"), "restored");
    }
}

TEST_F(Adapter, AppendRebasesOnlyTheNewKeys) {
    auto& a = adapter();
    a.select(settings_path());
    const Json first = a.analyze(Json::object(), Json::object());
    // With no preference given, the shadows come first, and the V-Sync row is left for the
    // low-latency analysis below.
    ASSERT_EQ(first.at("rows")[0].at("id"), "sg.ShadowQuality");
    a.apply(first.at("id"), Json::array({"sg.ShadowQuality"}), true);
    const Json old = journal();
    // The user raises a key that was never applied; an append analysis proposes only keys not
    // applied yet, and the key's original becomes the value it had just before this apply.
    const std::string raised = "sg.EffectsQuality=4";
    put(settings_path(), with(read(settings_path()), "sg.EffectsQuality=3", raised));
    // The last argument asks for an append. Without it the applied record would make the analysis
    // offer nothing.
    const Json more = a.analyze(Json::object(), Json{{"low_latency", true}}, true);
    ASSERT_NE(more.at("id"), nullptr);
    for (const auto& r : more.at("rows")) EXPECT_NE(r.at("id"), "sg.ShadowQuality");
    a.apply(more.at("id"), Json::array({"bUseVSync", "sg.EffectsQuality"}), true);
    const Json record = journal();
    EXPECT_NE(record.at("id"), old.at("id"));
    // The earlier key stays in front and the new ones follow. The members keep their insertion
    // order: sorted by name, bUseVSync would come first.
    EXPECT_EQ(record.at("changes").begin().key(), "sg.ShadowQuality");
    EXPECT_EQ(record.at("changes").size(), 3u);
    // The merged original has shadows at 3, from before the first apply, and effects at 4, from
    // just before the second. Restoring thus returns the user's own 4 and not the older 3.
    const std::string expected_original = with(ORIGINAL, "sg.EffectsQuality=3", raised);
    EXPECT_EQ(record.at("original"), base64::encode(expected_original));
    EXPECT_EQ(a.restore()[0].at("status"), "done");
    EXPECT_EQ(read(settings_path()), expected_original);
}

TEST_F(Adapter, AReadOnlyFileIsAnalysedButNeverWritten) {
    auto& a = adapter();
    a.select(settings_path());
    // Set after the selection, so the analysis itself has to notice the attribute.
    sim_->fs().set_attributes(settings_path(), platform::ATTR_READONLY);
    const Json result = a.analyze(Json::object(), Json{{"low_latency", true}});
    EXPECT_EQ(result.at("file_writable"), false);
    EXPECT_EQ(result.at("available_count"), 0);
    EXPECT_TRUE(result.at("rows").empty());
    for (const auto& r : result.at("checked")) {
        EXPECT_EQ(r.at("available"), false);
        EXPECT_EQ(r.at("blocked_reason"), "Arquivo somente leitura. Nenhuma permissão foi alterada; confira a instalação do jogo.");
    }
    // The id is accepted and the selection is refused: the analysis offered no row, so no key can
    // be chosen and the write is never reached.
    EXPECT_EQ(refusal([&] { a.apply(result.at("id"), Json::array({"bUseVSync"}), true); }),
              "Escolha somente as opções propostas.");
    EXPECT_EQ(read(settings_path()), ORIGINAL);
}

TEST_F(Adapter, TheProbeCountsTheGamesLaunchersAndOnlyRockstarsLauncher) {
    const auto probe = [&](const std::string& game) {
        AdapterOptions o;
        o.game = game;
        o.journal = std::string(DATA) + "\\" + game + "_options.json";
        // No running callback is given, unlike in the fixture, so the adapter looks at the
        // simulated process list itself.
        return GameIniOptions(*sim_, o).running();
    };
    const std::uint32_t pid = platform::sim::SIMULATED_PID_BASE + 500;
    // The desktop runs the Steam client and Counter-Strike 2.
    EXPECT_TRUE(probe("dbd"));
    EXPECT_TRUE(probe("cs2"));
    EXPECT_FALSE(probe("fortnite"));
    const Json state = sim_->read_state();
    // The list is a copy of the machine's state, so removing processes does not disturb the loop.
    for (const auto& process : state.at("processes")) {
        const std::string name = text::fold_case(process.value("name", std::string()));
        if (name == "steam.exe" || name == "cs2.exe") sim_->remove_process(process["pid"].get<std::uint32_t>());
    }
    EXPECT_FALSE(probe("dbd"));
    sim_->put_process(Json{{"pid", pid}, {"name", "Steam.exe"}, {"image_path", "C:\\Program Files (x86)\\Steam\\steam.exe"}});
    EXPECT_TRUE(probe("dbd"));
    // The Steam client alone blocks both Steam games, although Counter-Strike 2 is no longer
    // running.
    EXPECT_TRUE(probe("cs2"));
    EXPECT_FALSE(probe("fortnite"));
    EXPECT_FALSE(probe("valorant"));
    sim_->remove_process(pid);
    // Launcher.exe is too common a name to count by itself, so the image path decides: the same
    // name is ignored here and counted below under Rockstar's folder.
    sim_->put_process(Json{{"pid", pid}, {"name", "Launcher.exe"}, {"image_path", "C:\\Tools\\Other\\Launcher.exe"}});
    EXPECT_FALSE(probe("gta"));
    sim_->remove_process(pid);
    sim_->put_process(Json{{"pid", pid}, {"name", "Launcher.exe"},
                           {"image_path", "C:\\Program Files\\Rockstar Games\\Launcher\\Launcher.exe"}});
    EXPECT_TRUE(probe("gta"));
    sim_->remove_process(pid);
    // The name fits but the path cannot be confirmed. Answering false could let a write through
    // beside a running launcher, so the probe refuses instead of choosing.
    sim_->put_process(Json{{"pid", pid}, {"name", "launcher.exe"}, {"image_path", "C:\\X\\launcher.exe"}, {"query_denied", true}});
    EXPECT_EQ(refusal([&] { probe("gta"); }),
              "Não foi possível confirmar a identidade do launcher. Feche-o e tente novamente.");
}

// Ended at every point of an apply and of a restoration, the next start finds the record and
// restoring it leaves the settings file byte for byte as it was.
TEST(AdapterCrashes, EveryPointOfApplyAndRestoreEndsWithTheOriginalBack) {
    // Each step builds its own adapter, as a restarted program would, so recovery can rely only on
    // what is on the drive.
    const auto closed = [](platform::sim::SimPlatform& m) {
        AdapterOptions o;
        o.game = "dbd";
        o.journal = JOURNAL;
        o.running = [] { return false; };
        return std::make_unique<GameIniOptions>(m, std::move(o));
    };
    const auto file_of = [](platform::sim::SimPlatform& m) {
        std::ifstream in(m.host_path(settings_path()), std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), {}};
    };
    const auto arrange = [&](platform::sim::SimPlatform& m) {
        const fsys::path host = m.host_path(settings_path());
        fsys::create_directories(host.parent_path());
        fsys::create_directories(m.host_path(DATA));
        std::ofstream(host, std::ios::binary) << ORIGINAL;
        // The file is selected before the operation, so the location is already there at every
        // crash point.
        closed(m)->select(settings_path());
    };
    const auto apply = [&](platform::sim::SimPlatform& m) {
        auto a = closed(m);
        const Json result = a->analyze(Json::object(), Json{{"low_latency", true}});
        Json keys = Json::array();
        for (const auto& r : result.at("rows")) keys.push_back(r.at("id"));
        a->apply(result.at("id"), keys, true);
    };
    const auto recover = [&](platform::sim::SimPlatform& m, const testing::CrashPoint&) { closed(m)->restore(); };
    // Both halves are needed: the right bytes with an open record would still block the next
    // apply, and a closed record with changed bytes would have lost the original. Ended before the
    // journal exists, an apply passes because nothing has changed.
    const auto check = [&](platform::sim::SimPlatform& m, const testing::CrashPoint& point) {
        EXPECT_EQ(file_of(m), ORIGINAL) << point.label();
        EXPECT_TRUE(closed(m)->pending().empty()) << point.label();
    };
    testing::CrashSweep applying;
    // The manual clock keeps the offer from ageing between the analysis and the apply, however
    // slow the sweep is.
    applying.on_open = [](platform::sim::SimPlatform& m) { m.set_manual_clock(100.0, std::chrono::system_clock::now()); };
    applying.arrange = arrange;
    applying.operation = apply;
    applying.recover = recover;
    applying.check = check;
    const auto applied_points = testing::labels(testing::sweep_crash_points(applying));
    // Guards against an empty success: if the apply no longer passed these points, the sweep would
    // hold without ever having tried them.
    for (const char* step : {"game_ini.prepared", "game_ini.renamed", "game_ini.before_applied"}) {
        EXPECT_NE(std::find(applied_points.begin(), applied_points.end(), step), applied_points.end()) << step;
    }

    // Copies the clock, recovery and checks, and changes only what comes before and what is
    // interrupted. The recovery is again a restore, so an interrupted restoration has to be
    // repeatable.
    testing::CrashSweep restoring = applying;
    restoring.arrange = [&](platform::sim::SimPlatform& m) {
        arrange(m);
        apply(m);
    };
    restoring.operation = [&](platform::sim::SimPlatform& m) { closed(m)->restore(); };
    const auto restored_points = testing::labels(testing::sweep_crash_points(restoring));
    // The closing point lies between the restored settings file and the closed journal, where the
    // file is right but the record still says applied.
    EXPECT_NE(std::find(restored_points.begin(), restored_points.end(), "game_ini.closing"), restored_points.end());
}

}  // namespace
}  // namespace velqora::services::game_ini_options
