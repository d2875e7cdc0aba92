// The bridge core on a simulated machine: reply envelope, action lock and closing state, the
// request table, the update-resume marker and the settings the constructor corrects.
#include "velqora/bridge/web_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "support/bridge_harness.hpp"
#include "velqora/base/call_steps.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/bridge/requests/frontend.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/tuning/gaming_adjustments.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"

namespace velqora {
namespace {

using testing::BridgeHarness;
using testing::LogCapture;

// The reply when another request holds the action lock. The page can tell it from a refusal by its
// code field.
Json busy_reply() {
    return Json::parse(R"({"ok":false,"error":"Aguarde a operação atual terminar.","code":"busy"})");
}
Json exit_busy_reply() {
    return Json::parse(R"({"ok":false,"error":"Aguarde a restauração de saída terminar.","code":"busy"})");
}
// Has no code field, unlike the two busy replies. Tests compare whole objects, so an added field
// would fail them.
Json closing_reply() { return Json::parse(R"({"ok":false,"error":"O aplicativo está fechando."})"); }
Json generic_reply() {
    return Json::parse(
        R"({"ok":false,"error":"Não foi possível confirmar a operação. Confira os logs; se aplicou um ajuste, consulte Restauração."})");
}
// A refusal shows its own sentence to the user and carries skip_restore_point_allowed, which the
// busy, closing and generic replies lack.
Json refusal_reply(const std::string& sentence) {
    Json r = Json::object();
    r["ok"] = false;
    r["error"] = sentence;
    r["skip_restore_point_allowed"] = false;
    return r;
}

// Filters by level alone and not by logger, so a size check on the result also notices a line
// written by another part of the program.
std::vector<std::string> lines_at(const LogCapture& log, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (l.level == level) out.push_back(l.message);
    }
    return out;
}

// A request that holds the action lock in its own thread until released.
class HeldAction {
public:
    // Returns once the operation is running inside api.action, so the lock is certainly held when
    // the test goes on. The request must be one the bridge accepts: if it were refused, the
    // operation would not run and this constructor would wait for ever.
    HeldAction(DesktopAPI& api, std::string request) {
        thread_ = std::thread([this, &api, request] {
            Json reply = api.action(request, [this] {
                std::unique_lock lock(mutex_);
                entered_ = true;
                cv_.notify_all();
                // Waiting gives up mutex_, which lets the constructor and release() take it. The
                // predicate covers spurious wake-ups and a release that came before the wait.
                cv_.wait(lock, [this] { return released_; });
                return Json("feito");
            });
            // Set after api.action has returned, so the reply is published once the request is
            // completely finished.
            promise_.set_value(std::move(reply));
        });
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return entered_; });
    }
    // Lets a test leave early, for instance through a failed ASSERT, without hanging. The joinable
    // check is needed because reply() may have joined already, and destroying a joinable
    // std::thread ends the process.
    ~HeldAction() {
        release();
        if (thread_.joinable()) thread_.join();
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }
    // May be called once per object: a second join or a second get on the future would throw. When
    // it returns the request's thread has ended, so the lock state can be checked without a race.
    Json reply() {
        release();
        thread_.join();
        return future_.get();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool entered_ = false;
    bool released_ = false;
    std::promise<Json> promise_;
    // Initialised from promise_, which therefore has to be declared above it.
    std::future<Json> future_ = promise_.get_future();
    std::thread thread_;
};

// A request run in its own thread, for one that waits for the lock.
std::future<Json> in_thread(DesktopAPI& api, std::string request, std::function<Json()> operation) {
    // The async policy forces a separate thread; a deferred task would not start until get() and
    // could not be seen waiting. The name and operation are copied, but the bridge and whatever
    // the operation refers to must outlive the future.
    return std::async(std::launch::async, [&api, request, operation] { return api.action(request, operation); });
}

class Bridge : public ::testing::Test {
protected:
    BridgeHarness h;
};

// ---- reply envelope ----

struct EnvelopeCase {
    const char* label;
    std::function<Json()> operation;
    // Without a value: a refusal carrying the failure's own sentence.
    std::optional<Json> expected;
};

TEST_F(Bridge, EnvelopeGivesEachOutcomeItsForm) {
    auto& api = h.build();
    // AdjustmentError and RefusalError are the two failures whose text reaches the page. Parse
    // errors, internal errors, standard exceptions and even a thrown int end in the same generic
    // reply, so their text cannot leak into the interface.
    const std::vector<EnvelopeCase> cases = {
        {"result", [] { return Json::object({{"valor", 1}}); }, Json::parse(R"({"ok":true,"data":{"valor":1}})")},
        {"null result", [] { return Json(); }, Json::parse(R"({"ok":true,"data":null})")},
        {"adjustment error keeps its sentence",
         []() -> Json { throw AdjustmentError("O Windows recusou a alteração.", true); },
         refusal_reply("O Windows recusou a alteração.")},
        {"refusal keeps its sentence", []() -> Json { throw RefusalError("Valor inválido para 'x': 3"); },
         refusal_reply("Valor inválido para 'x': 3")},
        {"JSON parse failure is internal", []() -> Json { return jsonutil::parse("{\"a\":1,\"a\":2}"); },
         generic_reply()},
        {"internal error", []() -> Json { throw InternalError("duplicate"); }, generic_reply()},
        {"lookup error", []() -> Json { return Json::object().at("ausente"); }, generic_reply()},
        {"out of range", []() -> Json { throw std::out_of_range("índice"); }, generic_reply()},
        {"not an exception class", []() -> Json { throw 42; }, generic_reply()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json reply = api.response(c.operation);
        if (!c.expected) {
            ASSERT_EQ(reply["ok"], false);
            EXPECT_FALSE(reply["error"].get<std::string>().empty());
            EXPECT_EQ(reply["skip_restore_point_allowed"], false);
            EXPECT_FALSE(reply.contains("code"));
        } else {
            EXPECT_EQ(reply, *c.expected);
        }
    }
}

// What the page and the log get when a request fails inside the program: the page only the
// generic sentence, the log the failure's kind and text with the request's name.
TEST_F(Bridge, InternalErrorsReachThePageAsTheGenericSentenceAndTheLogWithTheirText) {
    auto& api = h.build();
    struct Case {
        const char* label;
        std::function<Json()> operation;
        std::string logged;  // kind and text, as the log line carries them
    };
    const std::vector<Case> cases = {
        {"internal code", []() -> Json { throw InternalError("a command needs its program"); },
         "velqora::InternalError: a command needs its program"},
        {"repeated key from the object hook",
         []() -> Json { return jsonutil::unique({{"a", 1}, {"a", 2}}); }, "velqora::InternalError: duplicate"},
        {"value the state writer refuses",
         []() -> Json { return Json(jsonutil::dump_state(Json::array({std::nan("")}))); },
         "velqora::InternalError: non-finite number"},
        {"parse failure", []() -> Json { return jsonutil::parse("{\"a\": 1, \"a\": 2}"); },
         "velqora::jsonutil::ParseError: duplicate"},
        {"Portuguese text in a plain exception is no sentence for the page",
         []() -> Json { throw std::runtime_error("Falha interna do leitor."); },
         "std::runtime_error: Falha interna do leitor."},
    };
    // Every case runs through both entry points, action with the lock and response without it,
    // because both must give the same reply and the same log line.
    for (const bool locked : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (locked ? " (locked)" : " (enveloped)"));
            // A new capture for every round, so the count of one error below belongs to this
            // failure alone.
            LogCapture log;
            const Json reply = locked ? api.action("restore", c.operation) : api.response(c.operation, "read_status");
            EXPECT_EQ(reply, generic_reply());
            const auto errors = log.messages("velqora.web");
            ASSERT_EQ(errors.size(), 1u);
            // rfind with position 0 tests for a prefix without searching the rest of the line.
            EXPECT_EQ(errors[0].rfind("Operação não confirmada: ", 0), 0u) << errors[0];
            EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
            // The request is the outermost step.
            EXPECT_NE(errors[0].find(locked ? ":restore\n" : ":read_status\n"), std::string::npos) << errors[0];
            EXPECT_EQ(lines_at(log, spdlog::level::err).size(), 1u);
        }
    }
    // A user sentence is the reply itself and logs nothing.
    LogCapture log;
    EXPECT_EQ(api.action("restore", []() -> Json { throw RefusalError("Pasta não permitida."); }),
              refusal_reply("Pasta não permitida."));
    EXPECT_TRUE(log.messages("velqora.web").empty());
}

// The exception leaves through this function's own Step, which makes it the innermost entry of the
// logged path.
void inner_most() {
    call_steps::Step step;
    throw std::out_of_range("chave inexistente");
}
// Calls itself down to depth 0, so a start depth of n gives n + 1 steps before inner_most adds its
// own. For example nested(3) gives four, five in all.
void nested(int depth) {
    call_steps::Step step;
    // A way out that does not throw, or GCC's optimiser reads the recursion as endless.
    if (depth < 0) return;
    if (depth == 0) {
        inner_most();
    } else {
        nested(depth - 1);
    }
}

TEST_F(Bridge, UnexpectedFailureIsLoggedWithItsLastEightSteps) {
    auto& api = h.build();
    LogCapture log;
    const Json reply = api.action("restore", [] {
        nested(10);  // eleven steps of nested() and one of inner_most()
        return Json();
    });
    EXPECT_EQ(reply, generic_reply());
    const auto errors = lines_at(log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    const std::string& line = errors[0];
    // winerror is a dash because std::out_of_range carries no system error code.
    EXPECT_EQ(line.rfind("Operação não confirmada: std::out_of_range; winerror=-; etapas=", 0), 0u) << line;
    // Seven is the length of the text "etapas=", so steps_at points at the first character of the
    // first step.
    const auto steps_at = line.find("etapas=") + 7;
    // The steps end the line: no field follows them.
    const std::string steps = line.substr(steps_at, line.find('\n', steps_at) - steps_at);
    EXPECT_EQ(steps.find(';'), std::string::npos) << line;
    // Counts separators and adds one. Twelve steps plus the request's own make thirteen, so eight
    // entries prove the list was cut. Seeing inner_most among them shows that the outer steps were
    // the ones dropped.
    std::size_t entries = 1;
    for (std::size_t at = steps.find(" > "); at != std::string::npos; at = steps.find(" > ", at + 1)) ++entries;
    EXPECT_EQ(entries, 8u) << steps;
    // Innermost last, each as file:line:function.
    EXPECT_NE(steps.find("web_bridge_test.cpp:"), std::string::npos);
    // The {anonymous} spelling is how GCC writes an unnamed namespace in a function name, so this
    // check depends on the compiler.
    EXPECT_NE(steps.rfind(":velqora::{anonymous}::inner_most"), std::string::npos) << steps;
    // The full description follows.
    EXPECT_NE(line.find("std::out_of_range: chave inexistente"), std::string::npos);
}

TEST_F(Bridge, TheRequestIsTheOutermostStepWhereItWasCalled) {
    auto& api = h.build();
    LogCapture log;
    // The call to action has to stay on the line directly below, because that line number is
    // expected in the log. Anything inserted between the two makes the test fail.
    const int line = __LINE__ + 1;
    EXPECT_EQ(api.action("restore", []() -> Json { throw std::out_of_range("sem etapa própria"); }), generic_reply());
    EXPECT_EQ(api.response([]() -> Json { throw std::out_of_range("outra"); }, "preview_power_plan"), generic_reply());
    const auto errors = lines_at(log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 2u);
    // Exactly the format of the line, with the request's step and nothing after it.
    EXPECT_EQ(errors[0].substr(0, errors[0].find('\n')),
              "Operação não confirmada: std::out_of_range; winerror=-; etapas=web_bridge_test.cpp:" +
                  std::to_string(line) + ":restore");
    // The second entry comes from response, which takes the request name as its last argument. Its
    // line number is left open here; file and name are enough to show that both entry points
    // record the caller.
    EXPECT_NE(errors[1].find("; etapas=web_bridge_test.cpp:"), std::string::npos) << errors[1];
    EXPECT_NE(errors[1].find(":preview_power_plan\n"), std::string::npos) << errors[1];
}

TEST_F(Bridge, StepsOfAHandledFailureDoNotReachTheNextOne) {
    auto& api = h.build();
    LogCapture log;
    // The first failure leaves five steps behind as it unwinds and is then handled. The second one
    // has to be logged with its own path alone, or the log would point to code that had nothing to
    // do with it.
    api.response([] {
        try {
            nested(3);
        } catch (const std::out_of_range&) {
            // handled inside the request
        }
        call_steps::Step here;
        throw std::runtime_error("outra falha");
        // Not reached, but it gives the lambda its Json return type, which a body that only throws
        // would not have.
        return Json();
    });
    const auto errors = lines_at(log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].find("inner_most"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("; winerror=-; etapas=web_bridge_test.cpp:"), std::string::npos) << errors[0];
}

TEST_F(Bridge, SystemErrorCarriesItsCode) {
    auto& api = h.build();
    LogCapture log;
    // The 5 given to std::system_error has to come out as winerror=5. No Step is alive and no
    // request name is passed, so the path is logged as a dash.
    const Json reply = api.response([]() -> Json { throw std::system_error(5, std::system_category(), "negado"); });
    EXPECT_EQ(reply, generic_reply());
    const auto errors = lines_at(log, spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("; winerror=5; etapas=-"), std::string::npos) << errors[0];
}

TEST_F(Bridge, CancelledWorkAnswersClosingOnceTheBridgeCloses) {
    auto& api = h.build();
    // A cancellation alone is not a sign of closing. While the bridge still accepts requests it
    // counts as an unexpected failure, and the same exception turns into the closing reply once
    // stop_accepting has run.
    EXPECT_EQ(api.response([]() -> Json { throw OperationCancelled(); }), generic_reply());
    api.stop_accepting(false);
    EXPECT_EQ(api.response([]() -> Json { throw OperationCancelled(); }), closing_reply());
}

// ---- action lock ----

TEST_F(Bridge, TwoChangesAtOnceOneAnswersTheOtherIsBusy) {
    auto& api = h.build();
    // Read before the first request starts, because a change raises the generation both on its way
    // in and on its way out. The refused restore must add nothing, which leaves exactly two.
    const auto generation = api.overview_generation();
    HeldAction first(api, "apply_power_plan");
    bool ran = false;
    EXPECT_EQ(api.action("restore", [&] {
        ran = true;
        return Json(true);
    }),
              busy_reply());
    EXPECT_FALSE(ran);
    EXPECT_TRUE(api.action_busy());
    // reply() joins the thread, so the busy flag can be checked right afterwards.
    EXPECT_EQ(first.reply(), envelope::success("feito"));
    EXPECT_FALSE(api.action_busy());
    // Only the change that ran invalidated the overview, twice.
    EXPECT_EQ(api.overview_generation(), generation + 2);
    EXPECT_EQ(api.completed_changes(), 1u);
}

TEST_F(Bridge, AnalysisWaitsForTheRunningChange) {
    auto& api = h.build();
    auto held = std::make_unique<HeldAction>(api, "apply_power_plan");
    auto analysis = in_thread(api, "analyze", [] { return Json("análise"); });
    // The analysis must be seen waiting before the clock moves or the lock is released. Otherwise
    // it might start later, find the lock free and pass without having waited at all.
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api.action_waiters() == 1; }));
    // Waiting is measured on the harness clock, so this takes no real time. Ten seconds stay below
    // the limit and the analysis must still be in the queue.
    h.advance_clock(10.0);  // the change takes a while; the wait is 30 s
    EXPECT_EQ(held->reply(), envelope::success("feito"));
    EXPECT_EQ(analysis.get(), envelope::success("análise"));
    // An analysis is no change of the machine.
    EXPECT_EQ(api.completed_changes(), 1u);
}

TEST_F(Bridge, AnalysisGivesUpAfterThirtySecondsOnTheClock) {
    auto& api = h.build();
    HeldAction held(api, "apply_power_plan");
    bool ran = false;
    auto analysis = in_thread(api, "analyze_installed_game_batch", [&] {
        ran = true;
        return Json();
    });
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api.action_waiters() == 1; }));
    // Half a second past the limit of 30. The holder is not released, so the busy reply below can
    // only come from the wait running out.
    h.advance_clock(30.5);
    EXPECT_EQ(analysis.get(), busy_reply());
    EXPECT_FALSE(ran);
}

TEST_F(Bridge, WaitingRequestsAreRefusedAtOnceDuringTheExitRestoration) {
    auto& api = h.build();
    HeldAction exit(api, "exit_app");
    // Changes the answer for requests that would otherwise wait. The three analyses get the exit
    // sentence without queueing, while restore, which does not wait for the lock, keeps the
    // ordinary busy reply.
    api.begin_exit_restoration();
    for (const char* name : {"analyze", "analyze_batch_fallback", "analyze_installed_game_batch"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(api.action(name, [] { return Json(); }), exit_busy_reply());
    }
    EXPECT_EQ(api.action("restore", [] { return Json(); }), busy_reply());
    EXPECT_EQ(api.action_waiters(), 0);
}

TEST_F(Bridge, AWaitingAnalysisStopsWaitingWhenTheExitRestorationBegins) {
    auto& api = h.build();
    HeldAction exit(api, "exit_app");
    auto analysis = in_thread(api, "analyze", [] { return Json(); });
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api.action_waiters() == 1; }));
    // Neither the clock moves nor the lock is released, so it is this call that has to wake the
    // waiting analysis.
    api.begin_exit_restoration();
    EXPECT_EQ(analysis.get(), exit_busy_reply());
}

TEST_F(Bridge, AfterTheExitIsAuthorisedEveryLockedRequestIsClosing) {
    auto& api = h.build();
    // Taken before the stop, because work already running holds this same token and must see it
    // cancelled.
    const auto token = api.stop_token();
    api.stop_accepting(true);
    EXPECT_TRUE(api.exit_authorized());
    EXPECT_TRUE(token->cancelled());
    // Read after the stop, so any rise below would come from the refused requests. The names mix
    // changes, analyses and requests that leave the counter alone, since closing must win over
    // every kind.
    const auto generation = api.overview_generation();
    for (const char* name : {"restore", "analyze", "scan_memory", "continue_background", "_recover_previous_session"}) {
        SCOPED_TRACE(name);
        bool ran = false;
        EXPECT_EQ(api.action(name, [&] {
            ran = true;
            return Json();
        }),
                  closing_reply());
        EXPECT_FALSE(ran);
    }
    EXPECT_EQ(api.overview_generation(), generation);
}

TEST_F(Bridge, ARequestWaitingWhenTheBridgeStopsAcceptingIsClosing) {
    auto& api = h.build();
    auto held = std::make_unique<HeldAction>(api, "exit_app");
    bool ran = false;
    auto analysis = in_thread(api, "analyze", [&] {
        ran = true;
        return Json();
    });
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api.action_waiters() == 1; }));
    // The order matters: the analysis is already waiting, then the bridge stops accepting, then
    // the lock is freed. A waiter that checked acceptance only on arrival would now get the lock
    // and run.
    api.stop_accepting(true);
    held->reply();
    EXPECT_EQ(analysis.get(), closing_reply());
    EXPECT_FALSE(ran);
}

TEST_F(Bridge, ResumingAcceptingGivesANewStopToken) {
    auto& api = h.build();
    const auto first = api.stop_token();
    api.stop_accepting(true);
    // The old token stays cancelled, so work stopped before cannot come back to life. New work
    // gets a fresh token from the bridge.
    api.resume_accepting();
    EXPECT_TRUE(api.accepting());
    EXPECT_FALSE(api.exit_authorized());
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(api.stop_token()->cancelled());
    EXPECT_EQ(api.action("restore", [] { return Json(1); }), envelope::success(1));
}

struct GenerationCase {
    const char* request;
    bool fails;
    std::uint64_t raised_by;
    std::uint64_t counted_changes;
};

TEST_F(Bridge, OverviewCountersAndChangeCountFollowTheRequestKind) {
    auto& api = h.build();
    // Three kinds appear: requests that touch neither counter, changes that raise the generation
    // by two and count once, and requests such as analyze that raise it without counting. A
    // failing restore counts like a successful one, because a failed change may have altered part
    // of the machine.
    const std::vector<GenerationCase> cases = {
        {"scan_memory", false, 0, 0},
        {"continue_background", true, 0, 0},
        {"authorize_system_restore_disable", false, 0, 0},
        {"restore", false, 2, 1},
        {"restore", true, 2, 1},
        {"analyze", false, 2, 0},
        {"_stop_game_qos", false, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.request) + (c.fails ? " failing" : ""));
        // Read again in every round, so each row is checked by its own difference and the order of
        // the rows does not matter.
        const auto generation = api.overview_generation();
        const auto changes = api.completed_changes();
        api.action(c.request, [&]() -> Json {
            if (c.fails) throw std::runtime_error("falhou");
            return Json();
        });
        EXPECT_EQ(api.overview_generation(), generation + c.raised_by);
        EXPECT_EQ(api.completed_changes(), changes + c.counted_changes);
        EXPECT_EQ(api.overview_at(), 0.0);
    }
}

TEST_F(Bridge, ANestedWaitInsideAChangeIsBusyInsteadOfDeadlocking) {
    auto& api = h.build();
    Json inner;
    const Json outer = api.action("restore", [&] {
        // The inner request would wait for a lock that its own thread holds. The harness clock
        // stands still here, so the 30 seconds would not run out and the test would hang; the
        // bridge has to notice the nesting and answer busy.
        inner = api.action("analyze", [] { return Json(); });
        return Json("fora");
    });
    EXPECT_EQ(outer, envelope::success("fora"));
    EXPECT_EQ(inner, busy_reply());
}

// ---- request table ----

TEST_F(Bridge, OnlyTableEntriesAreCallable) {
    h.build();
    // Covers internal names, names of C++ methods, the empty name and a valid name with a trailing
    // space, which shows that the lookup is an exact match.
    for (const char* name : {"stop_background_monitor", "start_background_monitor", "_action", "_response", "action",
                             "response", "call", "", "frontend_event "}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(h.call(name), refusal_reply("Solicitação desconhecida."));
    }
    // Names with a leading underscore go to api.action from inside the program, as other tests do,
    // and must not be reachable by the page.
    for (const auto& name : h.api().requests().names()) EXPECT_NE(name.front(), '_') << name;
}

TEST_F(Bridge, WrongArgumentsAreRefusedWithASentence) {
    h.build();
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[]", "A solicitação frontend_event espera 1 argumento, mas recebeu 0."},
        {R"(["script_ready", "menu_slow"])", "A solicitação frontend_event espera 1 argumento, mas recebeu 2."},
        {R"({"stage": "script_ready"})", "Os argumentos da solicitação frontend_event devem vir em uma lista."},
    };
    for (const auto& [args, sentence] : cases) {
        SCOPED_TRACE(args);
        // Sends the arguments as raw JSON text, so the case with an object in place of a list can
        // be expressed.
        EXPECT_EQ(h.call_json("frontend_event", args), refusal_reply(sentence));
    }
}

// ---- frontend_event ----

TEST_F(Bridge, FrontendEventLogsOnlyKnownStagesAndAtMostThirty) {
    h.build();
    LogCapture log;
    // The last value differs from a known stage by one capital letter, so the match is
    // case-sensitive. These four refusals must neither be logged nor use up part of the limit of
    // thirty.
    for (const Json& bad : {Json("outro"), Json(1), Json(), Json("Script_ready")}) {
        EXPECT_EQ(h.call("frontend_event", Json::array({bad})),
                  Json::parse(R"({"ok":false,"error":"Evento inválido."})"));
    }
    const auto& stages = frontend_stages();
    // Walks through the stages again and again, since there are fewer stages than the thirty calls
    // needed to reach the limit.
    for (int i = 0; i < 30; ++i) {
        const std::string stage(stages[static_cast<std::size_t>(i) % stages.size()]);
        ASSERT_EQ(h.call("frontend_event", Json::array({stage})), Json::parse(R"({"ok":true,"data":true})"));
    }
    // The 31st event still answers true, so the page sees no error, but it adds no line to the
    // log.
    EXPECT_EQ(h.call("frontend_event", Json::array({"menu_slow"})), Json::parse(R"({"ok":true,"data":true})"));
    const auto lines = log.messages("velqora.web");
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines.front(), "Interface: script_ready");
    EXPECT_EQ(lines.back(), "Interface: menu_slow");  // the 30th: 29 % 6 == 5
}

// ---- update_resume.json ----

struct ResumeCase {
    const char* label;
    std::string content;
    bool expected;
};

// The three values are pasted in as raw JSON, so text must bring its own quotes. This is what lets
// a case put a boolean, a fraction or null where another type belongs.
std::string marker(const std::string& schema, const std::string& at, const std::string& from) {
    return "{\"schema\": " + schema + ", \"at\": " + at + ", \"from_build\": " + from + "}";
}

TEST_F(Bridge, UpdateResumeMarkerIsTrustedOnlyWhenFreshAndWellFormedAndAlwaysDeleted) {
    const auto now = std::to_string(BridgeHarness::START_UNIX);
    const auto ago = [](int s) { return std::to_string(BridgeHarness::START_UNIX - s); };
    // The age limits are inclusive: 0 and 900 seconds pass, 901 seconds and one second in the
    // future do not. The type cases matter because a loose comparison could take true or 1.0 for
    // schema 1.
    const std::vector<ResumeCase> cases = {
        {"fresh", marker("1", ago(10), "\"Velqora Beta\""), true},
        {"whole build", marker("1", ago(10), "900000200319"), true},
        {"fraction time", marker("1", ago(10) + ".25", "\"b\""), true},
        {"written now", marker("1", now, "\"b\""), true},
        {"900 s old", marker("1", ago(900), "\"b\""), true},
        {"901 s old", marker("1", ago(901), "\"b\""), false},
        {"in the future", marker("1", std::to_string(BridgeHarness::START_UNIX + 1), "\"b\""), false},
        {"schema 2", marker("2", ago(10), "\"b\""), false},
        {"schema true", marker("true", ago(10), "\"b\""), false},
        {"schema 1.0", marker("1.0", ago(10), "\"b\""), false},
        {"boolean at", marker("1", "true", "\"b\""), false},
        {"text at", marker("1", "\"" + ago(10) + "\"", "\"b\""), false},
        {"from_build null", marker("1", ago(10), "null"), false},
        {"from_build fraction", marker("1", ago(10), "1.5"), false},
        {"from_build boolean", marker("1", ago(10), "true"), false},
        {"no from_build", "{\"schema\": 1, \"at\": " + ago(10) + "}", false},
        {"repeated key", "{\"schema\": 1, \"schema\": 1, \"at\": " + ago(10) + ", \"from_build\": \"b\"}", false},
        {"array", "[1]", false},
        {"broken", "{\"schema\": 1,", false},
        {"empty", "", false},
        {"byte-order mark", "\xEF\xBB\xBF" + marker("1", ago(10), "\"b\""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written before the build, because the constructor is what reads the marker. Building
        // again for each case gives every marker a fresh constructor.
        h.write_data_file("update_resume.json", c.content);
        auto& api = h.build();
        EXPECT_EQ(api.resume_after_update(), c.expected);
        // Checked for accepted and rejected markers alike. A marker left on disk could be taken
        // for a new one at the next start.
        EXPECT_FALSE(h.data_file_exists("update_resume.json"));
    }
}

TEST_F(Bridge, WithoutUpdateResumeMarkerNothingIsLogged) {
    LogCapture log;
    auto& api = h.build();
    EXPECT_FALSE(api.resume_after_update());
    // A missing marker is the normal start, so it must not be reported like a marker that could
    // not be deleted.
    EXPECT_TRUE(lines_at(log, spdlog::level::warn).empty());
}

TEST_F(Bridge, AnUndeletableMarkerIsLoggedAndConstructionGoesOn) {
    // A folder of that name can be neither read as a marker nor deleted as a file.
    std::filesystem::create_directories(h.host_path("update_resume.json"));
    LogCapture log;
    auto& api = h.build();
    EXPECT_FALSE(api.resume_after_update());
    const auto warnings = lines_at(log, spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Marcador de retomada da atualização não pôde ser removido.");
}

TEST_F(Bridge, AFailedMarkerDeletionStillTrustsAFreshMarker) {
    h.write_data_file("update_resume.json", marker("1", std::to_string(BridgeHarness::START_UNIX - 5), "\"b\""));
    // Makes just the removal fail, so the marker can still be read. Trust depends on its content
    // and age, here five seconds, and not on whether the cleanup worked.
    h.sim().arm_fault({"fail_write", "file:" + h.data_path("update_resume.json"), "remove", Json(), 1, ""});
    LogCapture log;
    auto& api = h.build();
    EXPECT_TRUE(api.resume_after_update());
    EXPECT_EQ(lines_at(log, spdlog::level::warn),
              std::vector<std::string>{"Marcador de retomada da atualização não pôde ser removido."});
}

// ---- settings corrected by the constructor ----

TEST_F(Bridge, CleanupIntervalWithoutAutomaticCleanupIsSwitchedOff) {
    // An interval without a policy that uses it contradicts itself, so the constructor sets the
    // interval to 0 in memory and on disk. The due time then stays at the start value of the
    // clock.
    h.write_settings({{"cleanup_minutes", 30}, {"cleanup_policy", 0}});
    auto& api = h.build();
    EXPECT_EQ(h.settings().get("cleanup_minutes"), 0);
    EXPECT_EQ(jsonutil::parse(*h.read_data_file("settings.json"))["cleanup_minutes"], 0);
    EXPECT_EQ(api.auto_cleanup_due(), BridgeHarness::START_MONOTONIC);
}

TEST_F(Bridge, CleanupIntervalOfAnActiveAutomaticCleanupStaysAndIsDue) {
    // shader_auto is given as 0 so that its own correction does not rewrite the file and spoil the
    // comparison of the contents below.
    h.write_settings({{"cleanup_minutes", 30}, {"cleanup_policy", 1}, {"shader_auto", 0}});
    const auto before = h.read_data_file("settings.json");
    auto& api = h.build();
    EXPECT_EQ(h.settings().get("cleanup_minutes"), 30);
    // 30 minutes are 1800 seconds, counted from the monotonic clock at construction.
    EXPECT_EQ(api.auto_cleanup_due(), BridgeHarness::START_MONOTONIC + 1800.0);
    // Nothing differed, so nothing was written.
    EXPECT_EQ(h.read_data_file("settings.json"), before);
}

TEST_F(Bridge, PeriodicShaderCleaningIsSwitchedOff) {
    h.write_settings({{"shader_auto", 1}});
    h.build();
    EXPECT_EQ(h.settings().get("shader_auto"), 0);
    EXPECT_EQ(jsonutil::parse(*h.read_data_file("settings.json"))["shader_auto"], 0);
}

TEST_F(Bridge, ConstructionWritesNoSettingsFileWhenNothingDiffers) {
    h.build();
    // Built on the defaults, which need no correction, so the constructor must not create a file
    // just to store them.
    EXPECT_FALSE(h.data_file_exists("settings.json"));
}

TEST_F(Bridge, UnwritableSettingsDoNotStopConstruction) {
    // Both corrections are due at once, which is why two warnings are expected below, one for
    // every value that could not be saved.
    h.write_settings({{"cleanup_minutes", 30}, {"cleanup_policy", 0}, {"shader_auto", 1}});
    const auto before = h.read_data_file("settings.json");
    h.sim().arm_fault({"fail_write", "file:" + h.data_path("settings.json") + "*", "", Json(), 100, "no_space"});
    LogCapture log;
    auto& api = h.build();
    EXPECT_EQ(h.read_data_file("settings.json"), before);
    EXPECT_EQ(lines_at(log, spdlog::level::warn).size(), 2u);
    // The corrected values hold for this process.
    EXPECT_EQ(api.setting("cleanup_minutes"), 0);
    EXPECT_EQ(api.setting("shader_auto"), 0);
    EXPECT_EQ(api.auto_cleanup_due(), BridgeHarness::START_MONOTONIC);
    // Once a save succeeds the stored value is the one in use again.
    h.sim().clear_faults();
    // A successful save must end the correction held in memory. If that value stayed in front of
    // the stored one, the setting would still read 0 and the user's 15 would have no effect.
    api.save_setting("cleanup_minutes", 15);
    EXPECT_EQ(api.setting("cleanup_minutes"), 15);
}

// ---- without a window ----

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST_F(Bridge, BuildsWithoutWindowAndStartsNoThread) {
    // Counted before the build and compared after it, so threads that the test runner already had
    // do not matter.
    const auto threads = thread_count();
    auto& api = h.build(false);
    EXPECT_EQ(thread_count(), threads);
    EXPECT_FALSE(api.has_window());
    EXPECT_FALSE(api.monitor().started());
    // Without a window an event is dropped with false and no exception, and the action below still
    // works.
    EXPECT_FALSE(api.dispatch_event("velqora-background", Json::object()));
    EXPECT_EQ(api.action("restore", [] { return Json("restaurado"); }), envelope::success("restaurado"));
}

// ---- services ----

TEST_F(Bridge, TheProfileSessionStandsOnTheBridgesOwnUserAdjustments) {
    auto& api = h.build(false);
    auto& session = api.profile_session();
    // Compares addresses, not contents. Two journals on the same file could each overwrite what
    // the other had recorded.
    EXPECT_EQ(&session.base(), &api.adjustments()) << "one journal for the plain analysis and the profile";
    EXPECT_EQ(api.adjustments().journal_path(), h.data_path("user_adjustments.json"));
    EXPECT_EQ(session.tweaks().path(), h.data_path("profile_session_tweaks.json"));
    EXPECT_EQ(session.services(), nullptr) << "no game services journal in this build";
    EXPECT_EQ(session.extra_pending(), Json::array());
    EXPECT_FALSE(h.data_file_exists("user_adjustments.json")) << "building reads, it writes no journal";
    EXPECT_FALSE(h.data_file_exists("profile_session_tweaks.json"));

    // The first bridge is taken down before the options change, because the injected journal takes
    // effect when the next bridge is built.
    h.destroy();
    const auto given = std::make_shared<services::user_adjustment_journal::UserAdjustments>(
        h.sim(), h.data_path("outro.json"));
    h.options().adjustments = given;
    // Pointer identity again: the session must use the very object that was handed in and not a
    // new one opened on the same path.
    EXPECT_EQ(&h.build(false).profile_session().base(), given.get());
}

// ---- window events ----

TEST_F(Bridge, WindowEventsCarryJsonDetailUnderTheirOwnNames) {
    auto& api = h.build();
    EXPECT_TRUE(api.dispatch_event("velqora-background", Json::object({{"visível", false}})));
    // A name needs the velqora- prefix, something after it, and no markup or spaces. The four
    // values break one of these rules each.
    for (const char* bad : {"background", "velqora-", "velqora-<script>", "velqora-exit request"}) {
        EXPECT_FALSE(api.dispatch_event(bad, Json())) << bad;
    }
    const auto events = h.events();
    // One event in all, so the refused names did not reach the window.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "velqora-background");
    EXPECT_EQ(events[0].detail, Json::object({{"visível", false}}));

    // A window that fails gives false and a single warning. The exception must not reach the
    // caller, for whom an event is a notice and not part of the work.
    h.window().set_failing(true);
    LogCapture log;
    EXPECT_FALSE(api.dispatch_event("velqora-background", Json()));
    EXPECT_EQ(lines_at(log, spdlog::level::warn).size(), 1u);
}

}  // namespace
}  // namespace velqora
