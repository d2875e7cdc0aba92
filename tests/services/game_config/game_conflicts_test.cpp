// The game conflict review on the simulated drive: which recorded keys hold a third value, the
// 120-s offer bound to the journal record and the file's hash, and the forced restoration that
// writes the originals only while nothing changed since the review.
#include "velqora/services/game_config/game_conflicts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "settings_files.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/base64.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/roblox_options.hpp"

namespace velqora::services::game_conflicts {
namespace {

namespace fsys = std::filesystem;
using game_ini_options::AdapterOptions;
using game_ini_options::GameIniOptions;

constexpr const char* DATA = "C:\\ProgramData\\Velqora";
constexpr const char* CONFIG = "C:\\Users\\Lucas\\AppData\\Local\\DeadByDaylight\\Saved\\Config\\WindowsClient";
// The answer when the request itself does not fit the offer: token, consent, selected rows or age.
constexpr const char* EXPIRED = "Revisão inválida ou expirada. Confira novamente.";
// The answer when the request fits but the game or its file is no longer as it was reviewed.
constexpr const char* CHANGED = "Jogo ou arquivo mudou. Revise novamente com o jogo fechado.";

// The three quality keys start at "3", the value the tests expect as the original. Lines end in CR
// LF, which with_value and the searches below rely on.
const std::string ORIGINAL =
    "[/Script/DeadByDaylight.DBDGameUserSettings]\r\nbUseVSync=True\r\n[ScalabilityGroups]\r\nsg.ShadowQuality=3\r\n"
    "sg.EffectsQuality=3\r\nsg.FoliageQuality=3\r\n";

std::string settings_path() { return std::string(CONFIG) + "\\GameUserSettings.ini"; }

// The line of a key with another value.
std::string with_value(std::string bytes, const std::string& key, const std::string& value) {
    // The first match is taken, so the key must not also end a longer key earlier in the text. A
    // missing key is reported with EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    const auto at = bytes.find(key + "=");
    EXPECT_NE(at, std::string::npos) << key;
    const auto end = bytes.find("\r\n", at);
    // The replaced span runs from the key up to the line end, which stays, so the rest of the file
    // keeps its bytes.
    return bytes.replace(at, end - at, key + "=" + value);
}

// A value of a quality key that is neither of the two given.
std::string third(const Json& a, const Json& b) {
    // Two values can rule out at most two of the four, so the loop always finds one: third("0",
    // "3") gives "1". The values are text because that is how the file's parser delivers them.
    for (const char* v : {"0", "1", "2", "3"}) {
        if (a != v && b != v) return v;
    }
    return "0";
}

// A game whose record and file the test holds as values (what the Sodium and Roblox adapters
// answer through their own parsers).
struct FakeGame {
    Json record;  // null: no record
    Json values = Json::object();
    bool running = false;
    // Counts calls, not keys, which is how a test sees that several rows went in one call.
    int restores = 0;
    // Grows over all calls and is never cleared.
    Json restored_keys = Json::array();

    // The callbacks read the members when they are called, so a test can change record, values or
    // running after the service was handed over. They hold this, so the FakeGame must outlive the
    // GameConflicts that uses it.
    Service service(const std::string& id, const std::string& name, std::string added = {}) {
        Service s;
        s.id = id;
        s.name = name;
        s.read = [this]() -> std::optional<Json> {
            // A game without a record is told apart from one with an empty record by the empty
            // optional.
            if (record.is_null()) return std::nullopt;
            return record;
        };
        s.running = [this] { return running; };
        // The file is the dumped map, so any change of a value also changes the hash taken over
        // these bytes.
        s.bytes = [this] { return values.dump(); };
        // Reads both the current bytes and the original stored in the record, which is why
        // record_of dumps its map in the same form.
        s.values = [](std::string_view bytes) { return Json::parse(bytes); };
        s.equivalent = [](const std::string&, const Json& a, const Json& b) { return a == b; };
        s.title = [](const std::string& key) { return "Título " + key; };
        // Only notes the call and the keys: values is left as it is and the hash is ignored. It
        // answers with one row per call, however many keys it got.
        s.restore = [this, name](const Json& keys, const std::string&) {
            ++restores;
            for (const auto& k : keys) restored_keys.push_back(k);
            return Json::array({Json{{"title", name}, {"status", "done"}, {"message", "ok"}}});
        };
        s.added_original = std::move(added);
        return s;
    }
};

// A record over `original` (a map) with `changes`.
Json record_of(const std::string& id, const Json& original, const Json& changes) {
    // The original is kept as the whole file in base64, not as a map, so the review has to decode
    // and parse it to find a key's earlier value.
    return Json{{"id", id}, {"state", "applied"}, {"original", base64::encode(original.dump())}, {"changes", changes}};
}

// A simulated PC with one real adapter, for Dead by Daylight, over a real journal and file. Other
// games are added per test.
class Conflicts : public platform::sim::testing::SimTest {
protected:
    void SetUp() override {
        sim_ = open("gaming-desktop");
        // Time moves only through advance_clock, so the limit of the offer can be tested to the
        // second.
        sim_->set_manual_clock(100.0, std::chrono::system_clock::now());
        fsys::create_directories(sim_->host_path(DATA));
        // The file has to exist before the adapter selects it below.
        put(settings_path(), ORIGINAL);
        AdapterOptions o;
        o.game = "dbd";
        o.journal = std::string(DATA) + "\\dbd_options.json";
        // Asks the fixture each time, so setting running_ in the middle of a test is seen by the
        // next call.
        o.running = [this] { return running_; };
        dbd_ = std::make_unique<GameIniOptions>(*sim_, std::move(o));
        dbd_->select(settings_path());
    }
    void put(const std::string& path, const std::string& bytes) { settings_files::put_drive(*sim_, path, bytes); }
    std::string read(const std::string& path) { return settings_files::read_drive(*sim_, path); }
    // The dbd file analysed and every proposed key applied; the record's changes.
    Json applied() {
        // No row is picked by hand: whatever the analysis proposes is applied. Tests must
        // therefore take the applied values from the returned changes and not assume them.
        const Json result = dbd_->analyze(Json::object(), Json{{"low_latency", true}});
        Json keys = Json::array();
        for (const auto& row : result.at("rows")) keys.push_back(row.at("id"));
        (void)dbd_->apply(result.at("id"), keys, true);
        return dbd_->read()->at("changes");
    }
    // The added services come first and the ini service last, which is the order the reviews list
    // their rows in.
    GameConflicts conflicts(std::vector<Service> extra = {}) {
        std::vector<Service> services = std::move(extra);
        Service ini = ini_service(*sim_, *dbd_);
        // A copy of the real restore is taken before the member is replaced. The wrapper calls
        // this copy; calling ini.restore instead would lead back to itself, on an object that has
        // been moved from by then.
        const auto restore = ini.restore;
        ini.restore = [this, restore](const Json& keys, const std::string& hash) {
            // Counted before the real call, so an attempt that is refused inside the adapter would
            // show up too.
            ++ini_restores_;
            return restore(keys, hash);
        };
        services.push_back(std::move(ini));
        return GameConflicts(*sim_, std::move(services));
    }
    // Selects everything a review offered, in its order.
    static Json row_ids(const Json& review) {
        Json ids = Json::array();
        for (const auto& row : review.at("rows")) ids.push_back(row.at("id"));
        return ids;
    }

    // Declared before dbd_, which works on it: members are destroyed in reverse order, so the
    // adapter goes first.
    std::unique_ptr<platform::sim::SimPlatform> sim_;
    std::unique_ptr<GameIniOptions> dbd_;
    bool running_ = false;
    int ini_restores_ = 0;
};

// Nothing was applied, so the adapter has no record. The review still succeeds and the four lists
// are present but empty, so a reader need not test for them.
TEST_F(Conflicts, NoRecordGivesATokenAndEmptyLists) {
    auto review = conflicts().review();
    EXPECT_TRUE(review.at("id").is_string());
    EXPECT_EQ(review.at("id").get<std::string>().size(), 32u);
    for (const char* list : {"rows", "warnings", "pending", "missing"}) EXPECT_EQ(review.at(list), Json::array()) << list;
}

TEST_F(Conflicts, OnlyAThirdValueIsAConflictAndADeletedKeyIsMissing) {
    const Json changes = applied();
    // The rest of the test edits these three keys, so it stops here if the analysis did not
    // propose them all.
    ASSERT_TRUE(changes.contains("sg.ShadowQuality") && changes.contains("sg.EffectsQuality") &&
                changes.contains("sg.FoliageQuality"))
        << changes.dump();
    std::string bytes = read(settings_path());
    // One key keeps the applied value, one is back at the original, one holds a third value, one is gone.
    bytes = with_value(bytes, "sg.EffectsQuality", "3");
    // Differs from both the applied value and the original "3"; equal to either, it would be no
    // conflict.
    const std::string shadow = third(changes.at("sg.ShadowQuality"), "3");
    bytes = with_value(bytes, "sg.ShadowQuality", shadow);
    // The + 2 takes the CR LF along, so the whole line goes and no empty one is left.
    bytes.erase(bytes.find("sg.FoliageQuality"), bytes.find("\r\n", bytes.find("sg.FoliageQuality")) + 2 - bytes.find("sg.FoliageQuality"));
    put(settings_path(), bytes);

    auto service = conflicts();
    const Json review = service.review();
    // Only the shadow key is offered. The effects key is back at its original and the deleted key
    // has no current value to compare.
    ASSERT_EQ(review.at("rows").size(), 1u) << review.dump();
    const Json& row = review.at("rows")[0];
    EXPECT_EQ(row.at("game"), "Dead by Daylight");
    EXPECT_EQ(row.at("title"), dbd_->key_title("sg.ShadowQuality"));
    EXPECT_EQ(row.at("current"), shadow);
    EXPECT_EQ(row.at("before"), "3");
    EXPECT_EQ(row.at("applied"), changes.at("sg.ShadowQuality"));
    EXPECT_EQ(row.at("id").get<std::string>().size(), 22u);
    // A deleted key is reported but not offered, because restoring it would mean creating the
    // option again.
    ASSERT_EQ(review.at("missing").size(), 1u);
    EXPECT_EQ(review.at("missing")[0].at("game"), "dbd");
    EXPECT_EQ(review.at("missing")[0].at("message"),
              "Esta opção foi removida do arquivo. Em Restauração, restaure o pacote para encerrar este registro sem "
              "recriar a opção. O backup será preservado.");
    ASSERT_EQ(review.at("pending").size(), 1u);
    // The count is that of all recorded changes, not of the conflicts: the record stays open as a
    // whole until it is restored.
    EXPECT_EQ(review.at("pending")[0], (Json{{"id", "dbd"}, {"game", "Dead by Daylight"}, {"count", changes.size()}}));
    // The review shows only the id of a row. What it is bound to, the key, the record and the
    // hash, stays in the offer, so a caller cannot alter it.
    const Row& kept = service.offer->rows.at(row.at("id").get<std::string>());
    EXPECT_EQ(kept.key, "sg.ShadowQuality");
    EXPECT_EQ(kept.journal, dbd_->read()->at("id"));
    // The hash is that of the file as reviewed, with the edits of this test, not that of the file
    // after applying.
    EXPECT_EQ(kept.hash, game_ini_options::digest(bytes));

    // The forced restoration writes the original of that key and records it.
    const Json rows = service.restore(review.at("id"), row_ids(review), true);
    EXPECT_EQ(rows[0].at("status"), "done") << rows.dump();
    // The line end is part of the search, so a longer value that merely starts with 3 does not
    // pass.
    EXPECT_NE(read(settings_path()).find("sg.ShadowQuality=3\r\n"), std::string::npos);
    // A successful restoration uses the offer up; another one needs a new review.
    EXPECT_FALSE(service.offer.has_value());
    // Copied once, because the iterators below must come from the same array.
    const Json record = *dbd_->read();
    EXPECT_NE(std::find(record.at("restored_keys").begin(), record.at("restored_keys").end(), "sg.ShadowQuality"),
              record.at("restored_keys").end());
}

// The same rules over an XML file: of four applied settings one holds a third value, one is back,
// one is unchanged and one is gone.
TEST_F(Conflicts, RobloxPreferencesAreReviewedByTheirOwnReader) {
    const std::string xml = "C:\\Users\\Lucas\\AppData\\Local\\Roblox\\GlobalBasicSettings_13.xml";
    const std::string original = settings_files::fixture("GlobalBasicSettings_13.xml");
    put(xml, original);
    roblox_options::AdapterOptions o;
    o.journal = std::string(DATA) + "\\roblox_options.json";
    o.file = xml;
    o.running = [this] { return running_; };
    roblox_options::RobloxOptions roblox(*sim_, std::move(o));
    const Json medium = {{"ram_total", 17179869184ull}, {"cpu_physical", 6}, {"cpu_logical", 12}, {"gpus", {"NVIDIA GeForce GTX 1660"}}};
    const Json result = roblox.analyze(medium, true, nullptr, true);
    (void)roblox.apply(result.at("id"), true);
    const Json changes = roblox.read()->at("changes");
    // The edits below search for these exact applied values, so the test stops if the proposal for
    // this PC ever changes.
    ASSERT_EQ(changes, (Json{{"SavedQualityLevel", "3"}, {"GraphicsOptimizationMode", "0"}, {"FramerateCap", "120"}, {"Fullscreen", "true"}}));
    // A third quality level, the mode back at its original, the applied screen mode kept, the cap gone.
    std::string bytes = read(xml);
    // Replaces the first match. An ASSERT in a lambda leaves only the lambda, so a text that is
    // not found is reported while the test goes on.
    const auto swap = [&](const std::string& from, const std::string& to) {
        const auto at = bytes.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        bytes.replace(at, from.size(), to);
    };
    swap("<token name=\"SavedQualityLevel\">3</token>", "<token name=\"SavedQualityLevel\">7</token>");
    // 2 is the original mode, so this setting has been put back by hand and is no conflict.
    swap("<token name=\"GraphicsOptimizationMode\">0</token>", "<token name=\"GraphicsOptimizationMode\">2</token>");
    // The tabs and the line end go too, so the element disappears with its line.
    swap("\t\t\t<int name=\"FramerateCap\">120</int>\r\n", "");
    put(xml, bytes);

    auto service = conflicts({roblox_service(*sim_, roblox)});
    const Json review = service.review("roblox");
    ASSERT_EQ(review.at("rows").size(), 1u) << review.dump();
    // The id is new in each review, so it is copied from the answer; the other members are fixed.
    EXPECT_EQ(review.at("rows")[0], (Json{{"id", review.at("rows")[0].at("id")},
                                          {"game", "Roblox"},
                                          {"title", "Qualidade gráfica salva"},
                                          {"current", "7"},
                                          {"before", "0"},
                                          {"applied", "3"}}));
    // The reader for Roblox has its own sentence for a missing option, different from the one for
    // ini files.
    EXPECT_EQ(review.at("missing"), (Json::array({{{"game", "roblox"},
                                                   {"title", "Limite de FPS"},
                                                   {"message", "A opção não existe mais no arquivo atual. O Velqora não "
                                                               "recria chaves; arquivo preservado."}}})));
    EXPECT_EQ(review.at("pending"), (Json::array({{{"id", "roblox"}, {"game", "Roblox"}, {"count", 4}}})));
    // The offer has one row, so its first entry is the saved quality level.
    EXPECT_EQ(service.offer->rows.begin()->second.hash, game_ini_options::digest(bytes));

    const Json rows = service.restore(review.at("id"), row_ids(review), true);
    EXPECT_EQ(rows.at(0).at("status"), "done") << rows.dump();
    EXPECT_NE(read(xml).find("<token name=\"SavedQualityLevel\">0</token>"), std::string::npos);
    // Only the selected key is noted as restored; the other three changes stay as they were in the
    // record.
    EXPECT_EQ(roblox.read()->at("restored_keys"), Json::array({"SavedQualityLevel"}));
}

// Each case makes a new review, disturbs one thing and tries to restore. A refusal must come
// before the adapter is called, keep the offer and leave the file's bytes as they were at that
// moment.
TEST_F(Conflicts, RefusalsLeaveTheOfferAndTheFile) {
    const Json changes = applied();
    put(settings_path(), with_value(read(settings_path()), "sg.ShadowQuality", third(changes.at("sg.ShadowQuality"), "3")));
    auto service = conflicts();
    struct Case {
        const char* name;
        // Runs between the review and the restoration; undo puts the state back for the next case.
        std::function<void()> meanwhile;
        std::function<void()> undo;
        std::function<Json(const Json& review)> token;
        std::function<Json(const Json& review)> selected;
        // Json, so that the text "true" can be passed: consent must be the boolean itself.
        Json consent;
        std::string sentence;
    };
    const auto id = [](const Json& review) { return review.at("id"); };
    const auto rows = [](const Json& review) { return row_ids(review); };
    // Copied into the cases that edit the file, so undo can write back exactly these bytes and
    // with them the reviewed hash.
    const std::string reviewed = read(settings_path());
    const Case cases[] = {
        {"consent as text", [] {}, [] {}, id, rows, "true", EXPIRED},
        {"another token", [] {}, [] {}, [](const Json&) { return Json("x"); }, rows, true, EXPIRED},
        {"no row", [] {}, [] {}, id, [](const Json&) { return Json::array(); }, true, EXPIRED},
        {"a row twice", [] {}, [] {}, id,
         [](const Json& r) { return Json::array({r.at("rows")[0].at("id"), r.at("rows")[0].at("id")}); }, true,
         EXPIRED},
        {"an unknown row", [] {}, [] {}, id, [](const Json&) { return Json::array({"nothing"}); }, true, EXPIRED},
        {"121 s later", [this] { sim_->advance_clock(121); }, [] {}, id, rows, true, EXPIRED},
        {"a byte edited", [this, reviewed] { put(settings_path(), reviewed + " "); },
         [this, reviewed] { put(settings_path(), reviewed); }, id, rows, true, CHANGED},
        {"the game running", [this] { running_ = true; }, [this] { running_ = false; }, id, rows, true, CHANGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new offer per case also renews its age. The clock is not turned back after the 121 s,
        // so an older offer would fail all later cases.
        const Json review = service.review();
        ASSERT_EQ(review.at("rows").size(), 1u);
        c.meanwhile();
        // Read after the disturbance, since the case with the edited byte changes the file itself.
        const std::string before = read(settings_path());
        EXPECT_EQ(settings_files::refusal([&] { (void)service.restore(c.token(review), c.selected(review), c.consent); }), c.sentence);
        EXPECT_EQ(read(settings_path()), before);
        EXPECT_TRUE(service.offer.has_value());
        EXPECT_EQ(ini_restores_, 0);
        // Needed even after the last case: with the game still marked as running, the review below
        // would offer no row.
        c.undo();
    }
    // At 120 s the offer still holds.
    const Json review = service.review();
    // The limit is inclusive: 120 s is accepted, 121 s was refused above.
    sim_->advance_clock(120);
    EXPECT_EQ(service.restore(review.at("id"), row_ids(review), true)[0].at("status"), "done");
}

// Keys "a" and "c" hold a third value (3 against 1 and 2, "z" against "x" and "y"), while "b" is
// back at its original true. The ini adapter has no record here and adds nothing.
TEST_F(Conflicts, RowsOfOneGameGoInOneCallAndMixedBindingsAreRefused) {
    FakeGame sodium;
    sodium.record = record_of("s1", Json{{"a", 1}, {"b", true}, {"c", "x"}}, Json{{"a", 2}, {"b", false}, {"c", "y"}});
    sodium.values = Json{{"a", 3}, {"b", true}, {"c", "z"}};
    auto service = conflicts({sodium.service("sodium", "Minecraft · Sodium")});
    Json review = service.review();
    ASSERT_EQ(review.at("rows").size(), 2u) << review.dump();
    // Values are shown as text: the number 3 becomes "3", and a string such as "y" comes without
    // quotes.
    EXPECT_EQ(review.at("rows")[0].at("current"), "3");
    EXPECT_EQ(review.at("rows")[0].at("before"), "1");
    EXPECT_EQ(review.at("rows")[1].at("applied"), "y");

    // Two rows of one game that name different records (or hashes) are no one review.
    for (const char* member : {"journal", "hash"}) {
        SCOPED_TRACE(member);
        // A reference into the offer, so the change below reaches what restore will read.
        auto& second = service.offer->rows.at(review.at("rows")[1].at("id").get<std::string>());
        const Row kept = second;
        (std::string(member) == "journal" ? second.journal : second.hash) = "other";
        EXPECT_EQ(settings_files::refusal([&] { (void)service.restore(review.at("id"), row_ids(review), true); }),
                  "Revisão inconsistente; confira novamente.");
        // Puts the binding back so the next round breaks only its own member. The refused call
        // kept the offer, which is why the same review can be used again.
        second = kept;
        EXPECT_EQ(sodium.restores, 0);
    }
    // With both bindings equal again the two keys go to the game in a single call, so its file is
    // written for both or for neither review row alone.
    const Json rows = service.restore(review.at("id"), row_ids(review), true);
    EXPECT_EQ(sodium.restores, 1);
    EXPECT_EQ(sodium.restored_keys, (Json::array({"a", "c"})));
    EXPECT_EQ(rows.size(), 1u);
}

// Sodium has a service and a record of its own but is reviewed along with Minecraft. The opposite
// does not follow from this test, which never selects sodium.
TEST_F(Conflicts, ASelectedGameIsReviewedAloneExceptMinecraftWithSodium) {
    FakeGame minecraft;
    FakeGame sodium;
    minecraft.record = record_of("m1", Json{{"k", "1"}}, Json{{"k", "2"}});
    minecraft.values = Json{{"k", "3"}};
    sodium.record = record_of("s1", Json{{"a", 1}}, Json{{"a", 2}});
    sodium.values = Json{{"a", 5}};
    // Gives the real adapter one conflict as well, so all three services have something to show.
    const Json changes = applied();
    put(settings_path(), with_value(read(settings_path()), "sg.ShadowQuality", third(changes.at("sg.ShadowQuality"), "3")));
    auto service = conflicts({minecraft.service("minecraft", "Minecraft Java"), sodium.service("sodium", "Minecraft · Sodium")});

    const auto games = [](const Json& review) {
        std::vector<std::string> out;
        for (const auto& row : review.at("rows")) out.push_back(row.at("game").get<std::string>());
        return out;
    };
    // The order is that in which the services were passed, not that of the names.
    EXPECT_EQ(games(service.review()), (std::vector<std::string>{"Minecraft Java", "Minecraft · Sodium", "Dead by Daylight"}));
    EXPECT_EQ(games(service.review("minecraft")), (std::vector<std::string>{"Minecraft Java", "Minecraft · Sodium"}));
    EXPECT_EQ(games(service.review("dbd")), (std::vector<std::string>{"Dead by Daylight"}));
    // A copy, since every successful review replaces the offer. The refused selections below must
    // leave this one in place.
    const auto kept = service.offer;
    // An unknown name and three values that are not text, including true and an empty object, get
    // the same sentence.
    for (const Json& bad : {Json("fortnite_x"), Json(3), Json(true), Json::object()}) {
        EXPECT_EQ(settings_files::refusal([&] { (void)service.review(bad); }), "Jogo de revisão inválido.") << bad.dump();
        EXPECT_EQ(service.offer->id, kept->id);
    }

    // A running game is a warning; it stays pending and the others are still reviewed.
    minecraft.running = true;
    const Json review = service.review();
    EXPECT_EQ(review.at("warnings"), (Json::array({{{"game", "minecraft"}, {"message", "Feche o jogo e o launcher para revisar."}}})));
    // All three records are still open: a running game loses its rows for this review but not its
    // place among the pending ones.
    EXPECT_EQ(review.at("pending").size(), 3u);
    EXPECT_EQ(games(review), (std::vector<std::string>{"Minecraft · Sodium", "Dead by Daylight"}));
}

// "added" and "same" are missing from the original, so there is no earlier value to compare with.
// "added" holds 20 against the applied 10 and conflicts; "same" still holds 7 and does not. "kept"
// has an original but also keeps its applied value.
TEST_F(Conflicts, AnAddedFlagConflictsOnlyAgainstItsAppliedValue) {
    FakeGame flags;
    flags.record = record_of("r1", Json{{"kept", "1"}}, Json{{"kept", "2"}, {"added", "10"}, {"same", "7"}});
    flags.values = Json{{"kept", "2"}, {"added", "20"}, {"same", "7"}};
    auto service = conflicts({flags.service("robloxflags", "Roblox · gráficos avançados", "Padrão do Roblox · sem substituição local")});
    const Json review = service.review();
    ASSERT_EQ(review.at("rows").size(), 1u) << review.dump();
    // With no original to show, the text given to the service as added_original stands in its
    // place.
    EXPECT_EQ(review.at("rows")[0].at("before"), "Padrão do Roblox · sem substituição local");
    EXPECT_EQ(review.at("rows")[0].at("current"), "20");
    // The ini service leaves this text empty; it is set only by a service whose game can gain keys
    // that the original did not have.
    EXPECT_EQ(ini_service(*sim_, *dbd_).added_original, "");
}

}  // namespace
}  // namespace velqora::services::game_conflicts
