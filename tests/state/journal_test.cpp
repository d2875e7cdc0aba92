// The journal component on an in-memory file system: values compared by kind, states and their
// names, stamps, the strict read and its sentences, pending limits, trimming, and a writer that
// never leaves what its reader would refuse.
#include "velqora/state/journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "memory_platform.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::journal {
namespace {

using testing::MemoryFileSystem;
using testing::MemoryPlatform;

constexpr const char* PATH = "C:\\Dados\\diario.json";

// The sentences of the test journal.
const Sentences SAY = {"ilegível", "inválido", "registro inválido", "pendentes demais", "não gravado"};
// Its text differs from SAY.invalid_record, so a test can tell whether the journal's own check or
// the general record check refused a record.
constexpr const char* OWN_CHECK = "valor do registro inválido";

// A journal of records {"id", "key", "value", "state"}: "value" must be a whole number.
Schema test_schema() {
    // The numbers are small so that a few records reach them: a save of six records is left alone,
    // a seventh starts the trimming, and three finished ones then stay. The sentence `full` is not
    // part of SAY; the test that needs it sets it.
    Schema s;
    s.name = "teste";
    s.states = {State::prepared, State::applied, State::restoring, State::restored, State::not_applied};
    // A state outside this set counts as pending. Both the pending limit and the trimming depend
    // on it: pending records are limited in number but are not trimmed away.
    s.finished = {State::restored, State::not_applied};
    s.trim_above = 6;
    s.keep_finished = 3;
    s.pending_limit = PendingLimit::one_per_key;
    // A record without a "key" is grouped under the empty text instead of raising an error here,
    // so two such pending records would count as two of one key.
    s.pending_key = [](const Json& r) { return r.value("key", ""); };
    // The presence test must come first, because indexing a constant object by a missing member is
    // not allowed. The kind test refuses 1.0, true and "x" alike.
    s.check_record = [](const Json& r) {
        if (!r.contains("value") || !r["value"].is_number_integer()) throw AdjustmentError(OWN_CHECK);
    };
    s.sentences = SAY;
    return s;
}

// The state is plain text so that tests can build records with unknown names such as "failed". The
// order id, key, value, state matters: some tests compare saved bytes or the sequence of members.
Json record(const std::string& id, const std::string& key, const std::string& state, Json value = 1) {
    return Json{{"id", id}, {"key", key}, {"value", std::move(value)}, {"state", state}};
}

Json versioned(Json records) { return Json{{"schema", 1}, {"records", std::move(records)}}; }

// Turns a refusal into text that tables can compare. Another exception type, such as
// std::logic_error for misuse, is not caught and fails the test, so a programming error cannot
// pass for a refusal.
std::string sentence_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "<no error>";
}

class JournalTest : public ::testing::Test {
protected:
    // Stores the bytes untouched, which damaged files need. A bare literal could convert to either
    // overload of put, so raw JSON texts are given as std::string.
    void put(const std::string& bytes) { platform_.mem().put_file(PATH, bytes); }
    void put(const Json& document) { put(jsonutil::dump_state(document)); }
    std::optional<std::string> file() { return platform_.mem().content(PATH); }
    // The journal works with the fixture's schema_ itself: limits changed after this call still
    // take effect in an existing journal. A schema handed to a Journal must therefore outlive it,
    // which a temporary would not.
    Journal journal() { return Journal(platform_, PATH, schema_); }
    // Reads the file and not the records in hand, since trimming can make the two differ. It needs
    // an existing file in the versioned form; a list or a single object has no "records" member.
    std::vector<std::string> saved_ids() {
        const Json saved = jsonutil::parse(*file());
        std::vector<std::string> ids;
        for (const auto& r : saved.at("records")) ids.push_back(r.at("id"));
        return ids;
    }

    MemoryPlatform platform_;
    Schema schema_ = test_schema();
};

TEST(JournalValues, RecordedAndCurrentValuesAreComparedByKind) {
    struct Case {
        const char* label;
        Json recorded;
        Json current;
        bool same;
    };
    // The largest unsigned number is what -1 turns into when converted to unsigned. A comparison
    // that converts before it compares would call the two equal.
    const Json big = std::numeric_limits<std::uint64_t>::max();
    // Signedness is no difference, since it depends on how a whole number was built, but whole,
    // fraction, boolean, text and null are separate kinds. The rule goes down into objects and
    // arrays: {"value": 5} and {"value": 5.0} differ. Member order is ignored in objects, element
    // order counts in arrays.
    const std::vector<Case> cases = {
        {"whole numbers", 1, 1, true},
        {"signed and unsigned whole", Json(std::int64_t{1}), Json(std::uint64_t{1}), true},
        {"whole and fraction", 1, 1.0, false},
        {"fraction and whole", 1.0, 1, false},
        {"whole and true", 1, true, false},
        {"true and whole", true, 1, false},
        {"zero and false", 0, false, false},
        {"text and whole", "1", 1, false},
        {"whole and text", 1, "1", false},
        {"fractions", 1.5, 1.5, true},
        {"different whole numbers", 1, 2, false},
        {"negative and the largest unsigned", -1, big, false},
        {"null and null", nullptr, nullptr, true},
        {"null and zero", nullptr, 0, false},
        {"null and empty text", nullptr, "", false},
        {"texts", "Equilibrado", "Equilibrado", true},
        {"booleans", false, false, true},
        {"objects whatever the member order", Json{{"plan", "a"}, {"value", 5}}, Json{{"value", 5}, {"plan", "a"}},
         true},
        {"object with a fraction inside", Json{{"value", 5}}, Json{{"value", 5.0}}, false},
        {"object with one member more", Json{{"value", 5}}, Json{{"value", 5}, {"plan", "a"}}, false},
        {"arrays", Json::array({1, "x"}), Json::array({1, "x"}), true},
        {"arrays in another order", Json::array({1, 2}), Json::array({2, 1}), false},
        {"array with true for 1", Json::array({1}), Json::array({true}), false},
        {"empty array and empty object", Json::array(), Json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(same_value(c.recorded, c.current), c.same);
        EXPECT_EQ(same_value(c.current, c.recorded), c.same) << "the comparison is symmetric";
    }
}

// Each name must lead back to its state, or a saved record could not be read again. The lookup is
// exact: another case ("Applied") or a trailing space ("restored ") names no state.
TEST(JournalValues, StatesHaveOneNameEach) {
    for (const State s : {State::prepared, State::applied, State::restoring, State::restored, State::not_applied}) {
        EXPECT_EQ(state_named(state_name(s)), s) << state_name(s);
    }
    EXPECT_EQ(state_name(State::not_applied), "not_applied");
    for (const char* unknown : {"", "Applied", "restored ", "failed", "done"}) EXPECT_FALSE(state_named(unknown));
    constexpr StateSet finished = {State::restored, State::not_applied};
    EXPECT_TRUE(finished.contains(State::not_applied));
    EXPECT_FALSE(finished.contains(State::restoring));
    EXPECT_FALSE(StateSet().contains(State::prepared));
}

TEST(JournalValues, StampIsTheClocksUtcTime) {
    MemoryPlatform platform;
    // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023. The 42 microseconds
    // check the padding: the fraction must read .000042, six digits, and not .42.
    platform.fixed_clock().utc = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) +
                                 std::chrono::microseconds(42);
    EXPECT_EQ(stamp(platform.clock()), "2023-11-14T22:13:20.000042+00:00");
    const Schema schema = test_schema();
    EXPECT_EQ(Journal(platform, PATH, schema).stamp(), "2023-11-14T22:13:20.000042+00:00");
}

// ---- reading ----

TEST_F(JournalTest, MissingFileIsAnEmptyJournalAndStaysMissing) {
    const Records records = journal().read();
    EXPECT_TRUE(records.empty());
    // An absent file still yields a complete document in the journal's form, so a caller can
    // append and write without treating the first save as a special case. Reading must not create
    // the file.
    EXPECT_EQ(records.document(), versioned(Json::array()));
    EXPECT_FALSE(file());
}

// Two groups of damage: bytes the strict parser refuses, which give the unreadable sentence and
// are logged, and JSON of the wrong form or content, which gets a more precise sentence and no log
// entry.
TEST_F(JournalTest, DamagedFilesAreRefusedWithTheirSentenceAndLeftAsTheyAre) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string sentence;
        bool logged;
    };
    const auto with = [](Json records) { return jsonutil::dump_state(versioned(std::move(records))); };
    // The schema number is compared by kind, so 1.0, true and "1" fail like 2 does. The \xC3 row
    // holds the first byte of a two-byte character with a quotation mark after it, which is not
    // UTF-8. In the last row both records are well formed, so the limit for key "k" is what
    // refuses them.
    const std::vector<Case> cases = {
        {"not JSON", "{\"schema\": 1, \"records\": [", SAY.unreadable, true},
        {"byte-order mark", "\xEF\xBB\xBF{\"schema\": 1, \"records\": []}", SAY.unreadable, true},
        {"repeated key", "{\"schema\": 1, \"schema\": 1, \"records\": []}", SAY.unreadable, true},
        {"not UTF-8", "{\"schema\": 1, \"records\": [], \"x\": \"\xC3\"}", SAY.unreadable, true},
        {"a list", "[]", SAY.invalid, false},
        {"a number", "1", SAY.invalid, false},
        {"no schema", "{\"records\": []}", SAY.invalid, false},
        {"schema 1.0", "{\"schema\": 1.0, \"records\": []}", SAY.invalid, false},
        {"schema true", "{\"schema\": true, \"records\": []}", SAY.invalid, false},
        {"schema \"1\"", "{\"schema\": \"1\", \"records\": []}", SAY.invalid, false},
        {"schema 2", "{\"schema\": 2, \"records\": []}", SAY.invalid, false},
        {"records an object", "{\"schema\": 1, \"records\": {}}", SAY.invalid, false},
        {"no records", "{\"schema\": 1}", SAY.invalid, false},
        {"record not an object", with(Json::array({"r1"})), SAY.invalid_record, false},
        {"no state", with(Json::array({Json{{"id", "a"}, {"key", "k"}, {"value", 1}}})), SAY.invalid_record, false},
        {"unknown state", with(Json::array({record("a", "k", "failed")})), SAY.invalid_record, false},
        {"state in another case", with(Json::array({record("a", "k", "Applied")})), SAY.invalid_record, false},
        {"the journal's own check", with(Json::array({record("a", "k", "applied", 1.0)})), OWN_CHECK, false},
        // The journal's own checks come before the id: their sentence names the fault.
        {"own check before the id", with(Json::array({Json{{"key", "k"}, {"value", "x"}, {"state", "applied"}}})),
         OWN_CHECK, false},
        {"no id", with(Json::array({Json{{"key", "k"}, {"value", 1}, {"state", "applied"}}})), SAY.invalid_record,
         false},
        {"id not text", with(Json::array({Json{{"id", 5}, {"key", "k"}, {"value", 1}, {"state", "applied"}}})),
         SAY.invalid_record, false},
        {"two pending of one key",
         with(Json::array({record("a", "k", "applied"), record("b", "k", "prepared")})), SAY.surplus_pending, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        testing::MemoryPlatform platform;
        platform.mem().put_file(PATH, c.bytes);
        int logged = 0;
        Schema schema = test_schema();
        // The counter shows that the hook runs exactly once for an unreadable file and not at all
        // for the others.
        schema.log_unreadable = [&](const std::string& path, const std::exception&) {
            EXPECT_EQ(path, PATH);
            ++logged;
        };
        Journal j(platform, PATH, schema);
        EXPECT_EQ(sentence_of([&] { j.read(); }), c.sentence);
        EXPECT_EQ(logged, c.logged ? 1 : 0);
        EXPECT_EQ(platform.mem().content(PATH), c.bytes) << "the file is never touched";
    }
}

TEST_F(JournalTest, AFileThatCannotBeReadIsUnreadableAndLogged) {
    put(versioned(Json::array()));
    // The stored file is well formed, so the armed sharing violation is the one thing that can
    // make this read fail.
    platform_.mem().arm({"read", PATH, platform::FsErrc::sharing_violation});
    std::string logged;
    schema_.log_unreadable = [&](const std::string&, const std::exception& e) { logged = e.what(); };
    EXPECT_EQ(sentence_of([&] { journal().read(); }), SAY.unreadable);
    // The caller gets the general sentence, while the hook gets the underlying error. The cause
    // would be lost if the journal passed on its own sentence here.
    EXPECT_NE(logged.find("SharingViolation"), std::string::npos) << logged;
}

TEST_F(JournalTest, PendingLimitsAndWhenTheyAreChecked) {
    struct Case {
        const char* label;
        PendingLimit limit;
        PendingCheck check;
        Json records;
        std::string sentence;
    };
    const Json two_keys = Json::array({record("a", "k1", "applied"), record("b", "k2", "prepared")});
    // Records a and b are both pending for key "k" and c has a bad value. Checking at each record
    // stops at b with the surplus sentence; checking after the records reaches c first and reports
    // its value. Without a limit, c is the one fault left.
    const Json two_pending_then_damage = Json::array(
        {record("a", "k", "applied"), record("b", "k", "restoring"), record("c", "k", "restored", "x")});
    const std::vector<Case> cases = {
        {"one per key, two keys", PendingLimit::one_per_key, PendingCheck::each_record, two_keys, "<no error>"},
        {"one per file, two keys", PendingLimit::one_per_file, PendingCheck::each_record, two_keys,
         SAY.surplus_pending},
        {"no limit", PendingLimit::none, PendingCheck::each_record, two_pending_then_damage, OWN_CHECK},
        {"finished ones never count", PendingLimit::one_per_file, PendingCheck::each_record,
         Json::array({record("a", "k", "restored"), record("b", "k", "not_applied"), record("c", "k", "applied")}),
         "<no error>"},
        // Checked as each record is read, the surplus names the fault before a later damaged record...
        {"surplus first", PendingLimit::one_per_key, PendingCheck::each_record, two_pending_then_damage,
         SAY.surplus_pending},
        // ...checked after the records, the damaged record does.
        {"damage first", PendingLimit::one_per_key, PendingCheck::after_records, two_pending_then_damage, OWN_CHECK},
        {"surplus after the records", PendingLimit::one_per_file, PendingCheck::after_records, two_keys,
         SAY.surplus_pending},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The limit and the moment of its check are set before journal() is called for this row.
        // The stored records stay the same between several rows, so a different sentence comes
        // from these two settings.
        schema_.pending_limit = c.limit;
        schema_.pending_check = c.check;
        put(versioned(c.records));
        EXPECT_EQ(sentence_of([&] { journal().read(); }), c.sentence);
    }
}

TEST_F(JournalTest, RecordsReadOutTheirIdStateAndPendingOnes) {
    put(versioned(Json::array({record("a", "k1", "restored"), record("b", "k1", "applied"),
                               record("c", "k2", "not_applied"), record("d", "k3", "prepared")})));
    Records records = journal().read();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[1].id(), "b");
    EXPECT_EQ(records[1].state(), State::applied);
    EXPECT_TRUE(records[2].finished()) << "not_applied is finished in this journal";
    // Pending are b and d, and the newest is the later one in file order; no date is compared.
    // They have different keys because this schema allows one pending record for each.
    EXPECT_EQ(records.newest_pending()->id(), "d");
    EXPECT_EQ(records.find("c")->at("key"), "k2");
    EXPECT_EQ(records.find("z"), nullptr);
    // Takes a and c out of the records in hand and closes the gap, so b moves from index 1 to 0.
    // An index obtained earlier no longer names the same record.
    records.drop_finished();
    EXPECT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id(), "b");
}

// ---- writing ----

TEST_F(JournalTest, ReadThenWriteGivesBackTheSameBytes) {
    // Members in an unusual order, other top-level members, non-ASCII text, a nested object.
    const std::string bytes =
        "{\n  \"records\": [\n    {\n      \"state\": \"applied\",\n      \"value\": 3,\n      \"key\": "
        "\"Configuração\",\n      \"id\": \"a\",\n      \"extra\": {\n        \"file\": \"C:\\\\x.reg\"\n      }\n"
        "    }\n  ],\n  \"note\": \"ação\",\n  \"schema\": 1\n}";
    // The text is written by hand in the layout that saving produces, with two-space indentation
    // and no final line break. Reading and writing must keep the member order and the unknown
    // members "note" and "extra", or the bytes would differ.
    put(bytes);
    Journal j = journal();
    Records records = j.read();
    j.write(records);
    EXPECT_EQ(file(), bytes);
}

TEST_F(JournalTest, ChangesKeepEachMembersPlace) {
    put(versioned(Json::array({record("a", "k", "prepared")})));
    Journal j = journal();
    Records records = j.read();
    Record& r = records[0];
    // Setting a member that exists replaces its value where it stands; a new one such as
    // "updated_at" goes to the end. That keeps a saved file comparable with its earlier text.
    r.set("value", 7);
    r.set("updated_at", "agora");
    r.set_state(State::applied);
    EXPECT_EQ(r.state(), State::applied);
    j.write(records);
    const Json saved = jsonutil::parse(*file())["records"][0];
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "key", "value", "state", "updated_at"}));
    EXPECT_EQ(saved["state"], "applied");
    EXPECT_EQ(saved["value"], 7);

    r.erase("updated_at");
    EXPECT_FALSE(r.has("updated_at"));
    // The id and the state have their own rules, so the general setters refuse them. This is
    // misuse by the calling code, hence std::logic_error and not a sentence for the user.
    EXPECT_THROW(r.set("id", "b"), std::logic_error);
    EXPECT_THROW(r.set("state", "restored"), std::logic_error);
    EXPECT_THROW(r.erase("state"), std::logic_error);
    // The states are narrowed after the record was read, and set_state already follows the new
    // set: not_applied is a real State, but no longer one of this journal.
    schema_.states = {State::prepared, State::applied};
    EXPECT_THROW(r.set_state(State::not_applied), std::logic_error);
}

TEST_F(JournalTest, AppendTakesOnlyRecordsOfThisJournal) {
    Records records = journal().read();
    EXPECT_EQ(records.append(record("n", "k", "prepared")).id(), "n");
    // These records also lack a "value", yet the answer is the general record sentence and not
    // OWN_CHECK. The reader differs: there the journal's own check comes before the id.
    for (const Json& bad : {Json("r"), Json{{"id", "x"}, {"state", "failed"}}, Json{{"state", "prepared"}},
                            Json{{"id", 5}, {"state", "prepared"}}}) {
        EXPECT_EQ(sentence_of([&] { records.append(bad); }), SAY.invalid_record) << bad.dump();
    }
    EXPECT_EQ(records.size(), 1u);
}

TEST_F(JournalTest, SavesTrimToTheNewestFinishedAndEveryPendingRecord) {
    struct Case {
        const char* label;
        std::vector<std::string> states;  // one record each, ids r0, r1, ...
        std::vector<std::string> kept;
    };
    // The order in the file changes once trimming starts: finished records first, then the pending
    // ones, each group in its old order. In the second row r0 and r2 are dropped from five
    // finished ones. In the third, one finished and six pending make seven, so nothing is dropped,
    // but r6 moves to the front.
    const std::vector<Case> cases = {
        {"at the limit nothing moves",
         {"restored", "applied", "restored", "restored", "restored", "restored"},
         {"r0", "r1", "r2", "r3", "r4", "r5"}},
        {"one over: newest three finished, then the pending ones",
         {"restored", "applied", "not_applied", "restored", "restoring", "restored", "restored"},
         {"r3", "r5", "r6", "r1", "r4"}},
        {"all pending are kept",
         {"applied", "prepared", "restoring", "applied", "prepared", "applied", "restored"},
         {"r6", "r0", "r1", "r2", "r3", "r4", "r5"}},
    };
    // The records share the key "k" and several are pending, which the usual limit of one for each
    // key would refuse at the save.
    schema_.pending_limit = PendingLimit::none;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Records records(schema_);
        for (std::size_t i = 0; i < c.states.size(); ++i) {
            records.append(record("r" + std::to_string(i), "k", c.states[i]));
        }
        Journal j = journal();
        j.write(records);
        EXPECT_EQ(records.size(), c.states.size()) << "the records in hand stay whole";
        EXPECT_EQ(saved_ids(), c.kept);
        // A second save of the same records trims the same way.
        j.write(records);
        EXPECT_EQ(saved_ids(), c.kept);
    }
}

TEST_F(JournalTest, TheWriterNeverLeavesWhatItsReaderWouldRefuse) {
    struct Case {
        const char* label;
        std::function<void(Schema&, Records&)> spoil;
    };
    // Each entry starts from one valid pending record and makes the journal unreadable in one way.
    // The limits are lowered after the read, so the check that fails is the one made at the save.
    // Three records stay below the trimming threshold of six, so trimming cannot bring them down
    // to two.
    const std::vector<Case> cases = {
        {"a field its check refuses", [](Schema&, Records& r) { r[0].set("value", 1.5); }},
        {"a second pending record of one key",
         [](Schema&, Records& r) { r.append(record("b", "k", "applied")); }},
        {"more records than the reader takes",
         [](Schema& s, Records& r) {
             s.max_records = 2;
             s.pending_limit = PendingLimit::none;
             r.append(record("b", "k", "restored"));
             r.append(record("c", "k", "restored"));
         }},
        {"more bytes than the reader takes",
         [](Schema& s, Records& r) {
             s.max_bytes = 200;
             r[0].set("note", std::string(300, 'x'));
         }},
        {"a text that is not UTF-8", [](Schema&, Records& r) { r[0].set("note", "\xC3"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh schema for each row: the previous one may have lowered limits, and its hook
        // still refers to that row's `logged`, which no longer exists.
        schema_ = test_schema();
        const std::string before = jsonutil::dump_state(versioned(Json::array({record("a", "k", "applied")})));
        put(before);
        std::vector<std::string> logged;
        schema_.log_unwritable = [&](const std::string& path, const std::exception& e) {
            EXPECT_EQ(path, PATH);
            logged.push_back(e.what());
        };
        Journal j = journal();
        Records records = j.read();
        c.spoil(schema_, records);
        EXPECT_EQ(sentence_of([&] { j.write(records); }), SAY.unwritable);
        EXPECT_EQ(file(), before);
        EXPECT_EQ(logged.size(), 1u);
        // The directory is listed as well as the file, because a refused save could leave the
        // journal intact and still forget its temporary copy beside it.
        EXPECT_EQ(platform_.mem().names("C:\\Dados"), std::vector<std::string>{"diario.json"}) << "no temporary file";
    }
}

TEST_F(JournalTest, AFailedSaveKeepsThePreviousFile) {
    for (const Form form : {Form::versioned, Form::object}) {
        SCOPED_TRACE(form == Form::object ? "one object" : "versioned");
        schema_.form = form;
        schema_.max_bytes = 512;
        const Json stored = record("a", "k", "applied");
        // The stored text must match the form under test: the bare record for one object, the same
        // record inside the versioned wrapper otherwise.
        const std::string before = jsonutil::dump_state(form == Form::object ? stored : versioned(Json::array({stored})));
        put(before);
        Journal j = journal();
        Records records = j.read();
        records[0].set_state(State::restored);
        // The fault is armed at the replacement, the step that puts new content in the journal's
        // place. Until it succeeds the old file stays whole, although the record in hand already
        // says restored.
        platform_.mem().arm({"replace", PATH, platform::FsErrc::access_denied});
        EXPECT_EQ(sentence_of([&] { j.write(records); }), SAY.unwritable);
        EXPECT_EQ(file(), before);
        records[0].set("key", std::string(600, 'k'));
        EXPECT_EQ(sentence_of([&] { j.write(records); }), SAY.unwritable) << "past the bound its reader takes";
        EXPECT_EQ(file(), before);
    }
}

TEST_F(JournalTest, ListFormWithItsLimits) {
    schema_.form = Form::list;
    schema_.max_records = 3;
    // Zero switches trimming by count off, so the limit of three records is met by refusing the
    // save and not by dropping something. The pending records have different keys, which keeps the
    // limit for each key out of the way.
    schema_.trim_above = 0;
    put(Json::array({record("a", "k1", "applied"), record("b", "k2", "restored")}));
    Journal j = journal();
    Records records = j.read();
    EXPECT_EQ(records.size(), 2u);
    records.append(record("c", "k3", "prepared"));
    j.write(records);
    EXPECT_EQ(jsonutil::parse(*file()).size(), 3u);
    records.append(record("d", "k4", "prepared"));
    EXPECT_EQ(sentence_of([&] { j.write(records); }), SAY.unwritable);

    put(Json::array({record("a", "k1", "applied"), record("b", "k2", "restored"), record("c", "k3", "restored"),
                     record("d", "k4", "restored")}));
    EXPECT_EQ(sentence_of([&] { journal().read(); }), SAY.invalid) << "more records than the limit";
    put(versioned(Json::array()));
    EXPECT_EQ(sentence_of([&] { journal().read(); }), SAY.invalid) << "an object is no list";
    platform_.mem().remove_nofollow(PATH);
    // The empty document follows the form too: without a file, a list journal starts as [] and not
    // as the versioned object.
    EXPECT_EQ(journal().read().document(), Json::array());
}

// Records of different sizes: a save that must fit drops exactly the oldest finished records it
// has to, in either form, and refuses a save that does not fit with its pending records alone.
TEST_F(JournalTest, SavesThatMustFitDropTheOldestFinishedRecords) {
    struct Item {
        const char* state;
        std::size_t note;  // bytes of its "note"
    };
    struct Case {
        const char* label;
        std::vector<Item> items;  // ids r0, r1, ...
        std::size_t max_records;
        std::ptrdiff_t room;  // max_bytes minus the size of every record saved
        std::vector<std::string> kept;  // empty: the save is refused
    };
    // Limits of 0 records mean no limit by count. In the second row the file is one byte too large
    // and r1 is the oldest finished record, so it goes although r2 is far bigger. In the third, r0
    // with its 50-byte note takes less than the 200 bytes needed, so r2 follows and pending r1
    // stays. In the last, dropping r0 frees far less than 700 bytes, and pending records are not
    // given up.
    const std::vector<Case> cases = {
        {"within the limits nothing moves", {{"restored", 400}, {"applied", 10}, {"prepared", 10}}, 0, 0,
         {"r0", "r1", "r2"}},
        {"one byte over drops the oldest finished one",
         {{"applied", 10}, {"restored", 50}, {"restored", 400}, {"prepared", 10}}, 0, -1, {"r0", "r2", "r3"}},
        {"more than the oldest one holds drops the next as well, around pending ones",
         {{"restored", 50}, {"applied", 10}, {"restored", 50}, {"restored", 400}, {"prepared", 10}}, 0, -200,
         {"r1", "r3", "r4"}},
        {"too many records drops by count as well", {{"restored", 1}, {"restored", 1}, {"applied", 1}, {"prepared", 1}},
         3, 0, {"r1", "r2", "r3"}},
        {"pending records alone do not fit", {{"restored", 10}, {"applied", 300}, {"prepared", 300}}, 0, -700, {}},
    };
    for (const Form form : {Form::versioned, Form::list}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (form == Form::list ? " (list)" : " (versioned)"));
            schema_ = test_schema();
            schema_.form = form;
            schema_.trim_above = 0;
            schema_.trim_to_fit = true;
            schema_.pending_limit = PendingLimit::none;
            // A sentence of its own for a save that cannot be made to fit, so the refusal is told
            // apart from SAY.unwritable.
            schema_.sentences.full = "cheio";
            Records records(schema_);
            for (std::size_t i = 0; i < c.items.size(); ++i) {
                Json r = record("r" + std::to_string(i), "k", c.items[i].state);
                r["note"] = std::string(c.items[i].note, 'x');
                records.append(std::move(r));
            }
            // Measured from the document in the current form, wrapper and indentation included.
            // The bound can then be set to the exact byte, and the same rows work for both forms.
            const std::size_t whole = jsonutil::dump_state(records.document()).size();
            // `room` is zero or negative, so the sum is done in signed numbers and converted back
            // afterwards. A new row must keep `whole` plus `room` positive, or the conversion
            // gives a huge bound.
            schema_.max_bytes = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(whole) + c.room);
            schema_.max_records = c.max_records;
            const std::string before = jsonutil::dump_state(form == Form::list ? Json::array() : versioned(Json::array()));
            put(before);

            Journal j = journal();
            if (c.kept.empty()) {
                EXPECT_EQ(sentence_of([&] { j.write(records); }), "cheio");
                EXPECT_EQ(file(), before);
                continue;
            }
            j.write(records);
            EXPECT_EQ(records.size(), c.items.size()) << "the records in hand stay whole";
            const Json saved = jsonutil::parse(*file());
            std::vector<std::string> ids;
            // The ids are read in file order, which shows that trimming to fit keeps every
            // survivor in its place, unlike trimming by count, which moves finished records to the
            // front.
            for (const auto& r : form == Form::list ? saved : saved.at("records")) ids.push_back(r.at("id"));
            EXPECT_EQ(ids, c.kept);
            EXPECT_LE(file()->size(), schema_.max_bytes);
            EXPECT_NO_THROW(journal().read()) << "the reader takes what was saved";
        }
    }
}

// ---- the one-object form ----

class ObjectJournalTest : public JournalTest {
protected:
    // Applied for each test on a fresh fixture. The bound of 512 bytes leaves room for ordinary
    // records and is passed by a text of 600 characters, the length the tests use for a file that
    // is too large.
    void SetUp() override {
        schema_.form = Form::object;
        schema_.max_bytes = 512;
        schema_.pending_limit = PendingLimit::none;
    }
};

TEST_F(ObjectJournalTest, TheFileIsTheRecordItself) {
    Journal j = journal();
    EXPECT_TRUE(j.read().empty()) << "no file is no record";
    EXPECT_FALSE(file());

    Records records(schema_);
    records.append(record("a", "Configuração", "prepared"));
    // This form has no place for a second record, so the append itself is refused as misuse.
    // Waiting until the save would leave records in hand that no file could hold.
    EXPECT_THROW(records.append(record("b", "k", "prepared")), std::logic_error) << "one record only";
    j.write(records);
    EXPECT_EQ(file(), jsonutil::dump_state(record("a", "Configuração", "prepared")));

    Records read = j.read();
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].id(), "a");
    read[0].set("value", 2);
    read[0].set_state(State::applied);
    j.write(read);
    const std::string applied =
        "{\n  \"id\": \"a\",\n  \"key\": \"Configuração\",\n  \"value\": 2,\n  \"state\": \"applied\"\n}";
    EXPECT_EQ(file(), applied) << "members in their places, two-space indentation, text as it is";

    // The next change replaces the whole file with its own record.
    Records next(schema_);
    // These records were not read from the file, and the save does not merge with it: record a
    // disappears entirely.
    next.append(record("c", "k", "prepared"));
    j.write(next);
    EXPECT_EQ(jsonutil::parse(*file()), record("c", "k", "prepared"));
    // Reading a missing file gives empty records, but the reverse is refused: there is no text for
    // "no record" in this form. The refusal must leave record c in the file.
    EXPECT_EQ(sentence_of([&] { j.write(Records(schema_)); }), SAY.unwritable) << "a save holds its one record";
    EXPECT_EQ(jsonutil::parse(*file()), record("c", "k", "prepared"));
}

// The versioned form refuses a repeated member as unreadable; this form takes it. The first write
// then leaves each member once, so the repetition is gone from the file afterwards.
TEST_F(ObjectJournalTest, ARepeatedMemberIsNotRefusedAndTheLastOneCounts) {
    put(std::string(R"({"id": "a", "key": "k", "value": 1, "state": "prepared", "state": "applied", "value": 5})"));
    Journal j = journal();
    Records records = j.read();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].state(), State::applied);
    EXPECT_EQ(records[0].at("value"), 5);
    j.write(records);
    EXPECT_EQ(jsonutil::parse(*file()), record("a", "k", "applied", 5)) << "the last value, in the first one's place";
    // The last one counts for the checks too.
    put(std::string(R"({"id": "a", "key": "k", "value": 1, "state": "applied", "value": "x"})"));
    EXPECT_EQ(sentence_of([&] { j.read(); }), OWN_CHECK);
    put(std::string(R"({"id": "a", "key": "k", "value": 1, "state": "applied", "state": "failed"})"));
    EXPECT_EQ(sentence_of([&] { j.read(); }), SAY.invalid_record);
}

TEST_F(ObjectJournalTest, DamagedFilesAreRefusedAndLeftAsTheyAre) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string sentence;
    };
    // The versioned document is an object, so it passes the test of the form and fails as a record
    // without a state. A list, null or a text is not an object and gets the general sentence. A
    // file past 512 bytes counts as unreadable, even though its JSON is well formed.
    const std::vector<Case> cases = {
        {"not JSON", "{\"id\": \"a\",", SAY.unreadable},
        {"byte-order mark", "\xEF\xBB\xBF" + jsonutil::dump_state(record("a", "k", "applied")), SAY.unreadable},
        {"larger than the journal's bound", jsonutil::dump_state(record("a", std::string(600, 'k'), "applied")),
         SAY.unreadable},
        {"a list of records", jsonutil::dump_state(Json::array({record("a", "k", "applied")})), SAY.invalid},
        {"the versioned form", jsonutil::dump_state(versioned(Json::array())), SAY.invalid_record},
        {"null", "null", SAY.invalid},
        {"text", "\"a\"", SAY.invalid},
        {"no state", "{\"id\": \"a\", \"value\": 1}", SAY.invalid_record},
        {"own check", jsonutil::dump_state(record("a", "k", "applied", 1.0)), OWN_CHECK},
        {"id not text", "{\"id\": 1, \"value\": 1, \"state\": \"applied\"}", SAY.invalid_record},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(c.bytes);
        EXPECT_EQ(sentence_of([&] { journal().read(); }), c.sentence);
        EXPECT_EQ(file(), c.bytes) << "the file is never touched";
    }
}

// What a journal names can be looked at without its records being used: the same bounded,
// strict read, with the form's rule on repeated members, and no check of the form or records.
TEST_F(JournalTest, TheDocumentIsReadWithoutItsChecks) {
    // Has no state, so read() would refuse it as a record, and repeats "file", so the form decides
    // whether it can be read at all: y under the object form, unreadable under the versioned one.
    const std::string repeated = R"({"id": "a", "file": "x", "file": "y"})";
    struct Case {
        const char* label;
        Form form;
        std::optional<std::string> bytes;
        std::optional<Json> document;  // nothing: refused with the unreadable sentence
    };
    // Without `bytes` there is no file, and the answer is an empty optional without an exception.
    // With `bytes` but no `document` the read must throw. The list under the object form comes
    // back as it is, since the form is not checked here.
    const std::vector<Case> cases = {
        {"no file", Form::object, std::nullopt, std::nullopt},
        {"a record without its state", Form::object, repeated, Json{{"id", "a"}, {"file", "y"}}},
        {"a list where an object belongs", Form::object, "[1]", Json::array({1})},
        {"not JSON", Form::object, "{\"id\"", std::nullopt},
        {"past the bound", Form::object, "\"" + std::string(600, 'k') + "\"", std::nullopt},
        {"a repeated member in another form", Form::versioned, repeated, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        schema_.form = c.form;
        schema_.max_bytes = 512;
        // The rows share one file system, so the file of the row before is removed first;
        // otherwise a row without bytes would read old content.
        if (file()) platform_.mem().remove_nofollow(PATH);
        if (c.bytes) put(*c.bytes);
        const bool missing = !c.bytes;
        if (missing || c.document) {
            EXPECT_EQ(journal().read_document(), c.document);
        } else {
            EXPECT_EQ(sentence_of([&] { journal().read_document(); }), SAY.unreadable);
        }
        EXPECT_EQ(file(), c.bytes) << "the file is never touched";
    }
}

TEST_F(JournalTest, CheckpointsAreNamedAfterTheJournal) {
    Journal j = journal();
    j.checkpoint("prepared");
    j.checkpoint("switched");
    // The step constants and free texts take the same path: the schema's name, a dot and the step.
    // "teste.prepared" is listed twice because calls are recorded in order and not merged.
    for (const auto name : {step::prepared, step::renamed, step::closing}) j.checkpoint(name);
    EXPECT_EQ(platform_.checkpoints, (std::vector<std::string>{"teste.prepared", "teste.switched", "teste.prepared",
                                                               "teste.renamed", "teste.closing"}));
}

}  // namespace
}  // namespace velqora::journal
