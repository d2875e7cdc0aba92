// The session experiment journal on the simulated machine, with the real backend: a damaged file
// blocks every operation and stays as it is; apply records before it writes and compares before
// and after; restoration compares and restores item by item; every save stays within the limits
// the reader holds it to.
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/windows_choice_catalog.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "experiments_machine.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"

namespace velqora::services {
namespace {

namespace tweaks = session_tweaks;
using testing::refusal_of;
using tweaks::SessionTweaks;

// The refusal sentences are compared whole with the text of the error thrown, and the restoration
// sentences with the "message" of a row, so a changed word or accent in the program makes these
// tests fail.
constexpr const char* INVALID = "Histórico da sessão inválido; preserve os originais.";
constexpr const char* FULL =
    "Histórico da sessão sem espaço para outro original; restaure ajustes pendentes antes de aplicar este.";
constexpr const char* MOVED = "Valor ou plano mudou; analise novamente.";
constexpr const char* CHANGED_OUTSIDE = "Alterado fora do Velqora; valor atual preservado para revisão.";
constexpr const char* RESTORED = "Estado original restaurado e conferido.";
// Expected on records of rows that need a restart, such as prefetch and tdr, even when the
// original was already in place and nothing was written; RESTORED is for rows such as
// mmcss_responsiveness.
constexpr const char* RESTORED_AFTER_RESTART =
    "Estado original salvo e conferido. Se este ajuste entrou em vigor após um reinício, reinicie novamente para "
    "concluir a restauração.";

constexpr const char* PRIORITY = "SYSTEM\\CurrentControlSet\\Control\\PriorityControl";
constexpr const char* PREFETCH = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management\\PrefetchParameters";
constexpr const char* GRAPHICS = "SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers";
// The plan guid that the boost_aggressive records must carry beside the value, both in "before"
// and in "after".
constexpr const char* ULTIMATE = "e9a42b02-d5df-448d-aa00-03f14749eb61";

// Builds the snapshot shape of the plain registry rows: one element per registry value, in a fixed
// order. foreground has one element, prefetch has two.
Json values(Json list) { return Json{{"values", std::move(list)}}; }

// Builds a record with the five members the journal saves, in the order
// ApplyRecordsTheOriginalFirstAndReadsBack finds them in the file. Nothing is validated here, so
// the damaged-file cases can use it for contradictory records too.
Json entry(const std::string& id, const std::string& key, Json before, Json after, const std::string& state) {
    return Json{{"id", id}, {"key", key}, {"before", std::move(before)}, {"after", std::move(after)}, {"state", state}};
}
// The standard valid record: 2 is the original used throughout and 38 the goal of the foreground
// row. A record for this key with another "after", such as 24, is refused by the reader.
Json foreground(const std::string& id, const std::string& state) {
    return entry(id, "foreground", values(Json::array({2})), values(Json::array({38})), state);
}

// A GPU interrupt snapshot of `devices` items whose instance ids run to `length` characters: the
// largest records this journal keeps are of this kind.
Json msi(std::size_t devices, std::size_t length, int value) {
    // The path of each item grows by one byte for each unit of length, and a record holds the
    // snapshot twice, in "before" and "after". One unit therefore adds two bytes per device to the
    // file: 2 for one device, 32 for sixteen. The size tests below rest on this arithmetic.
    Json items = Json::array();
    for (std::size_t i = 0; i < devices; ++i) {
        // The path is put together from the program's own prefix and suffix, so that it has the
        // form of the paths the experiment itself works with; the index at the end keeps the
        // devices of one record apart.
        std::string path = machine_experiments::ENUM_PREFIX;
        path.append("PCI\\VEN_10DE&DEV_").append(length, 'A').append("\\").append(std::to_string(i));
        path.append(machine_experiments::MSI_SUFFIX);
        items.push_back(Json{{"path", path}, {"name", "MSISupported"}, {"kind", "dword"}, {"value", value}});
    }
    return Json{{"items", std::move(items)}, {"cpus", 0}};
}
Json msi_record(const std::string& id, std::size_t devices, std::size_t length, const std::string& state) {
    return entry(id, "gpu_msi", msi(devices, length, 0), msi(devices, length, 1), state);
}

// Takes one text member from every row, in row order, so a single comparison covers both the
// content and the order. A row without that member throws and fails the test instead of being
// skipped.
std::vector<std::string> field(const Json& rows, const char* name) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.at(name).get<std::string>());
    return out;
}

// Hands every call to the real backend; a test may act right after a write.
class Watched : public tweaks::ExperimentBackend {
public:
    // Holds only a reference, so the wrapped backend has to outlive this object; the fixture
    // passes its own native() backend.
    explicit Watched(tweaks::ExperimentBackend& inner) : inner_(inner) {}
    void check(std::string_view key) override { inner_.check(key); }
    Json read(std::string_view key, const Json* snapshot) override { return inner_.read(key, snapshot); }
    void write(std::string_view key, const Json& expected, const Json& target) override {
        // The real write goes first: if it throws, the write is not counted and the hook does not
        // run, so writes counts the writes that returned without an error.
        inner_.write(key, expected, target);
        ++writes;
        // At this point the journal has not yet read the value back, which lets a test undo the
        // change and make the read-back differ from the target.
        if (after_write) after_write();
    }
    // Passed on like the other calls, so that an analysis through this wrapper keeps the scope the
    // real backend provides; one of the tests counts a single powercfg listing per analysis.
    std::shared_ptr<void> analysis_scope() override { return inner_.analysis_scope(); }
    bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after) override {
        return inner_.partial_matches(key, current, before, after);
    }

    std::function<void()> after_write;
    int writes = 0;

private:
    tweaks::ExperimentBackend& inner_;
};

// Runs a journal on the simulated machine through the counting backend and gives the tests both
// sides to compare: the bytes of the journal file and the values in the registry. Files are placed
// with put, operations go through journal(), and results are read with file() or saved().
class SessionJournal : public testing::ExperimentsMachine {
protected:
    // The folder matters as well as the name: the restart notices are expected next to this file,
    // and their keys begin with this path.
    static constexpr const char* PATH = "C:\\VelqoraDados\\profile_session_tweaks.json";

    void SetUp() override {
        ExperimentsMachine::SetUp();
        // The image's active plan may already boost aggressively; these tests apply that row.
        sim().update_state([](Json& state) {
            // Only the active plan is changed. With the mode at 1, boost_aggressive has a change
            // to make, from 1 to 2, and its offer comes out ready.
            for (auto& plan : state["power"]["plans"]) {
                if (plan["guid"] == state["power"]["active_plan"]) plan["settings"]["processor_boost_mode"] = {{"ac", 1}, {"dc", 1}};
            }
            return true;
        });
        // One wrapper serves every journal object of a test, so the write count and the hook carry
        // over when journal(true) replaces the object.
        watched_ = std::make_shared<Watched>(native());
    }

    // A new journal object on the same file, as the next start builds it.
    SessionTweaks& journal(bool fresh = false) {
        // Without fresh the same object is used again. With fresh, whatever the old object held in
        // memory is dropped and the new one knows only what the file says, which is what a restart
        // amounts to.
        if (fresh || !journal_) journal_ = std::make_unique<SessionTweaks>(sim(), PATH, watched_);
        return *journal_;
    }

    void put(const std::string& bytes) {
        // An earlier journal file is removed first, so the bytes given are the whole content and
        // nothing of the former records remains.
        if (exists(PATH)) sim().fs().remove_nofollow(PATH);
        put_file(PATH, bytes);
    }
    // Writes with the same serializer the size tests measure with, so dump_state(records).size()
    // is exactly the length of the file.
    void put(const Json& records) { put(jsonutil::dump_state(records)); }
    std::optional<std::string> file() {
        if (!exists(PATH)) return std::nullopt;
        // The 4 MiB bound is the test's own and lies above the journal's limit, so that the file
        // made larger than MAX_BYTES can still be read back and compared byte for byte.
        return sim().fs().read_file(PATH, 4u << 20);
    }
    // Needs the journal file to exist, because the optional is dereferenced directly; tests that
    // expect no file ask file() instead.
    Json saved() { return jsonutil::parse(*file()); }
    std::vector<std::string> saved_ids() { return field(saved(), "id"); }

    static Json row_of(const Json& rows, const std::string& id) {
        for (const auto& r : rows) {
            if (r.at("id") == id) return r;
        }
        // A null value means that no row has this id; the tests compare with Json() to show that a
        // row is absent.
        return Json();
    }
    Json apply(const std::vector<std::string>& keys, const SessionTweaks::Authorize& authorize = {}) {
        Json selected = Json::array();
        for (const auto& k : keys) selected.push_back("session:" + k);
        // Analyses anew on each call, so the offers carry the values the machine has now. A key
        // with a live record is not offered as ready here; tests that need such an offer build it
        // with ready_offer.
        return journal().apply(journal().analyze(), selected, authorize);
    }
    // Builds a ready offer by hand from the catalogue entry, the current value and its goal. The
    // analysis would mark some of these keys pending or unavailable, and a hand-made offer is the
    // way to reach the checks that apply makes on its own.
    Json ready_offer(const std::string& key) {
        // Reads through the native backend and not the journal, so it also works while the journal
        // file is damaged.
        const Json before = native().read(key);
        Json offer = *tweaks::SPECS().find(key);
        offer["id"] = "session:" + key;
        offer["status"] = "ready";
        offer["before"] = before;
        offer["target"] = tweaks::goal(key, before);
        return offer;
    }

    std::shared_ptr<Watched> watched_;
    std::unique_ptr<SessionTweaks> journal_;
};

// ---- the file ----

TEST_F(SessionJournal, ADamagedFileBlocksEveryOperationAndKeepsItsBytes) {
    Json many = Json::array();
    // All of them are restored, so the rule against two live records for one key cannot be what
    // refuses the file; only the number of records is left as the reason.
    for (int i = 0; i < 257; ++i) many.push_back(foreground("r" + std::to_string(i), "restored"));
    std::string padded = jsonutil::dump_state(Json::array({foreground("a", "applied")}));
    // The spaces go right after the opening bracket, where JSON allows them: the text still parses
    // to one valid record, and only its size is over the limit.
    padded.insert(1, tweaks::MAX_BYTES, ' ');
    struct Case {
        const char* label;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"an object", "{}"},
        {"257 records", jsonutil::dump_state(many)},
        {"two live records for one key",
         jsonutil::dump_state(Json::array({foreground("a", "applied"), foreground("b", "prepared")}))},
        {"an after that is not the goal",
         jsonutil::dump_state(Json::array({entry("a", "foreground", values(Json::array({2})),
                                                  values(Json::array({24})), "applied")}))},
        {"before equal to after",
         jsonutil::dump_state(Json::array({entry("a", "foreground", values(Json::array({38})),
                                                  values(Json::array({38})), "restored")}))},
        {"larger than the limit", padded},
        {"text that is not UTF-8", "[{\"id\": \"\xC3\x28\", \"key\": \"foreground\", \"before\": {\"values\": [2]}, "
                                   "\"after\": {\"values\": [38]}, \"state\": \"applied\"}]"},
        {"a key outside the catalogue",
         jsonutil::dump_state(Json::array({entry("a", "amd_ulps", Json::object(), Json::object(), "applied")}))},
        {"a state of another journal", jsonutil::dump_state(Json::array({foreground("a", "restoring")}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(c.bytes);
        runs_.clear();
        // A valid offer, so that the refusal of apply below can come only from the file. Preparing
        // it reads the machine, and the list of runs is cleared afterwards to leave only what the
        // journal itself starts.
        const Json offer = ready_offer("foreground");
        runs_.clear();
        SessionTweaks& j = journal(true);
        EXPECT_EQ(refusal_of([&] { j.read(); }), INVALID);
        EXPECT_EQ(refusal_of([&] { j.pending(); }), INVALID);
        EXPECT_EQ(refusal_of([&] { j.analyze(); }), INVALID);
        EXPECT_EQ(refusal_of([&] { j.apply(Json::array({offer}), Json::array({"session:foreground"})); }), INVALID);
        EXPECT_EQ(refusal_of([&] { j.restore(); }), INVALID);
        // Compared as raw bytes, because a file that was parsed and saved again could hold equal
        // records and still have lost what was there for recovery.
        EXPECT_EQ(file(), c.bytes);
        EXPECT_EQ(runs_, std::vector<std::string>{}) << "nothing reached Windows";
        EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 2);
    }
    // After the last damaged case the file is taken away, to tell the two situations apart: a
    // missing file reads as no records, a damaged one is refused.
    sim().fs().remove_nofollow(PATH);
    EXPECT_EQ(journal(true).read(), Json::array()) << "a missing file is an empty journal";
    EXPECT_EQ(journal().pending(), Json::array());
    EXPECT_FALSE(file()) << "and reading creates none";
}

// ---- analysis ----

TEST_F(SessionJournal, AnalysisRowsThenGuidance) {
    put(Json::array({entry("m", "mmcss_games", values(Json::array({2})), values(Json::array({6})), "applied")}));
    std::vector<std::size_t> progress;
    // The null selection means every row that is not a network one. The callback receives the rows
    // gathered so far, so its last size equals the number of analysed keys.
    const Json rows = journal().analyze(true, Json(), [&](const Json& so_far) { progress.push_back(so_far.size()); });
    const std::size_t keys = tweaks::SPECS().size() - 4;  // without the DNS rows of the network pages
    ASSERT_EQ(rows.size(), keys + tweaks::MANUAL().size());
    EXPECT_EQ(progress.size(), keys) << "once per key, never for guidance";
    EXPECT_EQ(progress.back(), keys);

    const Json ready = row_of(rows, "session:foreground");
    EXPECT_EQ(ready["status"], "ready");
    EXPECT_EQ(ready["message"], "Desligado por padrão. Aplicação e restauração podem pedir UAC.");
    EXPECT_EQ(ready["before"], values(Json::array({2})));
    EXPECT_EQ(ready["target"], values(Json::array({38})));
    EXPECT_EQ(ready["title"], tweaks::SPECS().find("foreground")->at("title"));
    EXPECT_EQ(row_of(rows, "session:core_parking")["status"], "already");
    EXPECT_EQ(row_of(rows, "session:core_parking")["message"], "Valor solicitado já configurado; preservado.");
    const Json held = row_of(rows, "session:mmcss_games");
    EXPECT_EQ(held["status"], "pending");
    EXPECT_EQ(held["message"], "Confira Restauração antes de aplicar novamente.");
    const Json exclusive = row_of(rows, "session:mmcss_high");
    EXPECT_EQ(exclusive["status"], "unavailable");
    EXPECT_EQ(exclusive["message"],
              "Outra opção exclusiva tem restauração pendente; restaure antes de preparar esta escolha.");
    EXPECT_FALSE(exclusive.contains("before")) << "refused before anything was read";
    const Json classic = row_of(rows, "session:cortana");
    EXPECT_EQ(classic["status"], "unavailable");
    EXPECT_EQ(classic["message"], "Preferência clássica disponível somente no Windows 10 compatível.");
    EXPECT_EQ(row_of(rows, "session:dns_google"), Json()) << "network rows only when asked for";
    const Json guidance = rows.back();
    EXPECT_EQ(guidance["id"], "manual:performance_counters");
    EXPECT_EQ(guidance["status"], "manual");
    EXPECT_EQ(guidance["message"], "Orientação; sem aplicação automática nesta sessão.");
    EXPECT_EQ(runs_of("powercfg.exe /qh").size(), 1u) << "one plan listing for the whole analysis";

    // Named rows, network ones included, in catalogue order and without guidance.
    const Json some = journal().analyze(true, Json::array({"dns_google", "foreground"}));
    EXPECT_EQ(field(some, "id"), (std::vector<std::string>{"session:foreground", "session:dns_google"}));
    EXPECT_EQ(some[1]["status"], "ready") << "the DNS adapter answers when the row is named";
    // The game's analysis leaves out the system-only rows, which are exactly the Windows choices.
    EXPECT_EQ(journal().analyze_game().size(), rows.size() - windows_choice_catalog::FIELDS().size());

    // The scope must be a real boolean: a number, the text "true" and null are refused and not
    // converted.
    for (const Json& scope : {Json(1), Json("true"), Json()}) {
        EXPECT_EQ(refusal_of([&] { journal().analyze(scope); }), "Escopo de análise inválido.") << scope;
    }
    // Four ways to be refused: not a list, the same key twice, a key the catalogue does not have,
    // and an element that is not text.
    for (const Json& only : {Json("foreground"), Json::array({"foreground", "foreground"}), Json::array({"nada"}),
                             Json::array({1})}) {
        EXPECT_EQ(refusal_of([&] { journal().analyze(true, only); }), "Seleção de análise inválida.") << only;
    }
}

// ---- apply ----

TEST_F(SessionJournal, ApplyRecordsTheOriginalFirstAndReadsBack) {
    int authorized = 0;
    std::vector<std::string> saved_states;
    const Json rows = apply({"foreground", "boost_aggressive"}, [&] {
        ++authorized;
        // The second call of each item comes after its record was saved, before the write.
        if (authorized % 2 == 0) saved_states.push_back(saved().back()["state"].get<std::string>());
    });
    // Two items with two calls each. An authorization given at the start is asked for again just
    // before the write, so it can still be withdrawn once the record exists.
    EXPECT_EQ(authorized, 4);
    EXPECT_EQ(saved_states, (std::vector<std::string>{"prepared", "prepared"}));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["id"], "session:foreground");
    EXPECT_EQ(rows[0]["status"], "done");
    EXPECT_EQ(rows[0]["message"], "Configuração salva e conferida. Ao abrir novamente o jogo ou componente.");
    // Compares three moments: 2 is the original, 38 what was asked for, and the last 38 what was
    // read back from the registry after the write.
    EXPECT_EQ(rows[0]["registry_diff"], (Json{{"fields", Json::array({"Win32PrioritySeparation"})},
                                              {"before", Json::array({2})},
                                              {"applied", Json::array({38})},
                                              {"readback", Json::array({38})}}));
    EXPECT_FALSE(rows[1].contains("registry_diff")) << "a power row has no registry fields";
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 38);

    const Json records = saved();
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        // Iteration follows the order in which the members were inserted, so this checks the
        // layout of the record as well as the absence of other members.
        std::vector<std::string> members;
        for (auto it = r.begin(); it != r.end(); ++it) members.push_back(it.key());
        EXPECT_EQ(members, (std::vector<std::string>{"id", "key", "before", "after", "state"})) << "no time stamps";
        EXPECT_EQ(r["state"], "applied");
        const std::string id = r["id"];
        // An id is 32 lowercase hexadecimal digits, and two records of one apply must not share
        // it.
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_NE(records[0]["id"], records[1]["id"]);
    // The plan is recorded along with the number, since the number alone would not say which plan
    // it belongs to.
    EXPECT_EQ(records[1]["before"], (Json{{"plan", ULTIMATE}, {"value", 1}}));
    EXPECT_EQ(records[1]["after"], (Json{{"plan", ULTIMATE}, {"value", 2}}));

    // Read by a new journal object, so the rows come from the file and not from memory. Here
    // "name" holds the selectable id, the "session:" prefix and the key.
    const Json pending = journal(true).pending();
    EXPECT_EQ(field(pending, "name"), (std::vector<std::string>{"session:foreground", "session:boost_aggressive"}));
    EXPECT_EQ(pending[0]["title"], tweaks::SPECS().find("foreground")->at("title"));
    EXPECT_EQ(pending[0]["restart_required"], false);
}

TEST_F(SessionJournal, RefusalsComeBeforeAnythingIsRecordedOrWritten) {
    struct Case {
        const char* label;
        Json existing;  // the journal's records
        std::vector<std::string> selected;
        std::function<Json(const Json& offers)> offers;  // from the analysis
        std::string sentence;
    };
    // Passes the offers through untouched. The other cases replace or alter them, because the
    // analysis alone would never hand apply the offer they need.
    const auto as_analysed = [](const Json& offers) { return offers; };
    const std::vector<Case> cases = {
        {"two exclusive choices together", Json::array(), {"mmcss_games", "mmcss_high"}, as_analysed,
         "Escolha somente uma das opções mutuamente exclusivas antes de aplicar."},
        {"an exclusive choice while the other is live",
         Json::array({entry("m", "mmcss_games", values(Json::array({2})), values(Json::array({6})), "applied")}),
         {"mmcss_high"},
         [this](const Json&) { return Json::array({ready_offer("mmcss_high")}); },
         "Restaure a opção exclusiva anterior antes de aplicar esta escolha."},
        {"a row that was not ready", Json::array(), {"core_parking"}, as_analysed, "Escolha da sessão inválida."},
        {"an id without an offer", Json::array(), {"tdr"}, [](const Json&) { return Json::array(); },
         "Escolha da sessão inválida."},
        {"a key outside the catalogue", Json::array(), {"amd_ulps"}, as_analysed, "Escolha da sessão inválida."},
        {"an offer whose target is not the goal", Json::array(), {"foreground"},
         [](const Json& offers) {
             Json changed = offers;
             for (auto& o : changed) {
                 // 24 differs from the goal of 38: apply must work out the target itself and not
                 // take the one in the offer, or a changed offer could write any value.
                 if (o["id"] == "session:foreground") o["target"] = values(Json::array({24}));
             }
             return changed;
         },
         "Escolha da sessão inválida."},
        {"a key with a live record", Json::array({foreground("f", "applied")}), {"foreground"},
         [this](const Json&) { return Json::array({ready_offer("foreground")}); },
         "Ajuste já possui original registrado."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put(c.existing);
        // Even a case without records has a file by now, holding an empty list, so the comparison
        // after the refusal always has bytes to work on.
        const std::string before = *file();
        Json selected = Json::array();
        for (const auto& k : c.selected) selected.push_back("session:" + k);
        const Json offers = c.offers(journal(true).analyze());
        // The analysis and the hand-made offers run commands of their own; clearing the list here
        // leaves only what the refused apply started.
        runs_.clear();
        EXPECT_EQ(refusal_of([&] { journal().apply(offers, selected); }), c.sentence);
        EXPECT_EQ(file(), before);
        EXPECT_TRUE(runs_of("script:").empty());
        EXPECT_EQ(watched_->writes, 0);
    }
}

TEST_F(SessionJournal, CompareAndSwapAroundTheRecord) {
    // Moved between the analysis and the apply: nothing is recorded.
    Json offers = journal().analyze();
    set_dword(PRIORITY, "Win32PrioritySeparation", 24);
    // The offer was analysed at 2 and the machine now has 24, so the "before" of the offer no
    // longer holds. Recording it would save an original that is not the real one.
    EXPECT_EQ(refusal_of([&] { journal().apply(offers, Json::array({"session:foreground"})); }), MOVED);
    EXPECT_FALSE(file());
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 24);

    // Moved between the backend's own comparison and the helper's: the helper refuses with 21,
    // the record stays prepared and the restoration finds a value that is not the program's.
    set_dword(PRIORITY, "Win32PrioritySeparation", 2);
    offers = journal().analyze();
    int calls = 0;
    const auto move_after_the_check = [&] {
        // The second authorization falls between the save of the record and the write. The fault
        // armed here changes the value to 24 after the next read, too late for the comparison
        // already made and in time for the helper's.
        if (++calls == 2) {
            arm("change_after_read", std::string("registry:HKLM\\") + PRIORITY + "\\Win32PrioritySeparation", {},
                Json{{"type", "REG_DWORD"}, {"data", 24}});
        }
    };
    EXPECT_EQ(refusal_of([&] { journal().apply(offers, Json::array({"session:foreground"}), move_after_the_check); }),
              "Windows não confirmou o ajuste; confira Restauração.");
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 24);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0]["state"], "prepared");
    // The record says 2 before and 38 after, while the registry holds 24, which is neither.
    // Writing 2 back would destroy a value somebody else set, so the row ends as an error.
    const Json rows = journal(true).restore();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "error");
    EXPECT_EQ(rows[0]["message"], CHANGED_OUTSIDE);
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 24) << "the outside value is kept";
    EXPECT_EQ(journal().pending().size(), 1u) << "and the record stays for review";

    // A read-back that is not the target (the value went back right after the write) leaves the
    // record prepared; its restoration finds the original and closes it without writing.
    put(Json::array());
    offers = journal(true).analyze();
    // Puts the delay back to its original immediately after the write returns, so the journal's
    // read-back finds 2 and not the target.
    watched_->after_write = [&] { set_dword(GRAPHICS, "TdrDelay", 2); };
    EXPECT_EQ(refusal_of([&] { journal().apply(offers, Json::array({"session:tdr"})); }),
              "Aplicação não confirmada; original preservado em Restauração.");
    // The hook has to go before the restoration, or any write made there would trigger it as well.
    watched_->after_write = nullptr;
    EXPECT_EQ(saved()[0]["state"], "prepared");
    const int writes = watched_->writes;
    runs_.clear();
    const Json closed = journal(true).restore();
    EXPECT_EQ(field(closed, "status"), (std::vector<std::string>{"done"}));
    EXPECT_EQ(watched_->writes, writes) << "nothing written";
    EXPECT_TRUE(runs_of("script:").empty());
    EXPECT_EQ(saved()[0]["state"], "restored");
}

TEST_F(SessionJournal, AFailureEndsTheApplyAndKeepsWhatCameBefore) {
    int calls = 0;
    const auto refuse_third = [&] {
        if (++calls == 3) throw AdjustmentError("Transmissão ao vivo iniciada após a revisão.");
    };
    // Calls one and two belong to foreground, which is completed. Call three is the first of tdr
    // and comes before its record is saved, so the file holds foreground alone, and
    // kernel_resident is never reached.
    EXPECT_EQ(refusal_of([&] { apply({"foreground", "tdr", "kernel_resident"}, refuse_third); }),
              "Transmissão ao vivo iniciada após a revisão.");
    EXPECT_EQ(field(saved(), "key"), (std::vector<std::string>{"foreground"}));
    EXPECT_EQ(saved()[0]["state"], "applied");

    // Refused after its record was saved: the record stays prepared, Windows untouched.
    calls = 0;
    const auto refuse_second = [&] {
        if (++calls == 2) throw AdjustmentError("Transmissão ao vivo iniciada após a revisão.");
    };
    EXPECT_EQ(refusal_of([&] { apply({"tdr"}, refuse_second); }), "Transmissão ao vivo iniciada após a revisão.");
    // Index 1, because the applied record of foreground from the first half is still at index 0;
    // new records go to the end of the list.
    EXPECT_EQ(saved()[1]["state"], "prepared");
    EXPECT_EQ(reg(GRAPHICS, "TdrDelay"), 2);
}

// ---- restoration ----

TEST_F(SessionJournal, RestorationComparesEachRecordWithWhatTheProgramSet) {
    const Json prefetch_before = values(Json::array({3, 3}));
    const Json prefetch_after = values(Json::array({0, 0}));
    struct Case {
        const char* label;
        std::function<void()> arrange;  // the machine as the restoration finds it
        const char* status;
        const char* message;
        Json values;  // EnablePrefetcher, EnableSuperfetch afterwards
    };
    // With 3 and 3 as originals and 0 and 0 as targets, each value is judged by itself: 0 and 3 is
    // a half-finished change and goes back to 3 and 3. A 1 is neither, and then the whole record
    // is left alone, including the 0 beside it.
    const std::vector<Case> cases = {
        {"both at the target",
         [&] {
             set_dword(PREFETCH, "EnablePrefetcher", 0);
             set_dword(PREFETCH, "EnableSuperfetch", 0);
         },
         "done", RESTORED_AFTER_RESTART, Json::array({3, 3})},
        {"one at the target, one at the original", [&] { set_dword(PREFETCH, "EnablePrefetcher", 0); }, "done",
         RESTORED_AFTER_RESTART, Json::array({3, 3})},
        {"already the original", [] {}, "done", RESTORED_AFTER_RESTART, Json::array({3, 3})},
        {"a third value",
         [&] {
             set_dword(PREFETCH, "EnablePrefetcher", 1);
             set_dword(PREFETCH, "EnableSuperfetch", 0);
         },
         "error", CHANGED_OUTSIDE, Json::array({1, 0})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case starts again from the originals, since the last case leaves values that are
        // not restored.
        set_dword(PREFETCH, "EnablePrefetcher", 3);
        set_dword(PREFETCH, "EnableSuperfetch", 3);
        put(Json::array({entry("p", "prefetch", prefetch_before, prefetch_after, "applied")}));
        c.arrange();
        const Json rows = journal(true).restore();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["id"], "session:prefetch");
        EXPECT_EQ(rows[0]["status"], c.status);
        EXPECT_EQ(rows[0]["message"], c.message);
        EXPECT_EQ(Json::array({reg(PREFETCH, "EnablePrefetcher"), reg(PREFETCH, "EnableSuperfetch")}), c.values);
        // The status is turned into a std::string so that the text is compared and not two
        // pointers. A refused record stays applied, so a later restoration can try it again.
        EXPECT_EQ(saved()[0]["state"], std::string(c.status) == "done" ? "restored" : "applied");
    }

    // A machine experiment partly applied: each item is its original or its target.
    const Json nagle_before = native().read("nagle");
    const Json nagle_after = tweaks::goal("nagle", nagle_before);
    const std::string interface_path = nagle_before["items"][0]["path"];
    put(Json::array({entry("n", "nagle", nagle_before, nagle_after, "prepared")}));
    // Changes one registry value of one item and leaves the others at their originals, as an apply
    // that ended halfway would; the record is still prepared at that point.
    set_dword(interface_path, "TcpAckFrequency", 1);
    EXPECT_EQ(field(journal(true).restore(), "status"), (std::vector<std::string>{"done"}));
    // The saved snapshot is given to the read, and the result must equal it in full, not only in
    // the value that was changed.
    EXPECT_EQ(native().read("nagle", &nagle_before), nagle_before);
}

TEST_F(SessionJournal, AWriteWindowsDropsIsNeverTakenForDone) {
    const std::string target = std::string("registry:HKLM\\") + PRIORITY + "\\Win32PrioritySeparation";
    set_dword(PRIORITY, "Win32PrioritySeparation", 2);

    // Apply: the read-back still finds the original, and the record stays prepared.
    arm("ignore_write", target);
    // The write itself reports no failure; only reading the value back shows that it was dropped.
    // Without that comparison the record would become applied for a change that never happened.
    try {
        (void)apply({"foreground"});
        ADD_FAILURE() << "applied";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), "Aplicação não confirmada; original preservado em Restauração.");
    }
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 2);
    ASSERT_EQ(saved().size(), 1u);
    EXPECT_EQ(saved()[0]["state"], "prepared");

    // Restoration: the value the program set is still there after the write, so the record stays
    // applied for the next restoration.
    put(Json::array({foreground("f", "applied")}));
    set_dword(PRIORITY, "Win32PrioritySeparation", 38);
    // Armed a second time, for the write of the restoration. The last restoration of this test
    // succeeds with nothing disarmed in between, so the test counts on the fault being used up by
    // then.
    arm("ignore_write", target);
    const Json rows = journal(true).restore();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["id"], "session:foreground");
    EXPECT_EQ(rows[0]["status"], "error");
    EXPECT_EQ(rows[0]["message"], "Restauração ainda não confirmada.");
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 38);
    // Had the record been closed as restored here, the original 2 would no longer be offered for
    // restoration while the registry still holds 38.
    EXPECT_EQ(saved()[0]["state"], "applied");
    EXPECT_EQ(field(journal(true).pending(), "name"), (std::vector<std::string>{"session:foreground"}));

    // Once Windows takes the write, the same record is restored.
    EXPECT_EQ(field(journal(true).restore(), "status"), (std::vector<std::string>{"done"}));
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 2);
    EXPECT_EQ(saved()[0]["state"], "restored");
}

TEST_F(SessionJournal, RestorationWalksNewestFirstWithinItsSelection) {
    apply({"foreground", "tdr", "boost_aggressive", "mmcss_responsiveness"});
    // power_only: the plan's rows and nothing else.
    const Json power = journal(true).restore(std::nullopt, true);
    EXPECT_EQ(field(power, "id"), (std::vector<std::string>{"session:boost_aggressive"}));
    // The three other records are still live and keep the order in which they were applied; only
    // the restoration walks backwards.
    EXPECT_EQ(field(journal().pending(), "key"), (std::vector<std::string>{"foreground", "tdr", "mmcss_responsiveness"}));
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 38);

    // Ids must match exactly: "tdr" without its prefix and the unknown "session:nada" select
    // nothing and cause no error.
    const Json one = journal().restore(std::vector<std::string>{"session:tdr", "tdr", "session:nada"});
    ASSERT_EQ(field(one, "id"), (std::vector<std::string>{"session:tdr"}));
    EXPECT_EQ(one[0]["message"], RESTORED_AFTER_RESTART) << "a restart-required row";

    const Json rest = journal().restore();
    // Of the order foreground, tdr, boost_aggressive, mmcss_responsiveness, only the first and the
    // last are left, and the later one comes first.
    EXPECT_EQ(field(rest, "id"), (std::vector<std::string>{"session:mmcss_responsiveness", "session:foreground"}));
    EXPECT_EQ(rest[0]["message"], RESTORED);
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 2);
    EXPECT_EQ(journal().pending(), Json::array());
    EXPECT_EQ(journal().restore(), Json::array()) << "nothing left";

    // A key can be applied again once its record is restored.
    EXPECT_EQ(field(apply({"foreground"}), "status"), (std::vector<std::string>{"done"}));
}

TEST_F(SessionJournal, RestartRequiredChangesAreNotedInBothPhases) {
    const std::string notices = "C:\\VelqoraDados\\restart_changes.json";
    const auto entries = [&] { return jsonutil::parse(sim().fs().read_file(notices, 1u << 20)); };
    // A notice is keyed by the path of the journal and the row's key, so notices from different
    // journals stay apart in the shared file.
    const std::string key = std::string(PATH) + ":tdr";

    apply({"foreground", "tdr"});
    Json noted = entries();
    // Two rows were applied and one notice was written: foreground needs no restart, tdr does.
    ASSERT_EQ(noted.size(), 1u) << noted.dump();
    EXPECT_EQ(noted[key]["phase"], "apply");
    const Json first_boot = noted[key]["boot"];

    // Restored in the same boot: nothing waits for a restart.
    journal().restore(std::vector<std::string>{"session:tdr"});
    EXPECT_FALSE(entries().contains(key));

    // Restored after a restart, by the next start: the restoration waits for the next one.
    apply({"tdr"});
    platform::sim::reboot(sim(), sim().clock().utc_now());
    // A new journal object after the reboot. The change has been in force since that boot, so
    // going back needs another restart, and the notice moves to the phase "restore" with the new
    // boot.
    const Json rows = journal(true).restore(std::vector<std::string>{"session:tdr"});
    EXPECT_EQ(rows[0]["message"], RESTORED_AFTER_RESTART);
    noted = entries();
    EXPECT_EQ(noted[key]["phase"], "restore");
    EXPECT_NE(noted[key]["boot"], first_boot);

    // A notice file that cannot be read: the apply stops after its record was saved, and a
    // restoration reports it on a record that is restored all the same.
    sim().fs().remove_nofollow(notices);
    // This is valid JSON but a list, where the notices are kept as an object by key, so it is
    // refused as invalid.
    put_file(notices, "[]");
    EXPECT_EQ(refusal_of([&] { apply({"tdr"}); }), "Registro de reinicialização inválido; confira Restauração.");
    EXPECT_EQ(saved().back()["state"], "applied");
    const Json reported = journal().restore();
    // Two rows, because foreground has been live since the start of the test. The error on tdr,
    // the newer one, does not stop the walk, and both records end up closed.
    ASSERT_EQ(reported.size(), 2u) << reported.dump();
    EXPECT_EQ(reported[0]["status"], "error");
    EXPECT_EQ(reported[0]["message"], "Registro de reinicialização inválido; confira Restauração.");
    EXPECT_EQ(reported[1]["id"], "session:foreground");
    EXPECT_EQ(journal().pending(), Json::array());
    EXPECT_EQ(*sim().fs().read_file(notices, 100).data(), '[') << "never rewritten";
}

// ---- room in the file ----

TEST_F(SessionJournal, ManyRestoredRecordsGoAtTheFirstSaveOfALargeSelection) {
    // With ten more selected there would be 260 records, and the reader already refuses 257. The
    // restored ones can be given up, as their originals are back in Windows.
    Json old = Json::array();
    for (int i = 0; i < 250; ++i) old.push_back(foreground("old" + std::to_string(i), "restored"));
    put(old);
    const std::vector<std::string> keys = {"foreground",   "mmcss_responsiveness", "power_throttling", "tdr",
                                           "kernel_resident", "boost_aggressive", "cpu_increase_policy",
                                           "cpu_decrease_policy", "wake_timers_off", "hybrid_sleep_off"};
    std::vector<std::size_t> sizes;
    int calls = 0;
    const Json rows = apply(keys, [&] {
        // Even calls come right after the save of an item's record, so the first size shows what
        // that save dropped: 1 means that all 250 old records went together, not one for each new
        // item.
        if (++calls % 2 == 0) sizes.push_back(saved().size());
    });
    EXPECT_EQ(field(rows, "status"), std::vector<std::string>(10, "done"));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << "the restored went at the first save";
}

TEST_F(SessionJournal, EverySaveFitsTheLimitsOfTheReader) {
    // Restored records of large devices filling the file to 100 bytes below its limit (the last
    // one cut to measure): the apply's first save drops the oldest of them, as many as it must.
    const Json live = msi_record("live", 16, 60, "applied");
    Json full = Json::array();
    // Measures the file as it would be with one more record and the live one at the end, so the
    // bytes of live are counted before it is added to the list.
    const auto size_with = [&](const Json& last) {
        Json all = full;
        all.push_back(last);
        all.push_back(live);
        return jsonutil::dump_state(all).size();
    };
    // Stops about 20000 bytes short of the limit, which leaves room for the record cut to measure
    // and keeps the unsigned subtraction below from wrapping.
    for (int i = 0; size_with(msi_record("old" + std::to_string(i), 16, 60, "restored")) < tweaks::MAX_BYTES - 20000; ++i) {
        full.push_back(msi_record("old" + std::to_string(i), 16, 60, "restored"));
    }
    const std::size_t gap = tweaks::MAX_BYTES - 100 - size_with(msi_record("cut", 1, 0, "restored"));
    // A single device takes two bytes for each unit of length, so the length covers an even gap;
    // an odd one gets its last byte from the longer id. A gap of 20001 gives length 10000 and the
    // id "cut-".
    full.push_back(msi_record(gap % 2 ? "cut-" : "cut", 1, gap / 2, "restored"));
    full.push_back(live);
    put(full);
    ASSERT_EQ(file()->size(), tweaks::MAX_BYTES - 100);
    ASSERT_NO_THROW(journal(true).read());
    // The new record needs more than the 100 bytes left, so something has to go. Dropping old0
    // frees far more than enough, and old1 becomes the first.
    EXPECT_EQ(field(apply({"foreground"}), "status"), (std::vector<std::string>{"done"}));
    const std::vector<std::string> ids = saved_ids();
    EXPECT_LE(file()->size(), tweaks::MAX_BYTES);
    EXPECT_EQ(ids.front(), "old1") << "only the oldest restored record went";
    EXPECT_EQ(ids[ids.size() - 2], "live");
    // One record went and one came, so the count is unchanged; the new one stands last, right
    // after live.
    EXPECT_EQ(ids.size(), full.size());
    EXPECT_NO_THROW(journal(true).read());

    // Live records that leave no room: the item is refused before anything changes in Windows.
    set_dword(PRIORITY, "Win32PrioritySeparation", 2);
    const std::size_t base = jsonutil::dump_state(Json::array({msi_record("a", 16, 0, "applied")})).size();
    // Sixteen devices add 32 bytes per unit of length. The division drops at most 31 bytes, so the
    // file ends between 131 and 100 bytes below the limit, too little for another record. The only
    // record is live, so there is nothing to give up.
    put(Json::array({msi_record("a", 16, (tweaks::MAX_BYTES - 100 - base) / 32, "applied")}));
    ASSERT_GT(file()->size(), tweaks::MAX_BYTES - 140);
    ASSERT_NO_THROW(journal(true).read());
    const std::string before = *file();
    runs_.clear();
    EXPECT_EQ(refusal_of([&] { journal().apply(Json::array({ready_offer("foreground")}), Json::array({"session:foreground"})); }),
              FULL);
    EXPECT_EQ(*file(), before);
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 2);
    EXPECT_TRUE(runs_of("script:").empty());

    // A restoration at the very limit: "restored" is one byte longer than "applied", so the
    // record just restored makes room for itself.
    Json at_limit = Json::array({msi_record("big", 1, 0, "applied"), foreground("f", "applied")});
    const std::size_t without = jsonutil::dump_state(at_limit).size();
    // The bytes still missing up to the limit exactly, measured with both records in place and a
    // device id of length 0.
    const std::size_t pad = tweaks::MAX_BYTES - without;  // two paths per character of the device id
    // Again two bytes per unit and the longer id for an odd remainder: a pad of 1001 gives length
    // 500 and "big-". The record stays applied, so restoring foreground cannot make room by
    // dropping it.
    at_limit[0] = msi_record(pad % 2 ? "big-" : "big", 1, pad / 2, "applied");
    put(at_limit);
    ASSERT_EQ(file()->size(), tweaks::MAX_BYTES);
    set_dword(PRIORITY, "Win32PrioritySeparation", 38);
    const Json rows = journal(true).restore(std::vector<std::string>{"session:foreground"});
    EXPECT_EQ(field(rows, "status"), (std::vector<std::string>{"done"}));
    EXPECT_EQ(reg(PRIORITY, "Win32PrioritySeparation"), 2);
    // Only the large record is pending. Saving foreground as restored would come to MAX_BYTES + 1,
    // so it is left out of the file, and the row still reports done because the original is back.
    EXPECT_EQ(field(journal(true).pending(), "key"), (std::vector<std::string>{"gpu_msi"}));
    EXPECT_LE(file()->size(), tweaks::MAX_BYTES);
}

}  // namespace
}  // namespace velqora::services
