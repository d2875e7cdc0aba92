// The power-plan switch on a simulated machine: the whole road from preview to restoration with
// the real (simulated) powercfg, its refusals, the journal's checks and trimming, and a process
// that ends between two steps.
#include "velqora/services/tuning/power_adjustment.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/errors.hpp"
#include "memory_platform.hpp"
#include "velqora/platform/sim/sim_platform.hpp"
#include "velqora/platform/sim/tools.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/state/storage.hpp"
#include "velqora/base/ids.hpp"

namespace velqora::services::power_adjustment {
namespace {

using platform::SpawnRequest;
using platform::SpawnResult;
using platform::sim::Fault;
using platform::sim::SimContext;
using platform::sim::SimPlatform;

const std::string BALANCED(diagnosis::GUID_BALANCED);
const std::string HIGH(diagnosis::GUID_HIGH_PERFORMANCE);
const std::string SAVER(diagnosis::GUID_POWER_SAVER);
const std::string ULTIMATE(diagnosis::GUID_ULTIMATE);
// Neither identity is one of the four plans the service may switch to. Tests add CUSTOM to the
// machine when they need a user-made plan, while OTHER_CUSTOM is used only as a well-formed
// identity that no plan has.
const std::string CUSTOM = "5d1f0c3a-7e2b-4c9d-8a6f-0b1c2d3e4f5a";
const std::string OTHER_CUSTOM = "0a0b0c0d-1111-4222-8333-444455556666";

// The folder handed to WindowsPower when a test builds it directly; the journal sits in the same
// folder.
constexpr const char* DATA = "C:\\Users\\Lucas\\AppData\\Local\\Velqora";
constexpr const char* JOURNAL = "C:\\Users\\Lucas\\AppData\\Local\\Velqora\\power_adjustments.json";
// 2024-08-27 15:00:00 UTC.
const auto NOW = std::chrono::system_clock::time_point(std::chrono::seconds(1724770800));

// Tests compare refusals as whole sentences, so changing a word in the service's text fails them.
// The sentences expected in several places are named here; others stand beside their case.
constexpr const char* INVALID_GUID = "Identificador do plano inválido.";
constexpr const char* UNREADABLE = "O histórico de ajustes não pôde ser lido. Preserve o arquivo para revisão.";
constexpr const char* INVALID_JOURNAL = "Histórico de ajustes inválido. Nenhuma alteração será feita.";
constexpr const char* INVALID_RECORD = "Registro de ajuste inválido.";
constexpr const char* INVALID_NAME = "Nome de plano inválido no registro.";
constexpr const char* RUN_UNCONFIRMED =
    "Não foi possível confirmar a operação no Windows. Confira a tela Restauração antes de tentar de novo.";
constexpr const char* WINDOWS_REFUSED = "O Windows não permitiu essa operação. Nenhum sucesso foi confirmado.";

// The sentence an operation fails with; "<no error>" when it succeeds.
template <class F>
std::string refusal(F&& operation) {
    // Only AdjustmentError becomes a sentence. Any other exception passes through and fails the
    // test, so an unexpected error cannot be mistaken for a refusal.
    try {
        operation();
    } catch (const AdjustmentError& e) {
        return e.what();
    }
    return "<no error>";
}

// Used where the sentence alone is not enough: uncertain tells a switch whose outcome is unknown
// from one that Windows plainly refused.
struct Failure {
    std::string sentence;
    bool uncertain = false;
};

// Same approach as refusal, but keeps the uncertain flag as well. Success gives the same "<no
// error>" marker with uncertain false.
template <class F>
Failure failure(F&& operation) {
    try {
        operation();
    } catch (const AdjustmentError& e) {
        return {e.what(), e.uncertain()};
    }
    return {"<no error>", false};
}

// The fixture gives each test its own machine in a temporary folder. Tests change the machine
// either through the service, which runs powercfg and writes the journal, or through the helpers
// below, which edit the simulated state directly and leave both the journal and the run count
// alone.
class PowerOnSim : public ::testing::Test {
protected:
    void SetUp() override { open(); }
    // The powercfg hook captures this and uses runs_mutex_ and runs_, which are declared after
    // sim_ and so would be destroyed before it. Resetting here ends the machine while those
    // members still exist.
    void TearDown() override { sim_.reset(); }
    // SetUp reaches this through open after the object is fully built, so a derived fixture's
    // override takes effect.
    virtual std::string image() const { return "gaming-desktop"; }

    // Opens the machine (again): what a restarted process sees.
    void open() {
        // The old machine must be gone before the same folder is opened again. Assigning the new
        // pointer directly would open the second machine first and destroy the first one
        // afterwards.
        sim_.reset();
        sim_ = SimPlatform::open(temp_.path() + "/machine", image());
        // The clock moves only when a test advances it, which is what lets the expected timestamps
        // be written out in full.
        sim_->set_manual_clock(100.0, NOW);
        {
            // Counting starts again at each open, so after a simulated restart runs and
            // setactive_runs report only what the new process did. ignore_setactive_ is not reset
            // here.
            std::lock_guard lock(runs_mutex_);
            runs_.clear();
        }
        // powercfg as the machine has it, with every run recorded.
        sim_->add_tool("powercfg.exe", [this](SimContext& context, const SpawnRequest& request) {
            {
                // The run is recorded before anything can fail or be ignored, so a /setactive that
                // times out or is swallowed still counts as one run. The lock covers only the
                // recording and is released before the tool does its work.
                std::lock_guard lock(runs_mutex_);
                runs_.push_back(request.arguments);
            }
            const bool setactive = !request.arguments.empty() && request.arguments.front() == "/setactive";
            // Exit code 0 with the plan left as it was: powercfg claims success and nothing
            // happened. Only reading the active plan back can reveal it.
            if (setactive && ignore_setactive_) {
                SpawnResult quiet;
                quiet.exit_code = 0;
                return quiet;
            }
            // Everything else goes to the simulator's own powercfg, so the output text, the switch
            // and armed faults behave as they would without the recording.
            return (*platform::sim::builtin_tools().find("powercfg.exe"))(context, request);
        });
    }

    SimPlatform& sim() { return *sim_; }
    // Each call builds a new PowerAdjustment over the same journal path, so what a second instance
    // knows about earlier changes comes from the file. Without a backend the service works through
    // the recorded powercfg; with one, a test decides what the plans and mains look like.
    std::unique_ptr<PowerAdjustment> service(std::shared_ptr<PowerBackend> backend = nullptr) {
        return std::make_unique<PowerAdjustment>(*sim_, JOURNAL, std::move(backend));
    }

    std::string active() { return sim_->read_state()["power"]["active_plan"].get<std::string>(); }
    void change_power(const std::function<void(Json& power)>& change) {
        sim_->update_state([&](Json& state) {
            change(state["power"]);
            return true;
        });
    }
    // Stands for a user changing the plan outside the service. No powercfg run is recorded and no
    // journal entry is made.
    void by_hand(const std::string& guid) {
        change_power([&](Json& p) { p["active_plan"] = guid; });
    }
    // An empty source removes the key, which the service must see as mains unknown. That is a
    // third case beside "ac" and "dc", and it blocks performance plans just as battery does.
    void on_source(const std::string& source) {
        change_power([&](Json& p) {
            if (source.empty()) {
                p.erase("source");
            } else {
                p["source"] = source;
            }
        });
    }
    void add_plan(const std::string& guid, const std::string& name) {
        change_power([&](Json& p) { p["plans"].push_back(Json{{"guid", guid}, {"name", name}}); });
    }
    // Rebuilds the list without the plan. active_plan is left alone, so removing the running plan
    // would leave the machine pointing at an unlisted one.
    void remove_plan(const std::string& guid) {
        change_power([&](Json& p) {
            Json kept = Json::array();
            for (const auto& plan : p["plans"]) {
                if (plan["guid"] != guid) kept.push_back(plan);
            }
            p["plans"] = kept;
        });
    }
    // The parameter order differs from Fault's: here the value comes before the operation, so a
    // fault with an operation but no value passes {} in third place, as in arm("time_out",
    // "powercfg:setactive", {}, "after_switch"). The default count of 1 spends the fault on its
    // first match.
    void arm(const std::string& kind, const std::string& target, Json value = {}, const std::string& op = {},
             int count = 1) {
        sim_->arm_fault(Fault{kind, target, op, std::move(value), count, {}});
    }

    std::size_t runs() {
        std::lock_guard lock(runs_mutex_);
        return runs_.size();
    }
    std::size_t setactive_runs() {
        std::lock_guard lock(runs_mutex_);
        std::size_t n = 0;
        // The conditional applies to the whole test, (not empty and first argument is /setactive)
        // ? 1 : 0. The empty check comes first because front on an empty argument list is
        // undefined.
        for (const auto& r : runs_) n += !r.empty() && r.front() == "/setactive" ? 1 : 0;
        return n;
    }
    std::vector<std::vector<std::string>> run_list() {
        std::lock_guard lock(runs_mutex_);
        return runs_;
    }

    std::filesystem::path host() { return sim_->host_path(JOURNAL); }
    // No value means the file could not be opened, which tests read as "nothing was written"; an
    // existing empty file would give an empty string instead. Binary mode keeps the bytes exact
    // for the "never overwritten" comparisons.
    std::optional<std::string> bytes() {
        std::ifstream in(host(), std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void put_bytes(const std::string& text) {
        std::filesystem::create_directories(host().parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a service reads the file.
        std::ofstream(host(), std::ios::binary) << text;
    }
    void put_journal(const Json& journal) { put_bytes(jsonutil::dump_state(journal)); }
    // A missing file gives a null Json, so a test that indexes the result should first know that
    // the journal exists.
    Json journal() {
        const auto text = bytes();
        if (!text) return Json();
        return jsonutil::parse(*text);
    }

    // The names are fixed whatever the identities are, and there is no updated_at. The journal's
    // reader accepts both, so tests can vary the identities and the state without matching names.
    static Json record(const std::string& id, const std::string& before, const std::string& after,
                       const std::string& state) {
        return Json{{"id", id},
                    {"created_at", "2024-08-01T10:00:00+00:00"},
                    {"before", before},
                    {"after", after},
                    {"before_name", "Equilibrado"},
                    {"after_name", "Alto desempenho"},
                    {"state", state}};
    }
    static Json journal_of(Json records) { return Json{{"schema", 1}, {"records", std::move(records)}}; }

    // Through apply to `target`: the record it returned.
    Json applied(PowerAdjustment& service, const std::string& target) { return service.apply(service.preview(target)); }

    // Declared first and so destroyed last. It also outlives each sim_ that open replaces, which
    // is how the plan and the journal survive a simulated restart.
    platform::sim::testing::TempDir temp_;
    std::unique_ptr<SimPlatform> sim_;
    std::mutex runs_mutex_;
    std::vector<std::vector<std::string>> runs_;
    std::atomic<bool> ignore_setactive_{false};
};

// ---------------------------------------------------------------------------------------------
// Pure parts

TEST(PowerPlanText, PlanLinesInBothLanguagesAndTheirTraps) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    // A plan is an identity followed, after optional blanks, by a name closed in parentheses on
    // the same line. The words before the identity do not matter, which is why both languages
    // work. The match may start inside a longer run of hex digits: "f381b4222-..." still yields
    // the identity after the extra f. Letter case is left alone at this stage.
    const Case cases[] = {
        {"English list",
         "\r\nExisting Power Schemes (* Active)\r\n-----------------------------------\r\n"
         "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"
         "Power Scheme GUID: 8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c  (High performance) *\r\n",
         {{BALANCED, "Balanced"}, {HIGH, "High performance"}}},
        {"Portuguese active scheme", "GUID do Esquema de Energia: a1841308-3541-4fab-bc81-f71556f20b4a  (Economia de energia)\r\n",
         {{SAVER, "Economia de energia"}}},
        {"upper case kept as printed", "Power Scheme GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E (Balanced)",
         {{"381B4222-F694-41F0-9685-FF5BB260DF2E", "Balanced"}}},
        {"no blank before the name", "381b4222-f694-41f0-9685-ff5bb260df2e(Equilibrado)",
         {{BALANCED, "Equilibrado"}}},
        {"a line without a name is no plan",
         "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e\r\n"
         "Power Scheme GUID: a1841308-3541-4fab-bc81-f71556f20b4a  (Power saver)\r\n",
         {{SAVER, "Power saver"}}},
        {"an unclosed name is no plan", "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced", {}},
        {"text between identity and name", "381b4222-f694-41f0-9685-ff5bb260df2e x (Balanced)", {}},
        {"empty name", "381b4222-f694-41f0-9685-ff5bb260df2e ()", {{BALANCED, ""}}},
        {"identity at the end of a longer run of digits", "f381b4222-f694-41f0-9685-ff5bb260df2e (Balanced)",
         {{BALANCED, "Balanced"}}},
        {"no plan at all", "Invalid Parameters -- try \"/?\" for help\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_plan_lines(c.text), c.pairs);
    }
}

TEST(PowerPlanText, PlanListNamesKnownPlansInPortugueseAndKeepsOthersAsPrinted) {
    // Four printed pairs become three plans. The upper-case identity is lowered and "Balanced"
    // becomes "Equilibrado"; the custom name loses its outer blanks and tab; the second CUSTOM
    // entry replaces the first one's name but not its position, so index 1 holds "Jogos
    // (renomeado".
    const PlanList plans = plan_list({{"381B4222-F694-41F0-9685-FF5BB260DF2E", "Balanced"},
                                      {CUSTOM, "  Jogos do Lucas \t"},
                                      {ULTIMATE, "Ultimate Performance"},
                                      {CUSTOM, "Jogos (renomeado"}});
    ASSERT_EQ(plans.size(), 3u);
    EXPECT_EQ(plans[0].guid, BALANCED);
    EXPECT_EQ(plans[0].name, "Equilibrado");
    EXPECT_EQ(plans[1].guid, CUSTOM) << "a plan printed twice keeps its first place";
    EXPECT_EQ(plans[1].name, "Jogos (renomeado") << "...and its last name";
    EXPECT_EQ(plans[2].name, "Desempenho máximo");
}

TEST(PowerPlanText, AllowedAndPerformanceTargets) {
    struct Case {
        std::string guid;
        bool allowed;
        bool performance;
    };
    // Targets are compared exactly: the high-performance identity in upper case is neither allowed
    // nor a performance plan. Callers must therefore hold the lower-case form. Performance plans
    // are a subset of the allowed ones, and that subset is what the mains check applies to.
    const Case cases[] = {{BALANCED, true, false}, {HIGH, true, true},         {SAVER, true, false},
                          {ULTIMATE, true, true},  {CUSTOM, false, false},     {"8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guid);
        EXPECT_EQ(allowed_target(c.guid), c.allowed);
        EXPECT_EQ(performance_target(c.guid), c.performance);
    }
}

TEST(PowerPlanText, OffWindowsNothingRuns) {
    testing::MemoryPlatform memory;
    WindowsPower power(memory, memory.power(), std::string("C:\\Dados"));
    // Both calls give the same sentence, so the platform check also covers plans, not only a
    // direct command.
    EXPECT_EQ(refusal([&] { power.command({"/list"}); }), "Este ajuste está disponível somente no Windows 10/11.");
    EXPECT_EQ(refusal([&] { power.plans(); }), "Este ajuste está disponível somente no Windows 10/11.");
}

// ---------------------------------------------------------------------------------------------
// The road

TEST_F(PowerOnSim, PreviewApplyRestoreRoad) {
    // The machine starts on the ultimate plan with mains connected, which is why the road begins
    // by moving to balanced, a plan that needs no mains check.
    auto power = service();
    const Json info = power->inspect();
    EXPECT_EQ(info["current"], ULTIMATE);
    EXPECT_EQ(info["current_name"], "Desempenho máximo") << "known plans carry their Portuguese name";
    EXPECT_EQ(info["plans"],
              (Json{{BALANCED, "Equilibrado"}, {HIGH, "Alto desempenho"}, {SAVER, "Economia de energia"},
                    {ULTIMATE, "Desempenho máximo"}}));
    EXPECT_TRUE(info["pending"].is_null());
    EXPECT_EQ(info["plugged"], true);
    EXPECT_FALSE(bytes()) << "reading writes nothing";

    const std::size_t before_preview = runs();
    // The two runs are /list and /getactivescheme. The proposal holds only the two identities and
    // their names and has no state of its own; nothing is reserved by making it.
    const Json proposal = power->preview(BALANCED);
    EXPECT_EQ(runs() - before_preview, 2u) << "a preview lists the plans and reads the active one";
    EXPECT_EQ(proposal, (Json{{"before", ULTIMATE},
                              {"after", BALANCED},
                              {"before_name", "Desempenho máximo"},
                              {"after_name", "Equilibrado"}}));
    EXPECT_EQ(active(), ULTIMATE);

    // NOW is 15:00:00, so 1.25 seconds later the record must read 15:00:01.250000. Created and
    // updated match because the clock stands still during apply.
    sim().advance_clock(1.25);
    const std::size_t before_apply = runs();
    const Json done = power->apply(proposal);
    // Two runs repeat the preview's checks, one reads the active plan again just before the
    // switch, one is /setactive and one reads the result: 2 + 1 + 1 + 1 = 5. A lower count would
    // mean that one of the checks has gone.
    EXPECT_EQ(runs() - before_apply, 5u);
    EXPECT_EQ(active(), BALANCED);
    const auto calls = run_list();
    EXPECT_EQ(calls.back(), std::vector<std::string>{"/getactivescheme"}) << "the switch is read back";
    EXPECT_EQ(calls[calls.size() - 2], (std::vector<std::string>{"/setactive", BALANCED}));

    EXPECT_EQ(done["state"], "applied");
    EXPECT_TRUE(utils::is_canonical_uuid(done["id"].get<std::string>()));
    // A canonical UUID has groups of 8, 4, 4, 4 and 12 digits, so the version digit stands at
    // index 8 + 1 + 4 + 1 = 14.
    EXPECT_EQ(done["id"].get<std::string>()[14], '4') << "a version-4 identity";
    EXPECT_EQ(done["created_at"], "2024-08-27T15:00:01.250000+00:00");
    EXPECT_EQ(done["updated_at"], "2024-08-27T15:00:01.250000+00:00");
    std::vector<std::string> keys;
    for (const auto& [k, v] : done.items()) keys.push_back(k);
    // Comparing vectors fixes the order of the keys as well as their presence. A field added to
    // the record has to be added here too.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "created_at", "before", "after", "before_name", "after_name", "state",
                                              "updated_at"}));
    const Json saved = journal();
    EXPECT_EQ(saved, journal_of(Json::array({done})));
    // Parsing the file and dumping it again must give the same bytes, so the service writes in the
    // same form that dump_state produces.
    EXPECT_EQ(*bytes(), jsonutil::dump_state(saved)) << "the state-file form";
    EXPECT_EQ(power->pending(), done);
    EXPECT_EQ(power->inspect()["pending"], done);

    sim().advance_clock(2.0);
    // Restoring reads the active plan, lists the plans to see that the original still exists,
    // switches and reads back, which makes four runs. When the original is already active it needs
    // only the first, as the refused-authorize test shows.
    const std::size_t before_restore = runs();
    const Json restored = power->restore();
    EXPECT_EQ(runs() - before_restore, 4u);
    EXPECT_EQ(active(), ULTIMATE);
    EXPECT_EQ(restored["state"], "restored");
    // 1.25 plus 2.0 seconds gives 15:00:03.25. Restoring updates the same record in place:
    // created_at stays, and the journal still holds one entry.
    EXPECT_EQ(restored["updated_at"], "2024-08-27T15:00:03.250000+00:00");
    EXPECT_EQ(restored["created_at"], done["created_at"]);
    EXPECT_EQ(journal()["records"], Json::array({restored}));
    EXPECT_TRUE(power->pending().is_null());
    // Finished: a new preview is welcome again.
    EXPECT_EQ(power->preview(HIGH)["after"], HIGH);
}

TEST_F(PowerOnSim, PendingReadsOnlyTheJournal) {
    auto power = service();
    applied(*power, BALANCED);
    // The count is taken after the apply, so an unchanged number shows that pending ran no
    // powercfg at all.
    const std::size_t before = runs();
    EXPECT_EQ(power->pending()["after"], BALANCED);
    EXPECT_EQ(runs(), before);
    EXPECT_TRUE(PowerAdjustment(sim(), std::string(DATA) + "\\automatic_power.json").pending().is_null())
        << "the two instances share no file";
}

TEST_F(PowerOnSim, CustomActivePlanIsListedByItsPrintedNameButNeverOffered) {
    add_plan(CUSTOM, "  Jogos do Lucas  ");
    by_hand(CUSTOM);
    auto power = service();
    const Json info = power->inspect();
    EXPECT_EQ(info["current"], CUSTOM);
    EXPECT_EQ(info["current_name"], "Jogos do Lucas");
    // The running plan is named in current_name even though it is missing from plans, which holds
    // only the plans the service may switch to. A caller cannot expect current to be a key of
    // plans.
    EXPECT_FALSE(info["plans"].contains(CUSTOM));

    // A custom original is recorded and restored by its identity, even after a rename.
    const Json done = applied(*power, SAVER);
    EXPECT_EQ(done["before"], CUSTOM);
    EXPECT_EQ(done["before_name"], "Jogos do Lucas");
    // add_plan appends, so the last entry is the custom plan. After the rename the recorded
    // before_name no longer matches the machine, and the restore must still find the plan by its
    // identity.
    change_power([&](Json& p) { p["plans"].back()["name"] = "Renomeado"; });
    EXPECT_EQ(power->restore()["state"], "restored");
    EXPECT_EQ(active(), CUSTOM);
}

TEST_F(PowerOnSim, PreviewRefusals) {
    add_plan(CUSTOM, "Jogos");
    remove_plan(HIGH);
    struct Case {
        const char* name;
        Json target;
        std::string source;  // power.source for this case
        const char* sentence;
    };
    // The targets are Json so that a number and a null can be passed as well as text. Malformed
    // identities get the invalid-identity sentence; well-formed ones that are custom, absent or
    // unknown get the not-available one. The last three rows must succeed, because battery or
    // unknown mains limits performance plans only.
    const Case cases[] = {
        {"already active", ULTIMATE, "ac", "Este plano já está ativo. Nada precisa ser alterado."},
        {"custom plan", CUSTOM, "ac", "Plano não disponível para este ajuste."},
        {"allowed plan missing here", HIGH, "ac", "Plano não disponível para este ajuste."},
        {"unknown identity", OTHER_CUSTOM, "ac", "Plano não disponível para este ajuste."},
        {"upper case", "381B4222-F694-41F0-9685-FF5BB260DF2E", "ac", INVALID_GUID},
        {"braces", "{381b4222-f694-41f0-9685-ff5bb260df2e}", "ac", INVALID_GUID},
        {"not text", 42, "ac", INVALID_GUID},
        {"null", Json(), "ac", INVALID_GUID},
        {"balanced on battery", BALANCED, "dc", "<no error>"},
        {"power saver on battery", SAVER, "dc", "<no error>"},
        {"power saver, mains unknown", SAVER, "", "<no error>"},
    };
    auto power = service();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set for each case because the machine is shared and the previous row's source would
        // otherwise remain.
        on_source(c.source);
        EXPECT_EQ(refusal([&] { power->preview(c.target); }), c.sentence);
    }
    // Three cases succeeded, yet there is no file, and the previews after a successful one were
    // not blocked by it.
    EXPECT_FALSE(bytes()) << "a preview never writes";
    EXPECT_EQ(setactive_runs(), 0u);
}

TEST_F(PowerOnSim, PerformancePlanNeedsConfirmedMainsAtPreview) {
    // The image starts on the ultimate plan. Without this step, asking for ULTIMATE would be
    // refused as already active and the mains check would not be reached.
    by_hand(BALANCED);
    auto power = service();
    for (const std::string source : {"dc", ""}) {
        SCOPED_TRACE(source.empty() ? "mains not reported" : "on battery");
        on_source(source);
        for (const auto& target : {HIGH, ULTIMATE}) {
            EXPECT_EQ(refusal([&] { power->preview(target); }),
                      "Conecte o notebook à tomada antes de escolher um plano de desempenho.");
        }
    }
    on_source("ac");
    EXPECT_EQ(power->preview(HIGH)["after"], HIGH);
}

TEST_F(PowerOnSim, AMachineThatReportsNoPowerStatusBlocksPerformancePlans) {
    by_hand(BALANCED);
    // Here the machine gives no power status at all, unlike an erased source. The service reports
    // plugged as null, not false, but a performance plan is refused in the same way.
    change_power([](Json& p) { p["status_unavailable"] = true; });
    auto power = service();
    EXPECT_TRUE(power->inspect()["plugged"].is_null());
    EXPECT_EQ(refusal([&] { power->preview(HIGH); }),
              "Conecte o notebook à tomada antes de escolher um plano de desempenho.");
}

TEST_F(PowerOnSim, RecordedChangeBlocksTheNextPreview) {
    auto power = service();
    // An applied record still counts as pending: it holds the way back to the original. A second
    // change through preview would need a second original, so it is refused until this one is
    // restored.
    applied(*power, BALANCED);
    EXPECT_EQ(refusal([&] { power->preview(SAVER); }),
              "Há um ajuste registrado. Restaure ou confira o histórico antes de outro.");
}

TEST_F(PowerOnSim, ProposalChecks) {
    auto power = service();
    struct Case {
        const char* name;
        Json proposal;
        const char* sentence;
    };
    // The identities are checked before they are compared with the machine, so a missing field
    // gives the identity sentence. The last row is well formed but names HIGH as the starting plan
    // while ULTIMATE is running, which is how a proposal from an earlier moment looks.
    const Case cases[] = {
        {"not an object", Json::array({ULTIMATE, BALANCED}), "Prévia inválida."},
        {"text", "proposta", "Prévia inválida."},
        {"no before", Json{{"after", BALANCED}}, INVALID_GUID},
        {"no after", Json{{"before", ULTIMATE}}, INVALID_GUID},
        {"upper-case after", Json{{"before", ULTIMATE}, {"after", "381B4222-F694-41F0-9685-FF5BB260DF2E"}}, INVALID_GUID},
        {"stale before", Json{{"before", HIGH}, {"after", BALANCED}},
         "O plano mudou desde a prévia. Analise novamente antes de aplicar."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refusal([&] { power->apply(c.proposal); }), c.sentence);
    }
    EXPECT_FALSE(bytes());
    EXPECT_EQ(setactive_runs(), 0u);
}

TEST_F(PowerOnSim, PlanChangedSincePreviewFailsBeforeAnythingIsWritten) {
    auto power = service();
    const Json proposal = power->preview(BALANCED);
    // The proposal was valid when it was made. apply compares its before with the plan running
    // now, finds HIGH instead of ULTIMATE, and stops before the journal exists, so there is
    // nothing to restore.
    by_hand(HIGH);
    EXPECT_EQ(refusal([&] { power->apply(proposal); }),
              "O plano mudou desde a prévia. Analise novamente antes de aplicar.");
    EXPECT_FALSE(bytes());
    EXPECT_EQ(setactive_runs(), 0u);
    EXPECT_EQ(active(), HIGH);
}

TEST_F(PowerOnSim, ApplyReadsMainsAgainRightBeforeTheSwitch) {
    by_hand(BALANCED);
    auto power = service();
    const Json proposal = power->preview(HIGH);
    // Unplugged between the re-run preview and the switch.
    arm("change_after_read", "power:status", "dc");
    // The fault was armed after the preview, so the preview's own reading did not spend it. In
    // apply, the first reading still sees mains and passes; the source then turns to battery, and
    // the second reading, taken after the record was saved, refuses the switch.
    EXPECT_EQ(refusal([&] { power->apply(proposal); }), "Tomada não confirmada; confira Restauração.");
    EXPECT_EQ(setactive_runs(), 0u);
    EXPECT_EQ(active(), BALANCED);
    const Json left = power->pending();
    EXPECT_EQ(left["state"], "prepared") << "the record was saved before the check";

    // The prepared record is closed without touching Windows.
    EXPECT_EQ(power->restore()["state"], "restored");
    EXPECT_EQ(setactive_runs(), 0u);
}

TEST_F(PowerOnSim, ApplyOnBatteryAfterAPreviewOnMainsIsRefusedAtTheRerunPreview) {
    by_hand(BALANCED);
    auto power = service();
    const Json proposal = power->preview(ULTIMATE);
    on_source("dc");
    EXPECT_EQ(refusal([&] { power->apply(proposal); }),
              "Conecte o notebook à tomada antes de escolher um plano de desempenho.");
    // Here the battery is already in use when apply begins, so the first mains reading refuses it
    // and no record is left. In the test above the change comes later and leaves a prepared one.
    EXPECT_FALSE(bytes());
}

TEST_F(PowerOnSim, AuthorizeRunsOnceBetweenTheSavedRecordAndTheSwitch) {
    auto power = service();
    int calls = 0;
    const Json done = power->apply(power->preview(BALANCED), [&] {
        ++calls;
        // The callback sees the journal between the two steps. The record must be on disk before
        // the switch, because it is the only trace of the original plan if the process ends
        // straight after it.
        EXPECT_EQ(journal()["records"].back()["state"], "prepared");
        EXPECT_EQ(setactive_runs(), 0u);
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(done["state"], "applied");
}

TEST_F(PowerOnSim, RefusedAuthorizeLeavesAPreparedRecordThatRestoreClosesQuietly) {
    auto power = service();
    const Json proposal = power->preview(BALANCED);
    // An exception from the callback reaches the caller with its own sentence. By then the record
    // has been saved, so a refused approval still leaves something to close.
    EXPECT_EQ(refusal([&] { power->apply(proposal, [] { throw AdjustmentError("Aprovação expirada."); }); }),
              "Aprovação expirada.");
    EXPECT_EQ(active(), ULTIMATE);
    EXPECT_EQ(power->pending()["state"], "prepared");
    EXPECT_EQ(setactive_runs(), 0u);

    const std::size_t before = runs();
    const Json closed = power->restore();
    EXPECT_EQ(closed["state"], "restored");
    // restore finds the original still active, so it skips the plan list, /setactive and the
    // reading back, and only marks the record restored.
    EXPECT_EQ(runs() - before, 1u) << "only the active plan is read";
}

TEST_F(PowerOnSim, PlanChangedWhileAuthorizingIsNotOverwritten) {
    auto power = service();
    // The callback may take time, and here the user picks another plan during it. apply reads the
    // active plan again afterwards, so an approval given for ULTIMATE to BALANCED cannot overwrite
    // SAVER.
    EXPECT_EQ(refusal([&] { power->apply(power->preview(BALANCED), [&] { by_hand(SAVER); }); }),
              "Plano mudou; confira Restauração.");
    EXPECT_EQ(active(), SAVER);
    EXPECT_EQ(setactive_runs(), 0u);
    // Neither the original nor the target runs now: the record waits for review.
    EXPECT_EQ(refusal([&] { power->restore(); }),
              "O plano foi alterado fora do Velqora. Revisão necessária; nada será sobrescrito.");
    EXPECT_EQ(power->pending()["state"], "prepared");
}

TEST_F(PowerOnSim, SwitchThatDoesNotReadBackStaysPendingAndUncertain) {
    auto power = service();
    ignore_setactive_ = true;
    const Failure failed = failure([&] { power->apply(power->preview(BALANCED)); });
    EXPECT_EQ(failed.sentence, "A troca não foi confirmada. Confira Restauração.");
    // powercfg reported success but another plan was read back, so the service cannot say what
    // Windows did. The flag tells callers not to treat this as a plain refusal.
    EXPECT_TRUE(failed.uncertain);
    EXPECT_EQ(power->pending()["state"], "prepared");
    // The original is still active, so restore only closes the record.
    EXPECT_EQ(power->restore()["state"], "restored");
    EXPECT_EQ(active(), ULTIMATE);
}

// ---------------------------------------------------------------------------------------------
// powercfg failing

TEST_F(PowerOnSim, TimedOutSetactiveBeforeTheChange) {
    auto power = service();
    const Json proposal = power->preview(BALANCED);
    // The target names only the /setactive run, so the listing and readings before it work
    // normally and the record is saved before the timeout strikes.
    arm("time_out", "powercfg:setactive");
    const Failure failed = failure([&] { power->apply(proposal); });
    EXPECT_EQ(failed.sentence, RUN_UNCONFIRMED);
    EXPECT_TRUE(failed.uncertain);
    EXPECT_EQ(active(), ULTIMATE);
    EXPECT_EQ(power->pending()["state"], "prepared");
    EXPECT_EQ(power->restore()["state"], "restored");
    // The one run is apply's own attempt, counted when powercfg was called even though it timed
    // out.
    EXPECT_EQ(setactive_runs(), 1u) << "restore found the original active and ran nothing";
}

TEST_F(PowerOnSim, TimedOutSetactiveAfterTheChangeIsRestoredFromThePreparedRecord) {
    auto power = service();
    const Json proposal = power->preview(BALANCED);
    arm("time_out", "powercfg:setactive", {}, "after_switch");
    EXPECT_EQ(refusal([&] { power->apply(proposal); }), RUN_UNCONFIRMED);
    EXPECT_EQ(active(), BALANCED) << "Windows did switch; only the answer was lost";
    // The record does not claim that the switch happened, since no answer came. restore decides by
    // looking at the machine: BALANCED is the record's target, so it switches back to ULTIMATE.
    EXPECT_EQ(power->pending()["state"], "prepared");
    EXPECT_EQ(power->restore()["state"], "restored");
    EXPECT_EQ(active(), ULTIMATE);
}

TEST_F(PowerOnSim, RefusedSetactive) {
    auto power = service();
    const Json proposal = power->preview(BALANCED);
    arm("fail_write", "powercfg:setactive");
    const Failure failed = failure([&] { power->apply(proposal); });
    EXPECT_EQ(failed.sentence, WINDOWS_REFUSED);
    // Compare with the timeout above: a refusal is an answer, so the outcome is known. The
    // prepared record stays in both cases and has to be closed by restore.
    EXPECT_FALSE(failed.uncertain) << "Windows answered: nothing was done";
    EXPECT_EQ(active(), ULTIMATE);
    EXPECT_EQ(power->pending()["state"], "prepared");
}

TEST_F(PowerOnSim, TimedOutListingFailsThePreview) {
    auto power = service();
    // This target matches powercfg whatever its arguments are, so the first run of the preview
    // times out and later runs work again.
    arm("time_out", "powercfg.exe");
    EXPECT_EQ(refusal([&] { power->preview(BALANCED); }), RUN_UNCONFIRMED);
    EXPECT_EQ(power->preview(BALANCED)["after"], BALANCED) << "the fault is spent";
}

TEST_F(PowerOnSim, RestoreFailuresKeepTheRecord) {
    auto power = service();
    applied(*power, BALANCED);
    // Three restores run on one record. The first is refused by Windows and leaves it in
    // "restoring"; the second starts from that state, is told the switch worked, and finds
    // BALANCED still active; the third succeeds. A failed restore must remain repeatable, or the
    // original plan would be lost.
    arm("fail_write", "powercfg:setactive");
    EXPECT_EQ(refusal([&] { power->restore(); }), WINDOWS_REFUSED);
    EXPECT_EQ(power->pending()["state"], "restoring");
    ignore_setactive_ = true;
    EXPECT_EQ(refusal([&] { power->restore(); }),
              "A restauração não foi confirmada. Preserve o histórico para revisão.");
    EXPECT_EQ(power->pending()["state"], "restoring");
    ignore_setactive_ = false;
    EXPECT_EQ(power->restore()["state"], "restored");
    EXPECT_EQ(active(), ULTIMATE);
}

// ---------------------------------------------------------------------------------------------
// powercfg in both languages

class PowerOnEnglishSim : public PowerOnSim {
protected:
    // This image prints English plan names, starts on the balanced plan and has no ultimate plan,
    // so the expected list holds three entries.
    std::string image() const override { return "enterprise-workstation"; }
};

TEST_F(PowerOnEnglishSim, EnglishOutputReadsTheSameAsPortuguese) {
    add_plan(CUSTOM, "Contoso Managed");
    auto power = service();
    const Json english = power->inspect();
    EXPECT_EQ(english["current"], BALANCED);
    EXPECT_EQ(english["current_name"], "Equilibrado") << "printed \"Balanced\"";
    EXPECT_EQ(english["plans"],
              (Json{{BALANCED, "Equilibrado"}, {HIGH, "Alto desempenho"}, {SAVER, "Economia de energia"}}));

    sim().update_state([](Json& state) {
        state["windows"]["ui_language"] = "pt-BR";
        for (auto& plan : state["power"]["plans"]) {
            // Only plans that carry a name per language are changed. The custom plan has a single
            // name and stays "Contoso Managed", as a name typed by a user would.
            if (plan.contains("names")) plan["name"] = plan["names"]["pt-BR"];
        }
        return true;
    });
    // The whole inspection is compared, so neither the identities nor the displayed names may
    // depend on the language powercfg prints in.
    EXPECT_EQ(power->inspect(), english);

    by_hand(CUSTOM);
    EXPECT_EQ(power->inspect()["current_name"], "Contoso Managed");
    const Json done = applied(*power, SAVER);
    EXPECT_EQ(done["before_name"], "Contoso Managed");
    EXPECT_EQ(active(), SAVER);
}

TEST_F(PowerOnSim, AccentedNamesSurviveTheOemCodePage) {
    add_plan(CUSTOM, "Sessão de áudio");
    by_hand(CUSTOM);
    auto power = service();
    // The accented letters lie outside ASCII, so decoding powercfg's output with the wrong code
    // page would change this name.
    EXPECT_EQ(power->inspect()["current_name"], "Sessão de áudio");
}

// ---------------------------------------------------------------------------------------------
// switch

TEST_F(PowerOnSim, SwitchWithoutPendingRecord) {
    auto power = service();
    // With nothing pending and the target already running there is no record to return, so the
    // result is empty. preview treats the same situation as a refusal; callers of switch_to must
    // handle the empty value.
    EXPECT_FALSE(power->switch_to(ULTIMATE).has_value()) << "already active";
    EXPECT_FALSE(bytes()) << "nothing written";
    EXPECT_EQ(setactive_runs(), 0u);

    int calls = 0;
    const auto done = power->switch_to(BALANCED, [&] { ++calls; });
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["state"], "applied");
    EXPECT_EQ((*done)["before"], ULTIMATE);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(active(), BALANCED);
}

TEST_F(PowerOnSim, SwitchAlongAPendingRecordKeepsTheOriginal) {
    auto power = service();
    const Json first = applied(*power, BALANCED);

    // The current target: unchanged, nothing written.
    const auto file = bytes();
    // With a pending record, asking for its current target returns that record instead of an empty
    // value, and the file stays the same to the byte.
    EXPECT_EQ(power->switch_to(BALANCED), first);
    EXPECT_EQ(bytes(), file);

    // A third plan.
    sim().advance_clock(5.0);
    std::optional<Json> during;
    // The callback runs after the moved record is saved and before the switch, so during holds the
    // intermediate form. switch_from names the plan still running, BALANCED, while after already
    // names SAVER; restore needs both to recognise its own change if the switch does not complete.
    const auto moved = power->switch_to(SAVER, [&] { during = journal()["records"].back(); });
    ASSERT_TRUE(moved && during);
    EXPECT_EQ((*during)["state"], "prepared");
    EXPECT_EQ((*during)["switch_from"], BALANCED);
    EXPECT_EQ((*during)["after"], SAVER);
    EXPECT_EQ((*moved)["state"], "applied");
    EXPECT_EQ((*moved)["id"], first["id"]);
    // The original stays ULTIMATE although the last switch started from BALANCED. Recording
    // BALANCED here would make a later restore stop halfway. The same id and a single journal
    // entry show that the record was moved, not added.
    EXPECT_EQ((*moved)["before"], ULTIMATE);
    EXPECT_EQ((*moved)["before_name"], "Desempenho máximo");
    EXPECT_EQ((*moved)["after"], SAVER);
    EXPECT_EQ((*moved)["after_name"], "Economia de energia");
    // Once the switch is confirmed the field has served its purpose and is dropped.
    EXPECT_FALSE(moved->contains("switch_from"));
    // A whole second is written without a fraction, unlike the 15:00:01.250000 form seen earlier.
    EXPECT_EQ((*moved)["updated_at"], "2024-08-27T15:00:05+00:00");
    EXPECT_EQ(active(), SAVER);
    EXPECT_EQ(journal()["records"].size(), 1u);

    // Back to the original: that is a restoration.
    const auto back = power->switch_to(ULTIMATE);
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["state"], "restored");
    EXPECT_EQ(active(), ULTIMATE);
}

TEST_F(PowerOnSim, SwitchRefusals) {
    add_plan(CUSTOM, "Jogos");
    auto power = service();
    applied(*power, BALANCED);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Json target;
        const char* sentence;
    };
    // The arrangements are not undone between rows: the removed plan stays removed, and the
    // outside change in the last row stays in force, so inserting or moving a row can change what
    // the later ones meet. In the last row the target is the plan the user chose, and it is still
    // refused, because the record's own target is no longer running.
    const Case cases[] = {
        {"custom plan", [] {}, CUSTOM, "Plano autorizado não está disponível."},
        {"performance on battery", [&] { on_source("dc"); }, HIGH, "Plano de desempenho exige tomada confirmada."},
        {"allowed plan missing",
         [&] {
             on_source("ac");
             remove_plan(HIGH);
         },
         HIGH, "Plano autorizado não está disponível."},
        {"invalid target", [] {}, "ULTIMATE", INVALID_GUID},
        {"changed outside", [&] { by_hand(SAVER); }, SAVER, "Plano alterado fora do Velqora. Nada será sobrescrito."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        const auto file = bytes();
        EXPECT_EQ(refusal([&] { power->switch_to(c.target); }), c.sentence);
        EXPECT_EQ(bytes(), file);
    }
    // Refusals in this table come before the record is rewritten and before /setactive, so the
    // pending change can still be restored as it was.
    EXPECT_EQ(setactive_runs(), 1u) << "only the first apply switched";
}

TEST_F(PowerOnSim, SwitchMovesThroughTheRestoredPlanOnlyWithConfirmedMains) {
    by_hand(BALANCED);
    auto power = service();
    applied(*power, SAVER);
    // The plug is pulled between the switch's two readings.
    arm("change_after_read", "power:status", "dc");
    // The first mains reading passes and the second sees battery. By then the record has been
    // saved with after HIGH and switch_from SAVER, while Windows still runs SAVER.
    EXPECT_EQ(refusal([&] { power->switch_to(HIGH); }), "Tomada não confirmada; confira Restauração.");
    EXPECT_EQ(active(), SAVER);
    const Json left = power->pending();
    EXPECT_EQ(left["state"], "prepared");
    EXPECT_EQ(left["switch_from"], SAVER);
    EXPECT_EQ(left["after"], HIGH);

    // SAVER is running, yet the request is refused: a prepared record means an unconfirmed switch,
    // and only restore may settle that.
    EXPECT_EQ(refusal([&] { power->switch_to(SAVER); }), "Há uma troca não confirmada. Confira Restauração.");
    // Windows still runs the previous target, which restore accepts.
    EXPECT_EQ(power->restore()["state"], "restored");
    EXPECT_EQ(active(), BALANCED);
}

TEST_F(PowerOnSim, SwitchThatDoesNotReadBack) {
    auto power = service();
    applied(*power, BALANCED);
    // Set only after the first apply, which needs a real switch to leave an applied record behind.
    ignore_setactive_ = true;
    EXPECT_EQ(refusal([&] { power->switch_to(SAVER); }), "Troca não confirmada. Confira Restauração.");
    EXPECT_EQ(power->pending()["state"], "prepared");
}

TEST_F(PowerOnSim, SwitchChecksThePlanAgainAfterAuthorizing) {
    auto power = service();
    applied(*power, BALANCED);
    // The same check as in apply, now along a pending record: the user's choice of HIGH during
    // approval is left in place.
    EXPECT_EQ(refusal([&] { power->switch_to(SAVER, [&] { by_hand(HIGH); }); }), "Plano mudou; confira Restauração.");
    EXPECT_EQ(active(), HIGH);
}

// ---------------------------------------------------------------------------------------------
// restore

TEST_F(PowerOnSim, RestoreCases) {
    EXPECT_EQ(refusal([&] { service()->restore(); }), "Não há ajuste pendente para restaurar.");

    auto power = service();
    applied(*power, BALANCED);
    // SAVER is neither the record's original nor its target, so restore cannot tell whether the
    // user still wants the old plan back. It changes neither the plan nor the file.
    by_hand(SAVER);  // a fourth plan, by the user
    const auto file = bytes();
    const std::size_t switches = setactive_runs();
    EXPECT_EQ(refusal([&] { power->restore(); }),
              "O plano foi alterado fora do Velqora. Revisão necessária; nada será sobrescrito.");
    EXPECT_EQ(bytes(), file) << "the record is kept as it was";
    EXPECT_EQ(setactive_runs(), switches);

    // The user went back to the original: closed without running /setactive.
    by_hand(ULTIMATE);
    EXPECT_EQ(power->restore()["state"], "restored");
    EXPECT_EQ(setactive_runs(), switches);
}

TEST_F(PowerOnSim, DeletedOriginalIsNeverRecreated) {
    add_plan(CUSTOM, "Jogos do Lucas");
    by_hand(CUSTOM);
    auto power = service();
    applied(*power, BALANCED);
    // BALANCED, the record's target, is still running, so the outside-change check passes and the
    // refusal comes from the missing original. It comes before the record turns to "restoring",
    // which is why the bytes match and the state stays "applied".
    remove_plan(CUSTOM);
    const auto file = bytes();
    EXPECT_EQ(refusal([&] { power->restore(); }), "O plano original não está disponível. Nenhum plano será criado.");
    EXPECT_EQ(bytes(), file);
    EXPECT_EQ(power->pending()["state"], "applied");
    EXPECT_EQ(active(), BALANCED);
}

// ---------------------------------------------------------------------------------------------
// The journal

TEST_F(PowerOnSim, DamagedJournalBlocksEveryOperationBeforeAnyCommandAndStaysAsItIs) {
    // A valid, finished record. Each row made by with copies it and changes one field, so a
    // refusal can be traced to that field alone. Its before is BALANCED, which is why setting
    // after to BALANCED makes the two equal.
    const Json ok = record("e3b0c442-98fc-4c14-9afb-f4c8996fb924", BALANCED, HIGH, "restored");
    const auto with = [&](const std::function<void(Json&)>& change) {
        Json r = ok;
        change(r);
        return jsonutil::dump_state(journal_of(Json::array({r})));
    };
    struct Case {
        const char* name;
        std::string text;
        const char* sentence;
    };
    // One character over the limit of 200 that the test after this one accepts.
    const std::string big_name(201, 'x');
    // The rows follow the depth of the check: text that does not parse strictly, then the outer
    // object, then single records, then the journal as a whole. The schema must be the integer 1;
    // 1.0, true and "1" are refused. In the UTF-8 row, 0xC3 opens a two-byte character and 0x28
    // cannot continue it. The final row has two records that are valid alone, so only their number
    // is wrong.
    const Case cases[] = {
        {"not JSON", "{\"schema\": 1, \"records\": [", UNREADABLE},
        {"repeated key", "{\"schema\": 1, \"schema\": 1, \"records\": []}", UNREADABLE},
        {"byte-order mark", "\xEF\xBB\xBF{\"schema\": 1, \"records\": []}", UNREADABLE},
        {"not UTF-8", "{\"schema\": 1, \"records\": [], \"x\": \"\xC3\x28\"}", UNREADABLE},
        {"not an object", "[]", INVALID_JOURNAL},
        {"null", "null", INVALID_JOURNAL},
        {"schema 2", "{\"schema\": 2, \"records\": []}", INVALID_JOURNAL},
        {"schema as text", "{\"schema\": \"1\", \"records\": []}", INVALID_JOURNAL},
        {"schema as fraction", "{\"schema\": 1.0, \"records\": []}", INVALID_JOURNAL},
        {"schema as true", "{\"schema\": true, \"records\": []}", INVALID_JOURNAL},
        {"no records", "{\"schema\": 1}", INVALID_JOURNAL},
        {"records not a list", "{\"schema\": 1, \"records\": {}}", INVALID_JOURNAL},
        {"record not an object", "{\"schema\": 1, \"records\": [1]}", INVALID_RECORD},
        {"unknown state", with([](Json& r) { r["state"] = "done"; }), INVALID_RECORD},
        {"no state", with([](Json& r) { r.erase("state"); }), INVALID_RECORD},
        {"upper-case GUID", with([](Json& r) { r["before"] = "381B4222-F694-41F0-9685-FF5BB260DF2E"; }), INVALID_GUID},
        {"bad switch_from", with([](Json& r) { r["switch_from"] = "x"; }), INVALID_GUID},
        {"no after", with([](Json& r) { r.erase("after"); }), INVALID_GUID},
        {"before equals after", with([](Json& r) { r["after"] = BALANCED; }), INVALID_RECORD},
        {"id not text", with([](Json& r) { r["id"] = 7; }), INVALID_RECORD},
        {"no id", with([](Json& r) { r.erase("id"); }), INVALID_RECORD},
        {"empty name", with([](Json& r) { r["before_name"] = ""; }), INVALID_NAME},
        {"name too long", with([&](Json& r) { r["after_name"] = big_name; }), INVALID_NAME},
        {"name not text", with([](Json& r) { r["after_name"] = Json::array(); }), INVALID_NAME},
        {"two pending",
         jsonutil::dump_state(journal_of(Json::array({record("a", BALANCED, HIGH, "applied"),
                                                      record("b", HIGH, SAVER, "prepared")}))),
         "Há mais de um ajuste pendente. O histórico requer revisão."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put_bytes(c.text);
        auto power = service();
        const std::size_t before = runs();
        // Each public operation is tried, since each must read the journal before it does anything
        // else. The proposal passed to apply is a good one for this machine, so the journal is the
        // only thing that can stop it.
        const std::vector<std::function<void()>> operations = {
            [&] { power->pending(); },
            [&] { power->inspect(); },
            [&] { power->preview(BALANCED); },
            [&] { power->apply(Json{{"before", ULTIMATE}, {"after", BALANCED}}); },
            [&] { power->switch_to(BALANCED); },
            [&] { power->restore(); },
        };
        for (const auto& operation : operations) EXPECT_EQ(refusal(operation), c.sentence);
        EXPECT_EQ(runs(), before) << "no Windows tool ran";
        // A damaged journal may hold the only note of the original plan, so no operation may
        // replace it with a new one.
        EXPECT_EQ(bytes(), c.text) << "never overwritten";
    }
    EXPECT_EQ(active(), ULTIMATE);
}

TEST_F(PowerOnSim, NameOfTwoHundredCharactersIsAccepted) {
    Json r = record("a", BALANCED, HIGH, "restored");
    std::string name;
    // In UTF-8 each of these letters takes two bytes, so the name is 200 characters and 400 bytes
    // long. A limit counted in bytes would refuse it.
    for (int i = 0; i < 200; ++i) name += "ç";  // characters, not bytes
    r["before_name"] = name;
    put_journal(journal_of(Json::array({r})));
    EXPECT_TRUE(service()->pending().is_null());
}

TEST_F(PowerOnSim, OversizedJournalIsRefusedUntouched) {
    std::string text = "{\"schema\": 1, \"records\": [], \"padding\": \"";
    // The padding alone reaches the size limit, and the surrounding JSON takes the file past it.
    // The content is valid JSON, so size is the only reason to refuse it.
    text.append(storage::MAX_STATE_BYTES, 'x');
    text += "\"}";
    put_bytes(text);
    auto power = service();
    EXPECT_EQ(refusal([&] { power->pending(); }), UNREADABLE);
    EXPECT_EQ(refusal([&] { power->preview(BALANCED); }), UNREADABLE);
    EXPECT_EQ(runs(), 0u);
    // Compared inside EXPECT_TRUE so that a failure does not print two very large strings.
    EXPECT_TRUE(bytes() == text);
}

TEST_F(PowerOnSim, NotAppliedRecordsCountAsFinished) {
    put_journal(journal_of(Json::array({record("a", BALANCED, HIGH, "not_applied"), record("b", HIGH, SAVER, "restored")})));
    auto power = service();
    EXPECT_TRUE(power->pending().is_null());
    EXPECT_EQ(refusal([&] { power->restore(); }), "Não há ajuste pendente para restaurar.");
    // Both finished states leave the way open for a new change, which is appended after them
    // without rewriting their fields.
    const Json done = applied(*power, BALANCED);
    const Json records = journal()["records"];
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["state"], "not_applied") << "kept as read";
    EXPECT_EQ(records[2], done);
}

TEST_F(PowerOnSim, TheHundredAndTwentyFirstRecordTrimsToTheNewestHundredFinished) {
    Json records = Json::array();
    for (int i = 0; i < 120; ++i) {
        // The two finished states are mixed so that trimming has to count both of them.
        records.push_back(record("r" + std::to_string(i), BALANCED, HIGH, i % 7 == 0 ? "not_applied" : "restored"));
    }
    put_journal(journal_of(records));
    auto power = service();
    std::optional<Json> during;
    const Json done = power->apply(power->preview(BALANCED), [&] { during = journal(); });
    ASSERT_TRUE(during);
    const Json& trimmed = (*during)["records"];
    // Adding the new record makes 121, over the limit of 120. The newest 100 finished records
    // stay, r20 to r119, and the prepared one follows them, which gives 101. The journal is read
    // inside the callback, so the trimming already happened at the first save, before the switch.
    ASSERT_EQ(trimmed.size(), 101u);
    EXPECT_EQ(trimmed[0]["id"], "r20");
    EXPECT_EQ(trimmed[99]["id"], "r119");
    EXPECT_EQ(trimmed[100]["state"], "prepared");
    EXPECT_EQ(trimmed[100]["id"], done["id"]);
    const Json after = journal()["records"];
    EXPECT_EQ(after.size(), 101u);
    EXPECT_EQ(after[100], done);
}

TEST_F(PowerOnSim, OneHundredAndTwentyRecordsAreKeptWhole) {
    Json records = Json::array();
    for (int i = 0; i < 119; ++i) records.push_back(record("r" + std::to_string(i), BALANCED, HIGH, "restored"));
    put_journal(journal_of(records));
    auto power = service();
    applied(*power, BALANCED);
    // 119 finished records and the new one make exactly 120, which is still within the limit, so
    // even the oldest, r0, remains.
    EXPECT_EQ(journal()["records"].size(), 120u);
    EXPECT_EQ(journal()["records"][0]["id"], "r0");
}

TEST_F(PowerOnSim, TrimmingPutsAnOlderPendingRecordLast) {
    Json records = Json::array();
    for (int i = 0; i < 121; ++i) {
        Json r = record("r" + std::to_string(i), BALANCED, HIGH, "restored");
        // The pending record sits among the older ones, where keeping only the newest entries
        // would drop it and with it the way back to ULTIMATE.
        if (i == 40) {
            r = record("open", ULTIMATE, BALANCED, "applied");
            r["before_name"] = "Desempenho máximo";
            r["after_name"] = "Equilibrado";
        }
        records.push_back(r);
    }
    put_journal(journal_of(records));
    // The machine must run the pending record's target, otherwise switch_to would refuse it as an
    // outside change.
    by_hand(BALANCED);
    auto power = service();
    const auto moved = power->switch_to(SAVER);
    ASSERT_TRUE(moved);
    const Json after = journal()["records"];
    // No record is added here; saving the moved one is enough to trim the 121. Of the 120 finished
    // records the oldest 20 go, leaving r20 to r39 and r41 to r120, which is 20 + 80 = 100. The
    // pending record is not counted among them and is placed at the end.
    ASSERT_EQ(after.size(), 101u);
    EXPECT_EQ(after[0]["id"], "r20");
    EXPECT_EQ(after[99]["id"], "r120");
    EXPECT_EQ(after[100]["id"], "open");
    EXPECT_EQ(after[100]["after"], SAVER);
}

TEST_F(PowerOnSim, UnwritableJournalStopsBeforeWindowsIsTouched) {
    arm("fail_write", std::string("file:") + JOURNAL + ".*", {}, "create");
    auto power = service();
    const Json proposal = power->preview(BALANCED);
    EXPECT_EQ(refusal([&] { power->apply(proposal); }),
              "Não foi possível gravar o registro. Confira Restauração; não repita a operação.");
    // The record could not be saved, so the switch must not run: Windows would be changed with no
    // note of the plan to return to.
    EXPECT_EQ(setactive_runs(), 0u);
    EXPECT_EQ(active(), ULTIMATE);
    EXPECT_FALSE(bytes());
}

// ---------------------------------------------------------------------------------------------
// A process that ends between two steps

class PowerCrash : public PowerOnSim {
protected:
    // Runs a whole apply in a forked copy of this process that ends at `checkpoint`.
    void apply_until(const std::string& checkpoint) {
        // Armed before the fork, so the child inherits the fault and ends when apply reaches the
        // named checkpoint.
        sim().arm_fault(Fault{"crash_at", checkpoint, {}, {}, 1, {}});
        const std::string style = GTEST_FLAG_GET(death_test_style);
        // The fast style forks here and runs only the statement in the child. The threadsafe style
        // would start the test program again and repeat the test up to this point. The flag is
        // global, so its old value is put back below for other tests.
        GTEST_FLAG_SET(death_test_style, "fast");
        EXPECT_EXIT(
            {
                auto power = service();
                power->apply(power->preview(BALANCED));
            },
            ::testing::ExitedWithCode(86), "");
        GTEST_FLAG_SET(death_test_style, style);
        // The child's memory is gone, including its copy of runs_, but what it wrote to the
        // machine's folder remains. Opening again reads that, and the run count starts at zero.
        open();  // the next start
    }
};

TEST_F(PowerCrash, EndedAfterThePreparedRecordIsClosedWithoutTouchingWindows) {
    apply_until("power.prepared");
    EXPECT_EQ(active(), ULTIMATE);
    const Json left = journal()["records"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["state"], "prepared");

    const Json closed = service()->restore();
    EXPECT_EQ(closed["state"], "restored");
    EXPECT_EQ(closed["id"], left[0]["id"]);
    // The checkpoint lies after the save and before the switch, so ULTIMATE is still running and
    // closing the record takes no switch.
    EXPECT_EQ(setactive_runs(), 0u) << "the original was still active";
    EXPECT_EQ(active(), ULTIMATE);
}

TEST_F(PowerCrash, EndedAfterTheSwitchRestoresTheOriginal) {
    apply_until("power.switched");
    EXPECT_EQ(active(), BALANCED) << "the switch happened";
    const Json left = journal()["records"];
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0]["state"], "prepared") << "but was never confirmed";

    const Json restored = service()->restore();
    EXPECT_EQ(restored["state"], "restored");
    // The one run is the restore's own. The switch made in the child was counted only in the
    // child's copy of the list.
    EXPECT_EQ(setactive_runs(), 1u);
    EXPECT_EQ(active(), ULTIMATE);
}

TEST_F(PowerCrash, EndedWhileRestoringFinishesOnTheNextStart) {
    // This apply runs in the parent and finishes, so the child begins from an applied record and
    // ends during the restore.
    applied(*service(), BALANCED);
    sim().arm_fault(Fault{"crash_at", "power.restoring", {}, {}, 1, {}});
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(service()->restore(), ::testing::ExitedWithCode(86), "");
    GTEST_FLAG_SET(death_test_style, style);
    open();
    // The state was saved before the switch back, so the file says "restoring" while BALANCED
    // still runs. The next restore must accept that pair and finish the work.
    EXPECT_EQ(journal()["records"][0]["state"], "restoring");
    EXPECT_EQ(active(), BALANCED);
    EXPECT_EQ(service()->restore()["state"], "restored");
    EXPECT_EQ(active(), ULTIMATE);
}

// ---------------------------------------------------------------------------------------------
// Substituted backends

class FakeBackend : public PowerBackend {
public:
    // The defaults describe a consistent machine: the active plan is listed, its name is valid and
    // mains is connected. Tests then spoil one of these at a time. HIGH and ULTIMATE are not
    // listed unless a test adds them.
    PlanList list = {{BALANCED, "Equilibrado"}, {SAVER, "Economia de energia"}};
    std::string active = BALANCED;
    // No value means that mains is not reported, which differs from false.
    std::optional<bool> mains = true;
    std::vector<std::string> switched;

    PlanList plans() override { return list; }
    std::string current() override { return active; }
    // Obeys at once without checking, so reading back confirms each switch, and switched keeps the
    // order in which they were asked for. The fields have no lock of their own.
    void set_active(const std::string& guid) override {
        switched.push_back(guid);
        active = guid;
    }
    std::optional<bool> plugged() override { return mains; }
};

TEST_F(PowerOnSim, BackendPlanListIsCheckedBeforeUse) {
    struct Case {
        const char* name;
        PlanList list;
        std::string active;
        const char* sentence;
    };
    // The service cannot assume that a backend's list is well formed. Names must be non-empty and
    // at most 200 characters, identities lower case and unique, and the active plan must be in the
    // list.
    const Case cases[] = {
        {"empty name", {{BALANCED, ""}, {SAVER, "Economia"}}, BALANCED, "Lista de planos inválida. Nenhuma alteração será feita."},
        {"name too long", {{BALANCED, std::string(201, 'a')}}, BALANCED, "Lista de planos inválida. Nenhuma alteração será feita."},
        {"identity twice", {{BALANCED, "A"}, {BALANCED, "B"}}, BALANCED, "Lista de planos inválida. Nenhuma alteração será feita."},
        {"upper-case identity", {{"381B4222-F694-41F0-9685-FF5BB260DF2E", "A"}}, BALANCED, INVALID_GUID},
        {"active not listed", {{BALANCED, "Equilibrado"}}, SAVER, "Plano ativo não está na lista disponível."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_shared<FakeBackend>();
        fake->list = c.list;
        fake->active = c.active;
        auto power = service(fake);
        EXPECT_EQ(refusal([&] { power->inspect(); }), c.sentence);
        EXPECT_EQ(refusal([&] { power->preview(SAVER); }), c.sentence);
    }
    EXPECT_FALSE(bytes());
}

TEST_F(PowerOnSim, SwitchNeverRecordsANameItsOwnReaderWouldRefuse) {
    auto fake = std::make_shared<FakeBackend>();
    fake->list.push_back({HIGH, "Alto desempenho"});
    auto power = service(fake);
    applied(*power, SAVER);
    // The list turns bad after a valid apply. Saving the empty name would produce a record that
    // the journal's own check refuses, and from then on every operation, including restore, would
    // be blocked.
    fake->list = {{BALANCED, "Equilibrado"}, {SAVER, "Economia de energia"}, {HIGH, ""}};
    const auto file = bytes();
    EXPECT_EQ(refusal([&] { power->switch_to(HIGH); }), "Lista de planos inválida. Nenhuma alteração será feita.");
    EXPECT_EQ(bytes(), file);
    EXPECT_EQ(power->pending()["state"], "applied");
}

TEST_F(PowerOnSim, UnreportedMainsBlocksPerformanceAtEveryGate) {
    auto fake = std::make_shared<FakeBackend>();
    fake->list.push_back({ULTIMATE, "Desempenho máximo"});
    auto power = service(fake);
    fake->mains = std::nullopt;
    EXPECT_EQ(refusal([&] { power->preview(ULTIMATE); }),
              "Conecte o notebook à tomada antes de escolher um plano de desempenho.");
    // Mains is reported only while SAVER is applied, then lost again, so switch_to's own check is
    // tested on a pending record.
    fake->mains = true;
    applied(*power, SAVER);
    fake->mains = std::nullopt;
    EXPECT_EQ(refusal([&] { power->switch_to(ULTIMATE); }), "Plano de desempenho exige tomada confirmada.");
    // Only the power saver switch reached the backend; both refusals came before it.
    EXPECT_EQ(fake->switched, std::vector<std::string>{SAVER});
}

TEST_F(PowerOnSim, ConcurrentAppliesOnOneInstanceRecordOneChange) {
    auto fake = std::make_shared<FakeBackend>();
    auto power = service(fake);
    std::atomic<int> succeeded{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    // All four threads offer the same valid change. The instance has to run them one after
    // another: the first records and switches, and the others then find a pending record or a
    // changed plan. The test does not fix which of the two refuses them.
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            try {
                // The names are left out, since apply needs only the two identities from a
                // proposal.
                power->apply(Json{{"before", BALANCED}, {"after", SAVER}});
                ++succeeded;
            } catch (const AdjustmentError&) {
                ++refused;
            }
        });
    }
    // The fake's fields are plain members, so they are read only after all the threads have ended.
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(refused.load(), 3);
    EXPECT_EQ(fake->switched.size(), 1u);
    EXPECT_EQ(journal()["records"].size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// WindowsPower's own checks, with powercfg answering what a test says

class ScriptedPowercfg : public PowerOnSim {
protected:
    // Replaces the recording hook with a fixed answer, given whatever the arguments are, so /list
    // and /getactivescheme print the same text. The output is captured by value because the tool
    // runs after this call has returned. Nothing is added to runs_.
    void answer(int exit_code, const std::string& out) {
        sim().add_tool("powercfg.exe", [exit_code, out](SimContext&, const SpawnRequest&) {
            SpawnResult r;
            r.exit_code = exit_code;
            r.out = out;
            return r;
        });
    }
};

TEST_F(ScriptedPowercfg, OutputChecks) {
    WindowsPower power(sim(), sim().power(), std::string(DATA));
    answer(0, "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e\r\n");
    EXPECT_EQ(refusal([&] { power.plans(); }), "Não foi possível ler os planos disponíveis.");
    // An identity without a name is no plan line, so current finds none even though powercfg ended
    // with 0.
    EXPECT_EQ(refusal([&] { power.current(); }), "Não foi possível confirmar o plano ativo.");

    answer(0,
           "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n"
           "Power Scheme GUID: a1841308-3541-4fab-bc81-f71556f20b4a  (Power saver)\r\n");
    // current needs exactly one plan line. With two there is no telling which is active, and
    // choosing the first could record the wrong original.
    EXPECT_EQ(refusal([&] { power.current(); }), "Não foi possível confirmar o plano ativo.") << "two active plans";

    answer(0, "Power Scheme GUID: 381B4222-F694-41F0-9685-FF5BB260DF2E  (Balanced)\r\n");
    // The printed identity is lowered here, so it can be compared with the identities in proposals
    // and records.
    EXPECT_EQ(power.current(), BALANCED);

    // The text is a valid plan line, but the exit code comes first: output from a failed run is
    // not used.
    answer(1, "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (Balanced)\r\n");
    EXPECT_EQ(refusal([&] { power.plans(); }), WINDOWS_REFUSED);
}

TEST_F(PowerOnSim, SetActiveValidatesBeforeRunning) {
    WindowsPower power(sim(), sim().power(), std::string(DATA));
    EXPECT_EQ(refusal([&] { power.set_active("381B4222-F694-41F0-9685-FF5BB260DF2E"); }), INVALID_GUID);
    // The identity becomes a command argument, so anything after it must be refused as well, not
    // just a wrong beginning.
    EXPECT_EQ(refusal([&] { power.set_active("381b4222-f694-41f0-9685-ff5bb260df2e /x"); }), INVALID_GUID);
    EXPECT_EQ(runs(), 0u);
    // CUSTOM passes the form check and reaches powercfg, which refuses it because no such plan
    // exists on this machine. set_active does not limit itself to the allowed targets, since
    // restoring a custom original goes through it.
    EXPECT_EQ(refusal([&] { power.set_active(CUSTOM); }), WINDOWS_REFUSED) << "no such plan here";
    power.set_active(SAVER);
    EXPECT_EQ(active(), SAVER);
    EXPECT_EQ(power.plugged(), true);
}

// The switch reads mains power from the source it is handed, not from the machine's own.
class GivenPower : public platform::Power {
public:
    std::optional<platform::SystemPowerStatus> system_power_status() override {
        // Counted so that the test can tell a question put to this source from one put to the
        // machine.
        ++readings;
        return status;
    }
    std::optional<platform::BatteryReading> battery() override { return reading; }
    std::optional<platform::SystemPowerStatus> status;
    std::optional<platform::BatteryReading> reading;
    int readings = 0;
};

TEST_F(PowerOnSim, PluggedComesFromTheGivenPowerSource) {
    // The machine itself answers true. Rows that expect false or nothing can therefore pass only
    // if the given source was used.
    ASSERT_EQ(WindowsPower(sim(), sim().power(), std::string(DATA)).plugged(), true) << "the machine is on mains";
    struct Case {
        const char* what;
        std::optional<std::uint8_t> ac_line_status;  // nothing: the system call gives nothing
        std::optional<bool> battery_plugged;
        std::optional<bool> plugged;
    };
    // The system's answer comes first, and the battery's flag is used when there is none. In the
    // "not reported" row neither source knows, and the result has to stay empty instead of
    // becoming false.
    const Case cases[] = {
        {"on battery", 0, std::nullopt, false},
        {"on mains", 1, std::nullopt, true},
        {"not reported", 255, std::nullopt, std::nullopt},
        {"no system answer, battery on battery", std::nullopt, false, false},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GivenPower given;
        if (c.ac_line_status) {
            given.status = platform::SystemPowerStatus{};
            given.status->ac_line_status = *c.ac_line_status;
        }
        // This tests whether the row holds a value, not what the value is, so a stored false still
        // creates a reading.
        if (c.battery_plugged) given.reading = platform::BatteryReading{50.0, c.battery_plugged, -1};
        WindowsPower power(sim(), given, std::string(DATA));
        EXPECT_EQ(power.plugged(), c.plugged);
        // One question for each call, also when the system gives nothing and the battery has to
        // answer.
        EXPECT_EQ(given.readings, 1);
    }
}

}  // namespace
}  // namespace velqora::services::power_adjustment
