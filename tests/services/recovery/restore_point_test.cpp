// Restore points on the simulated machine: the query of a recent point with its 30 s spacing and
// its memory, the creation through the consent prompt with every way it ends, a helper that
// outlives its 300 s wait, and the two helpers' pinned texts.
#include "velqora/services/recovery/restore_point.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/platform/sim/restore_points.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/services/cleanup/process_identity.hpp"

namespace velqora::services::restore_point {
namespace {

using platform::sim::Fault;
using platform::sim::SimElevatedScripts;

constexpr const char* DATA = "C:\\VelqoraDados";
constexpr std::int64_t HOUR = 3600;

// The sentences are compared word for word with what the service answers, so a change of wording
// there has to be made here too.
constexpr const char* CREATED = "Ponto Velqora criado e confirmado pelo Windows.";
constexpr const char* VERIFIED = "Ponto recente do Windows verificado. Você pode continuar com esta proteção.";
constexpr const char* UNCONFIRMED =
    "O Windows encontrou um ponto recente, mas seu horário não pôde ser confirmado. Tente novamente.";
// SLOW ends the call whose own wait ran out; BUSY is the answer to a later call while that same
// helper is still running.
constexpr const char* BUSY = "O Windows ainda está criando o ponto. Aguarde antes de tentar novamente.";
constexpr const char* SLOW =
    "A criação está demorando. Aguarde o Windows terminar; os ajustes continuam bloqueados. Depois tente novamente.";

// Takes the script's name without its extension. A file that cannot be opened yields an empty
// text, which shows up as a failed comparison and not as an error here.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + name + ".ps1", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Fills only the three fields the tests vary; the others keep the defaults of Fault.
Fault fault(const char* kind, const char* target, const char* op = "") {
    Fault f;
    f.kind = kind;
    f.target = target;
    f.op = op;
    return f;
}

// How a creation ended: its answer, or the sentence of its refusal and whether it was the
// "no new point" kind.
struct Outcome {
    // Stays null when the creation was refused, just as refusal stays empty when it was answered.
    Json answer;
    std::string refusal;
    bool not_created = false;
};

// The service, its elevated helper runner and the writer tracking are built together on one
// machine. The table tests replace all of them for each case, so points, faults and the memory of
// the service do not leak from one case to the next.
class RestorePointTest : public testing::ShellMachine {
public:
    // For the cases of a table, which see the fixture from outside.
    platform::sim::SimPlatform& machine() { return sim(); }

protected:
    void SetUp() override {
        ShellMachine::SetUp();
        build();
    }
    void TearDown() override {
        // The objects built on the machine go before the base class takes the machine down.
        drop();
        ShellMachine::TearDown();
    }
    // A fresh machine of its own for one case of a table.
    void fresh() {
        // The old service must be gone before sim_ is replaced, because it was built on the
        // machine that the assignment destroys.
        drop();
        // The counter gives each case its own folder; opening the same one again would bring back
        // the state stored by the case before.
        sim_ = platform::sim::SimPlatform::open((dir_ / ("case-" + std::to_string(++cases_))).string());
        // A fixed clock makes the ages exact: monotonic time starts at 1000 s and the date is
        // 2025-06-15 15:06:40 UTC, however long the test takes.
        sim_->set_manual_clock(1000.0, std::chrono::system_clock::time_point(std::chrono::seconds(1750000000)));
        build();
    }
    void drop() {
        // The service goes first, since it was built on the other two objects; build() makes them
        // in the opposite order.
        service_.reset();
        elevated_.reset();
        tracking_.reset();
        runs_.clear();
    }
    void build() {
        sim().fs().create_directories(DATA);
        tracking_ = std::make_unique<WriterTracking>(sim(), DATA);
        // A wait for a helper moves the simulated clock forward, so the 300 s limit is reached
        // without waiting in real time.
        elevated_ = std::make_unique<SimElevatedScripts>(sim(), SimElevatedScripts::advance_clock_of(sim()));
        service_ = std::make_unique<RestorePoint>(sim(), *elevated_, *tracking_);
        // Counts the runs of each helper, answered by the machine's own script.
        for (const char* name : {RECENT_SCRIPT, CREATE_SCRIPT}) {
            // The wrapper counts and then calls the built-in script, so behaviour stays the same.
            // A run stopped by a fault before the script starts is not counted.
            sim().add_script(name, [this, name](platform::sim::SimContext& c, const platform::ScriptRequest& r) {
                ++runs_[name];
                return (*platform::sim::builtin_scripts().find(name))(c, r);
            });
        }
        // Starts without points, because the machine comes with some of its own, and with System
        // Protection on.
        set_points({});
    }

public:
    std::chrono::system_clock::time_point utc() { return sim().clock().utc_now(); }
    std::int64_t unix_now() {
        return std::chrono::duration_cast<std::chrono::seconds>(utc().time_since_epoch()).count();
    }
    // The machine's points, each made `ago` seconds before now (negative: in the future), in
    // Brazil's local time as the machine writes them.
    void set_points(const std::vector<std::int64_t>& ago) {
        // Replaces the whole list. Points get the numbers 41, 42 and so on in the order given,
        // which need not be the order of their age.
        Json points = Json::array();
        std::uint64_t sequence = 40;
        for (const auto seconds : ago) {
            points.push_back({{"sequence", ++sequence},
                              {"description", "Windows Update"},
                              {"type", "APPLICATION_INSTALL"},
                              {"creation_time", platform::sim::wmi_date(utc() - std::chrono::seconds(seconds), -180)}});
        }
        sim().update_state([&](Json& s) {
            s["system_restore"]["points"] = points;
            // Protection is switched on with every call, so a case that wants it off has to switch
            // it off afterwards.
            s["system_restore"]["enabled"] = true;
            return true;
        });
    }
    Json points() { return sim().read_state()["system_restore"]["points"]; }
    void prompt(const Json& section) {
        sim().update_state([&](Json& s) {
            // The section is replaced as a whole, so settings of an earlier prompt, such as a long
            // helper time, do not stay behind.
            s["elevation_prompt"] = section;
            return true;
        });
    }
    // Turns each ending into data that a table can compare. RestorePointNotCreated is caught first
    // because handlers are tried in order and a more general one ahead of it could hide the
    // distinction. Other exceptions escape and fail the test.
    Outcome create() {
        Outcome out;
        try {
            out.answer = service_->create();
        } catch (const RestorePointNotCreated& e) {
            out.refusal = e.what();
            out.not_created = true;
        } catch (const RefusalError& e) {
            out.refusal = e.what();
        }
        return out;
    }
    Json records() {
        auto& p = sim().processes();
        // The record file belongs to one process, named by its pid together with its creation
        // time.
        const std::string file = tracking_->path_for(p.own_pid(), created_seconds(p.own_creation_time()));
        // No file and an empty list mean the same here: no helper is registered.
        if (!exists(file)) return Json::array();
        return jsonutil::parse(sim().fs().read_file(file, 1 << 20));
    }

    std::unique_ptr<WriterTracking> tracking_;
    std::unique_ptr<SimElevatedScripts> elevated_;
    std::unique_ptr<RestorePoint> service_;
    // Runs by script name. Asking for a name that has not run yet gives 0, since the map creates
    // the entry.
    std::map<std::string, int> runs_;
    int cases_ = 0;
};

// A point protects for 24 hours from its creation, and valid_seconds is what remains of them.
// Failed, denied or timed-out queries give no answer instead of an error.
TEST_F(RestorePointTest, RecentFindsThePointsOfTheLastDayOnly) {
    struct Case {
        const char* what;
        std::vector<std::int64_t> ago;
        std::function<void(RestorePointTest&)> setup;
        std::optional<std::int64_t> valid_seconds;
        // One query for each case unless it says otherwise; the timeout strikes before the counted
        // script runs, hence its 0.
        int queries = 1;
    };
    // Remaining time is 24 h less the age: 23 h old leaves 3600 s, 23 h 59 min leaves 60 s. With
    // ages of 30, 5 and 20 h the newest decides and leaves 19 h. At exactly 24 h nothing is left.
    const std::vector<Case> cases = {
        {"none", {}, nullptr, std::nullopt},
        {"made 23 h ago, before the program started", {23 * HOUR}, nullptr, HOUR},
        {"made 23 h 59 min ago", {23 * HOUR + 59 * 60}, nullptr, 60},
        {"the newest of several counts", {30 * HOUR, 5 * HOUR, 20 * HOUR}, nullptr, 19 * HOUR},
        {"exactly 24 h old is too old", {24 * HOUR}, nullptr, std::nullopt},
        {"one in the future does not count", {-HOUR}, nullptr, std::nullopt},
        {"the image's own points are history", {}, [](RestorePointTest& t) {
             // Writes the list directly to get a point from August 2024, about ten months before
             // the clock of the case.
             t.machine().update_state([](Json& s) {
                 s["system_restore"]["points"] = Json::array({{{"sequence", 42},
                                                               {"description", "Windows Modules Installer"},
                                                               {"type", "MODIFY_SETTINGS"},
                                                               {"creation_time", "20240824071145.107000-180"}}});
                 return true;
             });
         }, std::nullopt},
        {"unelevated, the listing is denied", {HOUR}, [](RestorePointTest& t) { t.machine().set_elevated(false); },
         std::nullopt},
        {"a listing that fails", {HOUR}, [](RestorePointTest& t) { t.machine().arm_fault(fault("fail_read", "restore_points:list")); },
         std::nullopt},
        {"a query that times out", {HOUR},
         [](RestorePointTest& t) { t.machine().arm_fault(fault("time_out", "script:restore_point.recent")); }, std::nullopt,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // The points come before the setup, so a setup can replace them or arm a fault that only
        // the query will meet.
        set_points(c.ago);
        if (c.setup) c.setup(*this);
        const auto answer = service_->recent();
        if (c.valid_seconds) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ((*answer)["verified"], true);
            EXPECT_EQ((*answer)["existing"], true);
            EXPECT_NEAR((*answer)["valid_seconds"].get<double>(), *c.valid_seconds, 1);
        } else {
            // The message is built only when the expectation fails, which is when there is an
            // answer to print.
            EXPECT_FALSE(answer.has_value()) << answer->dump();
        }
        EXPECT_EQ(runs_[RECENT_SCRIPT], c.queries);
        EXPECT_EQ(records(), Json::array()) << "the query's helper is unregistered once it ended";
    }
}

// An empty result is remembered for 30 s and a found point until it expires. The clock runs 0, 29
// and 30 s for the first part, and the query at 30 s shows that the limit itself already allows a
// new one.
TEST_F(RestorePointTest, WindowsIsAskedAtMostOnceIn30SecondsAndAKnownPointFromMemory) {
    EXPECT_FALSE(service_->recent());
    sim().advance_clock(29.0);
    EXPECT_FALSE(service_->recent());
    EXPECT_EQ(runs_[RECENT_SCRIPT], 1) << "the second call ran no PowerShell";

    // Windows has a point from now on, but the service cannot know it: the last empty result is 29
    // s old and still holds.
    set_points({2 * HOUR});
    EXPECT_FALSE(service_->recent()) << "still within the spacing";
    sim().advance_clock(1.0);
    ASSERT_TRUE(service_->recent());
    EXPECT_EQ(runs_[RECENT_SCRIPT], 2);

    // Known now: answered from memory for the rest of its 24 hours, counting down.
    sim().advance_clock(HOUR);
    // The point was 2 h old at 29 s, so now it is 3 h and 1 s old. That leaves 75,599 s, within 1
    // of the expected 21 h.
    EXPECT_NEAR((*service_->recent())["valid_seconds"].get<double>(), 21 * HOUR, 1);
    EXPECT_EQ(runs_[RECENT_SCRIPT], 2);
    // And asked again once it has run out.
    sim().advance_clock(21 * HOUR);
    // Another 21 h make the point 24 h and 1 s old, so the memory no longer answers and the new
    // query finds nothing young enough.
    EXPECT_FALSE(service_->recent());
    EXPECT_EQ(runs_[RECENT_SCRIPT], 3);
}

// Each way the helper or the prompt can end maps to one answer or one sentence. Only exit 21 is
// reported as RestorePointNotCreated; the other failures are plain refusals.
TEST_F(RestorePointTest, CreationEndsInOneOfItsAnswersOrRefusals) {
    struct Case {
        const char* what;
        std::function<void(RestorePointTest&)> setup;
        std::optional<std::int64_t> valid_seconds;  // an answer
        bool created;
        const char* refusal;
        bool not_created;
        int new_points;
        // False where the prompt settles the outcome by itself, by a refusal or a fixed exit code,
        // so that the script does not run.
        bool helper_ran;
    };
    // Without a process handle the helper still runs and makes its point, yet the call refuses:
    // the point exists but its result could not be confirmed. This is the one refusal here with a
    // new point.
    const std::vector<Case> cases = {
        {"exit 0: a new point", nullptr, 86400, true, nullptr, false, 1, true},
        {"exit 20: System Protection is off",
         [](RestorePointTest& t) {
             t.machine().update_state([](Json& s) {
                 s["system_restore"]["enabled"] = false;
                 return true;
             });
         },
         std::nullopt, false,
         "O Windows não criou o ponto. Confira se a Proteção do Sistema está ativa e se houve um ponto nas últimas 24 "
         "horas.",
         false, 0, true},
        {"exit 21: Windows created nothing",
         [](RestorePointTest& t) { t.machine().arm_fault(fault("fail_write", "restore_points:checkpoint", "skipped")); },
         std::nullopt, false,
         "Nenhum ponto novo foi confirmado. O Windows pode limitar a criação a um ponto por 24 horas. Nenhum ajuste "
         "foi aplicado.",
         true, 0, true},
        {"exit 22: the points could not be listed",
         [](RestorePointTest& t) { t.machine().arm_fault(fault("fail_read", "restore_points:list")); }, std::nullopt, false,
         "O Windows não permitiu verificar os pontos. Confira a Proteção do Sistema. Nenhum ajuste foi aplicado.", false,
         0, true},
        {"another code", [](RestorePointTest& t) { t.prompt({{"exit_code", 5}}); }, std::nullopt, false,
         "A criação do ponto não foi confirmada. Nenhum ajuste foi aplicado.", false, 0, false},
        // The query just before found nothing, then Windows made a point: the helper's 23 is
        // checked with Windows again, within the 30 s spacing.
        {"exit 23 with a point of the last 24 hours", [](RestorePointTest& t) { t.set_points({2 * HOUR}); }, 22 * HOUR,
         false, nullptr, false, 0, true},
        {"exit 23 without a point Windows confirms", [](RestorePointTest& t) { t.prompt({{"exit_code", 23}}); },
         std::nullopt, false, UNCONFIRMED, false, 0, false},
        {"consent refused", [](RestorePointTest& t) { t.prompt({{"consent", "refuse"}}); }, std::nullopt, false,
         "Autorização de administrador cancelada.", false, 0, false},
        {"consent never answered", [](RestorePointTest& t) { t.prompt({{"consent", "unanswered"}}); }, std::nullopt,
         false, "O Windows não iniciou a criação do ponto. Confira a Proteção do Sistema.", false, 0, false},
        {"no process handle", [](RestorePointTest& t) { t.prompt({{"process_handle", false}}); }, std::nullopt, false,
         "Processo de criação não confirmado. Nenhum ajuste será liberado.", false, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        // As the gate does: it looks for a recent point first.
        EXPECT_FALSE(service_->recent());
        // The setup follows the query on purpose. Before it, an armed listing fault would be spent
        // on recent(), and the point of the exit 23 case would be found too early.
        if (c.setup) c.setup(*this);
        // Counted after the setup, because that may have put points there itself.
        const std::size_t before = points().size();
        const Outcome out = create();
        if (c.valid_seconds) {
            EXPECT_EQ(out.refusal, "");
            EXPECT_EQ(out.answer["created"], c.created);
            EXPECT_EQ(out.answer["verified"], true);
            // An answer is either a new point or one that was already there, so the two flags are
            // opposites.
            EXPECT_EQ(out.answer["existing"], !c.created);
            EXPECT_NEAR(out.answer["valid_seconds"].get<double>(), *c.valid_seconds, 1);
            EXPECT_EQ(out.answer["message"], c.created ? CREATED : VERIFIED);
            // The point is known now: recent() answers without asking Windows.
            const int queries = runs_[RECENT_SCRIPT];
            // The count of queries is taken just before this call and compared after it, so the
            // answer can only come from memory.
            EXPECT_NEAR((*service_->recent())["valid_seconds"].get<double>(), *c.valid_seconds, 1);
            EXPECT_EQ(runs_[RECENT_SCRIPT], queries);
        } else {
            EXPECT_EQ(out.refusal, c.refusal);
            EXPECT_EQ(out.not_created, c.not_created);
        }
        EXPECT_EQ(points().size(), before + c.new_points);
        // The newest point has to carry the service's own kind of description, which tells it
        // apart from points made by Windows.
        if (c.new_points) {
            const std::string description = points().back()["description"];
            EXPECT_TRUE(valid_description(description)) << description;
            EXPECT_EQ(points().back()["type"], "MODIFY_SETTINGS");
        }
        EXPECT_EQ(runs_[CREATE_SCRIPT], c.helper_ran ? 1 : 0);
        EXPECT_FALSE(service_->busy());
        EXPECT_EQ(records(), Json::array()) << "the creation helper is never recorded";
    }
}

// Timeline from the start of the helper: the call gives up at 300 s, busy() still holds at 360 s,
// and at 420 s the helper has ended.
TEST_F(RestorePointTest, AHelperPast300SecondsKeepsBusyAndRefusesUntilItEnds) {
    prompt({{"helper_seconds", 420.0}});
    const double started = sim().clock().monotonic();
    EXPECT_EQ(create().refusal, SLOW);
    // The upper slack of half a second allows for a wait that is made in steps; the 1e-9 covers
    // floating-point rounding.
    EXPECT_NEAR(sim().clock().monotonic() - started, 300.0, 0.5 + 1e-9);
    EXPECT_TRUE(service_->busy());
    EXPECT_EQ(records(), Json::array()) << "not recorded while it runs";

    const int helpers = runs_[CREATE_SCRIPT];
    EXPECT_EQ(create().refusal, BUSY);
    EXPECT_EQ(runs_[CREATE_SCRIPT], helpers) << "no second helper";
    sim().advance_clock(60.0);
    EXPECT_TRUE(service_->busy());

    // It ends: collected by busy, and its point is there; a new creation finds it.
    sim().advance_clock(60.0);
    EXPECT_FALSE(service_->busy());
    // A short helper for the second creation; with 420 s still set, this call would run into the
    // same limit again.
    prompt({{"helper_seconds", 1.0}});
    const Outcome again = create();
    EXPECT_EQ(again.refusal, "");
    // The second helper makes nothing new: it meets the point of the first one, so the call
    // succeeds with an existing point.
    EXPECT_EQ(again.answer["existing"], true);
    EXPECT_EQ(again.answer["message"], VERIFIED);
}

// When the end or the result of a helper cannot be read, the call refuses but the service holds on
// to the helper, so that a later look can still settle it.
TEST_F(RestorePointTest, AWaitOrExitCodeThatCannotBeConfirmedKeepsTheHelper) {
    struct Case {
        const char* target;
        const char* refusal;
    };
    const Case cases[] = {
        {"elevation:wait", "O Windows não confirmou o término. Aguarde; os ajustes continuam bloqueados."},
        {"elevation:exit_code", "Não foi possível confirmar o resultado do ponto. Ajustes bloqueados."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        fresh();
        // At 0.2 s the helper is still running when the first wait reading fails, while the exit
        // code is read only after it has ended. The check after the refusal therefore accepts
        // either state for the exit code.
        prompt({{"helper_seconds", 0.2}});
        sim().arm_fault(fault("fail_read", c.target));
        EXPECT_EQ(create().refusal, c.refusal);
        // The fault was one reading; once the helper has ended, the next look collects it.
        EXPECT_TRUE(service_->busy() || c.target == std::string("elevation:exit_code"));
        // One second is well past the 0.2 s of the helper, so both cases must be settled by now.
        machine().advance_clock(1.0);
        EXPECT_FALSE(service_->busy());
    }
    // A wait failing at a look from the gate counts as busy.
    fresh();
    prompt({{"helper_seconds", 420.0}});
    EXPECT_EQ(create().refusal, SLOW);
    sim().arm_fault(fault("fail_read", "elevation:wait"));
    // A failed reading makes busy() answer true and does not throw, so what depends on it stays
    // blocked.
    EXPECT_TRUE(service_->busy());
}

// The scripts run with their text fixed. The description is the one value passed in, and it
// travels as data beside the script, not inside its text.
TEST(RestorePointScripts, TheTwoHelpersArePinnedAndTakeOnlyTheirDescription) {
    const platform::ScriptRequest recent = recent_request();
    EXPECT_EQ(recent.name, RECENT_SCRIPT);
    EXPECT_EQ(recent.text, fixture(RECENT_SCRIPT));
    EXPECT_TRUE(recent.data.is_null());
    EXPECT_EQ(recent.timeout_seconds, QUERY_TIMEOUT_SECONDS);

    const platform::ScriptRequest create = create_request("Velqora-0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    EXPECT_EQ(create.name, CREATE_SCRIPT);
    EXPECT_EQ(create.text, fixture(CREATE_SCRIPT));
    EXPECT_EQ(create.data, (Json{{"description", "Velqora-0f1e2d3c4b5a69788796a5b4c3d2e1f0"}}));

    // A valid description is Velqora- in this exact case and 32 lowercase hex digits. The list
    // tries no digits, capitals, 31 and 33 digits, a lowercase v, the letter g and a dashed form.
    for (const char* bad : {"", "Velqora-", "Velqora-0F1E2D3C4B5A69788796A5B4C3D2E1F0",
                            "Velqora-0f1e2d3c4b5a69788796a5b4c3d2e1f", "Velqora-0f1e2d3c4b5a69788796a5b4c3d2e1f00",
                            "velqora-0f1e2d3c4b5a69788796a5b4c3d2e1f0", "Velqora-0f1e2d3c4b5a69788796a5b4c3d2e1g0",
                            "Velqora-0f1e2d3c-4b5a-6978-8796-a5b4c3d2"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(valid_description(bad));
        // A bad description is the caller's mistake, so it raises InternalError and not a refusal
        // meant for the user.
        EXPECT_THROW((void)create_request(bad), InternalError);
    }
}

TEST(RestorePointDates, TheWmiFormRoundTripsWithItsOffset) {
    // The instant is 2024-08-20 19:03:11.482 UTC; the fraction shows that the six decimals
    // survive.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1724180591)) +
                      std::chrono::microseconds(482000);
    // The offset is in minutes and the clock part is local time: -180 turns 19:03:11 into
    // 16:03:11. Reading it back, 22:33:11 with +210 less 3 h 30 min is 19:03:11 again.
    EXPECT_EQ(platform::sim::wmi_date(when, -180), "20240820160311.482000-180");
    EXPECT_EQ(platform::sim::wmi_date(when), "20240820190311.482000+000");
    EXPECT_EQ(platform::sim::parse_wmi_date("20240820160311.482000-180"), when);
    EXPECT_EQ(platform::sim::parse_wmi_date("20240820223311.482000+210"), when);
    // Rejected are the empty text, the ISO form, a missing fraction, month 13 and an offset of two
    // digits.
    for (const char* bad : {"", "2024-08-20T19:03:11Z", "20240820190311+000", "20241320190311.000000+000",
                            "20240820190311.000000+00"}) {
        EXPECT_FALSE(platform::sim::parse_wmi_date(bad)) << bad;
    }
}

}  // namespace
}  // namespace velqora::services::restore_point
