// The game marks over an in-memory machine: the user-adjustment journal with a fake Windows
// backend is the manager, so records are made by really applying rows. What a game's status says
// as live values move and records are restored, the file's limits and the profiles' completeness.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "memory_platform.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/tuning/game_profiles.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::services::game_marks {
namespace {

namespace ua = user_adjustments;
using user_adjustment_journal::UserAdjustments;
using velqora::testing::MemoryPlatform;

constexpr const char* MARKS_PATH = "C:\\Dados\\game_windows_marks.json";
constexpr const char* JOURNAL_PATH = "C:\\Dados\\user_adjustments.json";
// Used when the file as a whole is refused: text that doesn't parse, a top level that is no
// object, or an unknown game key. `INVALID_LIST` is for a known game whose list of marks is
// malformed.
constexpr const char* INVALID_FILE = "Registro dos jogos inválido; confira Restauração.";
constexpr const char* INVALID_LIST = "Registro dos jogos inválido.";

// Every catalogue row reads as the opposite of its target until a test says otherwise.
class Backend : public ua::Backend {
public:
    void check_support(const std::string& name) override {
        if (unsupported.count(name)) throw AdjustmentError("Não suportado neste Windows.");
    }
    // The unreadable check comes before the lookup, so a test can hide a stored value and get it
    // back by clearing the set. A row never written answers with the opposite of its target, which
    // gives `apply` something to change.
    Json read(const std::string& name) override {
        if (unreadable.count(name)) throw AdjustmentError("Valor não lido.");
        const auto it = values.find(name);
        if (it != values.end()) return it->second;
        return away_from_target(name);
    }
    // Stores the value where `read` looks first, so applied and restored rows show up as live
    // values at once.
    void write(const std::string& name, const Json& value) override { values[name] = value; }

    // Dereferences the result of `ua::spec` without a check, so the name must be a catalogue row.
    static Json target(const std::string& name) { return (*ua::spec(name))["target"]; }
    static Json away_from_target(const std::string& name) {
        const Json t = target(name);
        // A target of integer 0 gives 1 and any other target gives 0, so the answer differs from
        // the target in either case.
        return t.is_number_integer() && t.get<int>() == 0 ? Json(1) : Json(0);
    }
    // Every counted row of every profile at its target.
    void all_at_target() {
        // Rows without a target have nothing to be compared with and keep their default reading.
        for (const auto& spec : ua::SPECS()) {
            if (spec.row.contains("target")) values[spec.name] = spec.row["target"];
        }
    }

    std::map<std::string, Json> values;
    std::set<std::string> unsupported;
    std::set<std::string> unreadable;
};

// Turns a refusal into its message so that it can be compared in one line. The marker text makes a
// call that wrongly succeeds fail the comparison, and exceptions other than `UserError` pass
// through and fail the test.
std::string refusal(const std::function<void()>& call) {
    try {
        call();
    } catch (const UserError& e) {
        return e.what();
    }
    return "<no error>";
}

// Members are built in the order declared, and that order matters: `manager_` needs `platform_`
// and `backend_`, and `marks_` needs `platform_`. The fixture and the journal share one backend,
// so a test can change a live value behind the journal's back.
class Marks : public ::testing::Test {
protected:
    // Applies `names` through the journal and answers the records now applied.
    Json apply(const std::vector<std::string>& names) {
        const Json list = Json(names);
        const Json rows = manager_.analyze(list);
        for (const auto& row : manager_.apply(rows, list)) EXPECT_EQ(row["status"], "done") << row.dump();
        Json applied = Json::array();
        // `pending()` covers the whole journal, so a second call in the same test would also
        // return records applied by the first.
        for (const auto& record : manager_.pending()) {
            if (record["state"] == "applied") applied.push_back(record);
        }
        return applied;
    }
    // Writes past `GameMarks`, which allows documents that `mark` itself would refuse to produce.
    void write_marks(const Json& doc) { storage::atomic_write_json(platform_, MARKS_PATH, doc); }
    std::string file() { return platform_.fs().read_file(MARKS_PATH, 1 << 20); }

    MemoryPlatform platform_;
    std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
    UserAdjustments manager_{platform_, JOURNAL_PATH, backend_};
    GameMarks marks_{platform_, MARKS_PATH};
};

// Walks one machine through the four answers: available without marks, partial when some marks
// have no active record, review when a live value has left its target, and optimized when each
// mark is active and on target.
TEST_F(Marks, StatusFollowsTheRecordsAndTheLiveValues) {
    EXPECT_EQ(marks_.status("minecraft", manager_), "available") << "no file";
    // Three requested, two applied: the third is marked without a record.
    const Json applied = apply({"window_animation", "menu_animation"});
    marks_.mark("minecraft", applied, Json::array({"window_animation", "menu_animation", "session:timer"}));
    const Json marks = marks_.read()["minecraft"];
    ASSERT_EQ(marks.size(), 3u);
    // A requested name without a record is kept with an empty id. It can never match a record,
    // which is why the status below is partial although both applied rows are on target.
    EXPECT_EQ(marks[2], Json({{"id", ""}, {"name", "session:timer"}}));
    EXPECT_EQ(marks_.status("minecraft", manager_), "partial");
    // A live value moved away from its target.
    backend_->values["menu_animation"] = 1;
    // The missing third mark would still give partial, so this also shows that review takes
    // precedence.
    EXPECT_EQ(marks_.status("minecraft", manager_), "review");
    backend_->unreadable.insert("menu_animation");
    EXPECT_EQ(marks_.status("minecraft", manager_), "review") << "an unreadable value";
    backend_->unreadable.clear();
    backend_->values["menu_animation"] = 0;

    // Marked by records only: every mark active.
    marks_.mark("fortnite", applied);
    EXPECT_EQ(marks_.status("fortnite", manager_), "optimized");
    // A restored record no longer counts; the marks themselves stay.
    (void)manager_.restore(std::vector<std::string>{"menu_animation"});
    // One of the two marks lost its record through the restore. The restored value is off target
    // too, but a mark without an active record is not weighed against the live value, so the
    // answer is partial and not review.
    EXPECT_EQ(marks_.status("fortnite", manager_), "partial");
    EXPECT_EQ(marks_.read()["fortnite"].size(), 2u);
    EXPECT_EQ(marks_.status("valorant", manager_), "available") << "another game";
}

// A JSON library comparison treats 0 and 0.0 as equal, so plain equality is not strict enough
// here. For a target of 0 the cases are 0, 0.0, "0" and false, and only the integer counts as on
// target.
TEST_F(Marks, ALiveValueOfAnotherKindIsNotTheTarget) {
    const Json applied = apply({"window_animation"});
    marks_.mark("fortnite", applied);
    const Json target = Backend::target("window_animation");
    // The cases are derived from a whole number, so the test must stop if the catalogue ever gives
    // this row another kind of target.
    ASSERT_TRUE(target.is_number_integer());
    const std::int64_t whole = target.get<std::int64_t>();
    struct Case {
        Json live;
        const char* status;
    };
    const std::vector<Case> cases = {
        {target, "optimized"},
        {Json(static_cast<double>(whole)), "review"},
        {Json(std::to_string(whole)), "review"},
        {Json(whole != 0), "review"},
    };
    for (const auto& c : cases) {
        backend_->values["window_animation"] = c.live;
        EXPECT_EQ(marks_.status("fortnite", manager_), c.status) << c.live.dump();
    }

    // The profiles weigh Game Mode the same way.
    backend_->all_at_target();
    // Sets the baseline: with each row on target the profile is complete, so the failures below
    // can only come from the changed Game Mode value.
    ASSERT_EQ(marks_.completed_profiles(manager_)["balanced"], true);
    const Json mode = Backend::target("game_mode");
    backend_->values["game_mode"] = Json(mode.get<double>());
    const Json profiles = marks_.completed_profiles(manager_);
    for (const auto& [id, done] : profiles.items()) {
        EXPECT_EQ(done, false) << id << " with Game Mode read as " << backend_->values["game_mode"].dump();
    }
}

// Two records share the name `game_mode`, and only r2, the later one, is kept. Marking one game
// rewrites the shared file, so another game's entry must come through with members this code
// doesn't know.
TEST_F(Marks, ALaterRecordOfTheSameNameWinsAndOtherGamesStay) {
    write_marks(Json{{"bedrock", Json::array({Json{{"id", "x"}, {"name", "game_mode"}, {"extra", 1}}})}});
    marks_.mark("roblox", Json::array({Json{{"id", "r1"}, {"name", "game_mode"}}, Json{{"id", "r2"}, {"name", "game_mode"}}}));
    const Json doc = marks_.read();
    EXPECT_EQ(doc["roblox"], Json::array({Json{{"id", "r2"}, {"name", "game_mode"}}}));
    EXPECT_EQ(doc["bedrock"][0]["extra"], 1) << "unknown members carried along";
}

TEST_F(Marks, TheFilesLimitsBlockEveryCallAndAreNeverWritten) {
    // A legacy key is valid, but no new marks are written for it.
    write_marks(Json{{"bedrock", Json::array()}});
    EXPECT_NO_THROW(marks_.read());
    // Reading accepts the key but marking refuses it, with the same message as for a game that was
    // never known.
    EXPECT_EQ(refusal([&] { marks_.mark("bedrock", Json::array()); }), "Jogo não reconhecido.");
    EXPECT_EQ(refusal([&] { marks_.mark("tetris", Json::array()); }), "Jogo não reconhecido.");

    struct Case {
        const char* what;
        Json doc;
        const char* error;
    };
    Json many = Json::array();
    // One more than the limit of 100, with distinct names so that the count alone makes the list
    // invalid.
    for (int i = 0; i < 101; ++i) many.push_back(Json{{"id", ""}, {"name", "n" + std::to_string(i)}});
    const Case cases[] = {
        {"101 marks", Json{{"minecraft", many}}, INVALID_LIST},
        {"a list that is not one", Json{{"minecraft", Json::object()}}, INVALID_LIST},
        {"a mark without a text id", Json{{"minecraft", Json::array({Json{{"id", 1}, {"name", "a"}}})}}, INVALID_LIST},
        {"an unknown key", Json{{"tetris", Json::array()}}, INVALID_FILE},
        {"a top level that is no object", Json::array(), INVALID_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_marks(c.doc);
        // The raw text is taken before the calls and compared after them. A file that parses but
        // breaks a rule must stay byte for byte as it was, even after a `mark` with an empty list.
        const std::string before = file();
        EXPECT_EQ(refusal([&] { (void)marks_.read(); }), c.error);
        EXPECT_EQ(refusal([&] { (void)marks_.status("minecraft", manager_); }), c.error);
        EXPECT_EQ(refusal([&] { marks_.mark("minecraft", Json::array()); }), c.error);
        EXPECT_EQ(file(), before);
    }
}

// Unlike the readable but invalid files above, broken JSON is moved away by the first read, which
// also reports it. The second read finds no file and answers with an empty object, so the user
// sees the error once.
TEST_F(Marks, AnUnparsableFileIsSetAsideOnce) {
    storage::atomic_write_text(platform_, MARKS_PATH, "{\"minecraft\": [");
    EXPECT_EQ(refusal([&] { (void)marks_.read(); }), INVALID_FILE);
    EXPECT_FALSE(platform_.fs().stat_nofollow(MARKS_PATH).exists) << "set aside";
    EXPECT_EQ(marks_.read(), Json::object());
}

TEST_F(Marks, MarkKeepsTheFirstHundredNamesInOrder) {
    // Must exist before `mark` is called, or the warning would be logged before anything captures
    // it.
    const velqora::testing::LogCapture log;
    Json names = Json::array();
    for (int i = 0; i < 150; ++i) names.push_back("n" + std::to_string(i));
    marks_.mark("cs2", Json::array(), names);
    const Json kept = marks_.read()["cs2"];
    // Of 150 names, n0 to n99 are kept and n100 to n149 are dropped. Too many names is therefore
    // not an error when marking, whereas a file that already holds 101 is refused when read.
    ASSERT_EQ(kept.size(), MAX_MARKS);
    EXPECT_EQ(kept.front()["name"], "n0");
    EXPECT_EQ(kept.back()["name"], "n99");
    bool warned = false;
    for (const auto& line : log.lines()) warned = warned || (line.level == spdlog::level::warn && line.message.find("cs2") != std::string::npos);
    EXPECT_TRUE(warned);
}

TEST_F(Marks, AProfileIsCompleteOnlyWithGameModeAndWindowAnimationAtTarget) {
    // Evaluated anew on each call, so each result reflects the backend as it stands at that
    // moment, while `all` keeps the baseline for the last comparison.
    const auto complete = [&] { return marks_.completed_profiles(manager_); };
    backend_->all_at_target();
    const Json all = complete();
    ASSERT_EQ(all.size(), game_profiles::PROFILES.size());
    for (const char* id : {"competitive", "balanced", "story"}) EXPECT_EQ(all[id], true) << id;

    backend_->values["game_mode"] = 0;
    const Json off = complete();
    for (const auto& [id, done] : off.items()) EXPECT_EQ(done, false) << id << " with Game Mode off";
    backend_->values["game_mode"] = 1;
    // Both required rows are on target again, so the only cause left is missing support. A row
    // that Windows can't offer leaves the profile incomplete instead of being skipped.
    backend_->unsupported.insert("window_animation");
    const Json unsupported = complete();
    for (const auto& [id, done] : unsupported.items()) EXPECT_EQ(done, false) << id << " without window animation";
    backend_->unsupported.clear();

    // One counted setting off target breaks only the profiles that list it.
    const std::string competitive_only = [] {
        const auto& mine = game_profiles::PROFILES.at("competitive").settings;
        for (const auto name : mine) {
            // Looks for a setting that can isolate one profile. Optional, manual and browser rows
            // are passed over, as are the two required rows, because changing those would affect
            // the other profiles too.
            const Json* spec = ua::spec(name);
            if (!spec || spec->value("optional", false) || spec->value("manual_only", false) ||
                name.starts_with("chrome_") || name.starts_with("edge_") || name == "game_mode" ||
                name == "window_animation") {
                continue;
            }
            // A setting listed by any other profile is rejected, since moving it could change that
            // profile's answer as well.
            bool elsewhere = false;
            for (const auto& [id, profile] : game_profiles::PROFILES) {
                if (id == "competitive") continue;
                for (const auto other : profile.settings) elsewhere = elsewhere || other == name;
            }
            if (!elsewhere) return std::string(name);
        }
        return std::string();
    }();
    // The name comes from the live catalogue and may be empty when the profiles share all their
    // settings. The check is then skipped, because `away_from_target` needs a real row.
    if (!competitive_only.empty()) {
        backend_->values[competitive_only] = Backend::away_from_target(competitive_only);
        const Json now = complete();
        EXPECT_EQ(now["competitive"], false) << competitive_only;
        // Compared with the baseline rather than with a fixed value, so it states exactly that
        // this profile's answer did not change.
        EXPECT_EQ(now["balanced"], all["balanced"]);
    }
}

}  // namespace
}  // namespace velqora::services::game_marks
