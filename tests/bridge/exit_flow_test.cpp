// Closing the window, the confirmed exit and its id, the update hand-off, continuing in the
// background and the restart of Windows, through the bridge on a simulated machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "crash_sweep.hpp"
#include "log_capture.hpp"
#include "support/bridge_harness.hpp"
#include "support/test_gate.hpp"
#include "velqora/bridge/exit_texts.hpp"
#include "velqora/bridge/restore_owners.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/notices.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/services/recovery/restart_resume.hpp"
#include "velqora/services/recovery/restore_point.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/user_adjustment_journal.hpp"
#include "velqora/state/settings.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {
namespace {

using testing::BridgeHarness;
using platform::sim::Fault;

// The sentence the bridge answers to further calls once an exit has gone through;
// NothingPendingClosesWithTheSuccessMessageAndThenRefusesAsClosing compares four calls with it.
constexpr const char* CLOSING = "O aplicativo está fechando.";
constexpr const char* NOTHING_LEFT = "Ajustes restaurados e conferidos. Encerrando o Velqora.";

// The update service as the exit sees it: an installer waits or not, and arming answers a gate
// file on the machine, nothing, or fails.
class FakeUpdates final : public ExitUpdates {
public:
    // The defaults describe an update that succeeds: an installer waits and arming returns the
    // gate. Tests change these fields on the shared object to steer the exit.
    bool waiting = true;
    enum class Arm { gate, nothing, fails } arm = Arm::gate;
    std::string gate_path;
    // Runs inside launch_after_exit() before the outcome is chosen, so a test can look at the disk
    // at the exact moment of arming.
    std::function<void()> on_arm;
    // Counts attempts, including those that throw or return no gate; 0 therefore proves the exit
    // never tried to arm.
    int armed = 0;

    bool installer_waiting() override { return waiting; }
    std::optional<std::string> launch_after_exit() override {
        ++armed;
        if (on_arm) on_arm();
        if (arm == Arm::fails) throw std::runtime_error("installer changed on disk");
        if (arm == Arm::nothing) return std::nullopt;
        return gate_path;
    }
    // Needs `machine`, which with_updates() fills in; the gate file is removed from that simulated
    // machine's disk.
    void disarm(const std::string& gate) override { machine->fs().remove_nofollow(gate); }

    platform::sim::SimPlatform* machine = nullptr;
};

// A reply that succeeded, or that has no "ok" field, gives "<ok>", so an unexpected success can't
// be mistaken for a refusal sentence and shows up plainly in the failure output.
std::string error_of(const Json& reply) { return reply.value("ok", true) ? "<ok>" : reply.value("error", ""); }

class ExitFlow : public ::testing::Test {
protected:
    DesktopAPI& build() { return h.build(); }
    Json call(std::string_view name, const Json& args = Json::array()) { return h.call(name, args); }
    // Uses EXPECT rather than ASSERT because a fatal googletest assertion may only be used in a
    // function returning void. Asking again replaces the previous id, so a test that needs an
    // older one must keep it.
    std::string prepare() {
        const Json reply = call("prepare_exit");
        EXPECT_TRUE(reply.value("ok", false)) << reply.dump();
        return reply["data"].value("id", "");
    }
    // Both parameters are Json, not string and bool, so tests can send wrongly typed values such
    // as 42 for the id or 1 for the consent.
    Json exit(const Json& id, const Json& consent = true) { return call("exit_app", Json::array({id, consent})); }
    Json notices() { return h.sim().read_state().value("notices", Json::array()); }
    // The answer stays in the machine's state and applies to later boxes until it is changed.
    // Before the first call a box counts as unanswered, which leaves the program open.
    void answer_notices(const char* answer) {
        h.sim().update_state([&](Json& s) {
            s["notice_answer"] = answer;
            return true;
        });
    }
    // Creates the parent folder first, then writes and closes the file, so it is complete on the
    // simulated disk before the bridge looks for it.
    void put_file(const std::string& windows_path, const std::string& bytes = "MZ") {
        auto& fs = h.sim().fs();
        fs.create_directories(platform::path::parent(windows_path));
        auto f = fs.create_exclusive(windows_path);
        f->write(bytes);
        f->sync();
        f->close();
    }
    bool exists(const std::string& windows_path) { return h.sim().fs().stat_nofollow(windows_path).exists; }
    // A lasting change in "prepared": recorded, Windows not yet touched.
    void write_prepared_adjustment() {
        // The record says the value should go from 1 to 0, but the state "prepared" means this was
        // not confirmed as done. Its test writes it before build(), so the bridge finds it on disk
        // from the start.
        h.write_data_file(services::user_adjustment_journal::MANUAL_FILE, R"({
  "schema": 1,
  "records": [
    {
      "id": "7808fc40-1dac-4dcf-b90b-9807517cf370",
      "name": "menu_animation",
      "before": 1,
      "after": 0,
      "state": "prepared",
      "created_at": "2024-08-27T15:00:32.500000+00:00"
    }
  ]
}
)");
    }

    // The fake update service with an installer waiting, handed to the next build().
    std::shared_ptr<FakeUpdates> with_updates() {
        // The returned pointer and the one in the options share one object, so a test can still
        // change the fake after this call and read its counter after the exit. Only the gate's
        // path is set here; no gate file is created.
        auto updates = std::make_shared<FakeUpdates>();
        updates->machine = &h.sim();
        updates->gate_path = h.data_path("update_gate.bin");
        h.options().exit_updates = updates;
        return updates;
    }

    // googletest constructs a new fixture for each test, so the simulated machine, its files and
    // its clock don't carry over from one test to the next.
    BridgeHarness h;
};

// ---- closing the window ----

TEST_F(ExitFlow, ClosingWhileAChangeRunsDoesNothingAndLaterAsksForTheExit) {
    auto& api = build();
    // Starts as true so that the test also fails if the callback is never run.
    bool allowed = true;
    (void)api.action("_probe", [&] {
        // Asked from inside an action, so the bridge is busy at this moment. The close has to be
        // turned down without running any script in the page.
        allowed = api.can_close();
        return Json();
    });
    EXPECT_FALSE(allowed);
    EXPECT_TRUE(h.window().scripts().empty()) << "no exit request while a change runs";
    EXPECT_TRUE(notices().empty());

    // From here the page can answer for itself, so the request arrives as a page event and no
    // native box is shown.
    h.window().set_page_ready(true);
    EXPECT_FALSE(api.can_close()) << "the close waits for the user's answer";
    // can_close() may return before the request reaches the page, so the test polls for the event
    // instead of reading it straight away.
    ASSERT_TRUE(BridgeHarness::eventually([&] { return h.window().events().size() == 1; }));
    const auto event = h.window().events().front();
    EXPECT_EQ(event.name, "velqora-exit-request");
    EXPECT_EQ(event.detail["id"].get<std::string>().size(), 32u);
    // Zero with a null warning means the pending changes were read and there are none. A snapshot
    // that fails gives a null count and a warning instead.
    EXPECT_EQ(event.detail["pending_count"], 0);
    EXPECT_TRUE(event.detail["warning"].is_null());
    EXPECT_GE(h.window().shown(), 1) << "the window is brought back for the question";
    EXPECT_TRUE(notices().empty()) << "the page answered";
}

TEST_F(ExitFlow, WhileARestorePointIsBeingCreatedNothingClosesAndNothingExits) {
    services::WriterTracking tracking(h.sim(), h.data_dir());
    platform::sim::SimElevatedScripts elevated(h.sim(), platform::sim::SimElevatedScripts::advance_clock_of(h.sim()));
    h.options().restore_point = std::make_shared<services::restore_point::RestorePoint>(h.sim(), elevated, tracking);
    auto& api = build();
    // Taken before the creation starts, so the refusal of the exit further down comes from the
    // busy restore point and not from a missing id.
    const std::string id = prepare();
    h.sim().update_state([](Json& s) {
        s["system_restore"]["points"] = Json::array();
        s["system_restore"]["enabled"] = true;
        // The helper takes 420 s while the call waits 300 s, so the call returns with 120 s of
        // work left and the restore point still busy.
        s["elevation_prompt"] = Json{{"helper_seconds", 420.0}};
        return true;
    });
    ASSERT_TRUE(call("analyze", Json::array({nullptr, nullptr, nullptr})).value("ok", false));  // a review to protect
    const Json slow = call("create_restore_point", Json::array({nullptr}));  // outlives its 300 s wait
    ASSERT_TRUE(api.restore_point().busy()) << slow.dump();

    EXPECT_FALSE(api.can_close());
    // Each way out is tried in turn: the window's close button, asking for an id, using an id and
    // restarting Windows. All are refused, and each request gets the sentence that fits it.
    EXPECT_EQ(error_of(call("window_control", Json::array({"close"}))), exit_texts::WAIT_BEFORE_CLOSING);
    EXPECT_EQ(error_of(call("prepare_exit")), exit_texts::POINT_BUSY_EXIT);
    EXPECT_EQ(error_of(exit(id)), exit_texts::POINT_BUSY_EXIT);
    EXPECT_EQ(error_of(call("restart_computer", Json::array({true, false}))), exit_texts::RESTART_POINT_BUSY);
    EXPECT_TRUE(h.window().scripts().empty());
    EXPECT_TRUE(notices().empty());

    // 120 s of the helper's 420 s remain after the 300 s wait, so 121 s takes the clock just past
    // its end.
    h.advance_clock(121);
    ASSERT_FALSE(api.restore_point().busy());
    EXPECT_EQ(error_of(exit(id)), exit_texts::EXIT_ID_INVALID) << "the wait outlived the id";
    // The creation blocks the exit only while it lasts; a fresh id then closes the program
    // normally.
    EXPECT_EQ(exit(prepare())["data"]["closed"], true);
}

// A creation helper that runs until the test opens its gate: create() waits on it while holding
// the restore point's lock, as it does for up to 300 s on Windows.
class HeldCreation final : public platform::ElevatedScripts {
public:
    platform::ElevatedStart start(const std::string&, const platform::ScriptRequest&, const std::string&) override {
        platform::ElevatedStart out;
        out.launched = true;
        // The process keeps a reference to the gate, not a copy, so the HeldCreation object must
        // outlive the processes it starts.
        out.process = std::make_unique<Process>(gate);
        return out;
    }
    // Public because the test drives it: reset before a round, wait until the creation has
    // entered, then open it.
    testing::Gate gate;

private:
    struct Process final : platform::ElevatedProcess {
        explicit Process(testing::Gate& gate) : gate(gate) {}
        std::uint32_t pid() override { return 0; }
        // Ignores the timeout it is given, so the creation is held until the gate opens, however
        // short the requested wait is. Afterwards it reports that the helper ended.
        Wait wait(std::uint32_t) override {
            gate.pass();
            return Wait::ended;
        }
        std::optional<std::uint32_t> exit_code() override { return 0; }
        bool terminate(std::uint32_t) override { return false; }
        testing::Gate& gate;
    };
};

TEST_F(ExitFlow, ClosingWhileTheCreationWaitsForItsHelperAnswersAtOnce) {
    services::WriterTracking tracking(h.sim(), h.data_dir());
    // Lives in the test's own scope, and each creation thread is joined within the loop, so no
    // thread uses the gate after it is gone.
    HeldCreation helper;
    h.options().restore_point = std::make_shared<services::restore_point::RestorePoint>(h.sim(), helper, tracking);
    auto& api = build();
    h.sim().update_state([](Json& s) {
        s["system_restore"]["points"] = Json::array();
        return true;
    });
    ASSERT_TRUE(call("analyze", Json::array({nullptr, nullptr, nullptr})).value("ok", false));
    struct Case {
        const char* how;
        std::function<void()> create;
    };
    // The first route also holds the bridge's action lock and the second doesn't. Covering both
    // shows that the close notices the restore point itself and doesn't depend on an action being
    // in progress.
    const Case cases[] = {
        {"the page's request, under the action lock", [&] { (void)call("create_restore_point", Json::array({nullptr})); }},
        {"the service on its own", [&] { (void)api.restore_point().create(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The previous round left the gate open; without this the second creation would run
        // straight through and nothing would be busy.
        helper.gate.reset();
        // The creation blocks its thread, so it needs one of its own; the closing calls are made
        // from the test's thread meanwhile.
        std::thread creation(c.create);
        // Returns once the creation has reached the helper's wait. Without it the checks could run
        // before the creation had begun and find nothing busy.
        helper.gate.wait_entered();

        EXPECT_TRUE(api.restore_point().busy());
        EXPECT_FALSE(api.can_close());
        EXPECT_EQ(error_of(call("window_control", Json::array({"close"}))), exit_texts::WAIT_BEFORE_CLOSING);
        // The gate can be opened by its own breaker, so a close that blocks on the creation is
        // reported here as a failure and doesn't hang the test.
        EXPECT_FALSE(helper.gate.opened_by_breaker()) << "the close waited for the creation to end";
        EXPECT_TRUE(h.window().scripts().empty()) << "no exit request while the point is made";

        // Must come before join(), because the creation thread can't finish while the gate is
        // closed.
        helper.gate.open();
        creation.join();
        EXPECT_FALSE(api.restore_point().busy());
    }
}

// Reentry is provoked from the script hook, which runs while the first request is still in
// progress.
TEST_F(ExitFlow, ASecondCloseDuringTheFirstRequestIsIgnoredAndALaterOneReplacesTheId) {
    auto& api = build();
    h.window().set_page_ready(true);
    int nested = 0;
    // Only the first script makes the nested calls, since `nested` is 0 just once. One comes
    // through request_exit() and one through the window's close button; had either been accepted,
    // there would be more than one script.
    h.window().set_on_script([&] {
        if (nested++ == 0) {
            api.request_exit();
            (void)api.window_control("close");
        }
    });
    api.request_exit();
    ASSERT_EQ(h.window().scripts().size(), 1u);
    ASSERT_EQ(h.window().events().size(), 1u);
    const std::string first = h.window().events()[0].detail["id"];

    // The first request has ended by now, so this one is accepted and issues a new id.
    api.request_exit();
    ASSERT_EQ(h.window().events().size(), 2u);
    const std::string second = h.window().events()[1].detail["id"];
    EXPECT_NE(first, second);
    // Refusing the replaced id must not use up the current one, which closes the program on the
    // next line.
    EXPECT_EQ(error_of(exit(first)), exit_texts::EXIT_ID_INVALID);
    EXPECT_EQ(exit(second)["data"]["closed"], true);
}

// Three requests on one bridge, with the box unanswered, then answered no, then yes. The notices
// add up along the way, so the expected sizes are 1, 2 and 3.
TEST_F(ExitFlow, APageWithoutTheReadyFlagGetsTheNativeYesNoBoxWithNoAsDefault) {
    auto& api = build();
    api.request_exit();
    ASSERT_EQ(h.window().scripts().size(), 1u);
    // The script is tried first even here; it tests this flag in the page, and the native box
    // follows because the flag isn't set.
    EXPECT_NE(h.window().scripts()[0].find("window.__velqoraExitReady"), std::string::npos);
    Json shown = notices();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["flags"], platform::NOTICE_WARNING_YES_NO);
    EXPECT_EQ(shown[0]["caption"], "Velqora");
    EXPECT_EQ(shown[0]["text"], exit_texts::CONFIRM_EXIT);
    EXPECT_TRUE(api.accepting()) << "an unanswered box keeps the program open";

    // A no leaves everything as it was: the bridge still accepts calls and the window has not been
    // destroyed.
    answer_notices("no");
    api.request_exit();
    EXPECT_EQ(notices().size(), 2u);
    EXPECT_TRUE(api.accepting());
    EXPECT_EQ(h.window().destroyed(), 0);

    answer_notices("yes");
    // A script that fails is treated like a page that isn't ready, so the question still reaches
    // the user through the native box.
    h.window().set_script_failing(true);  // the script gets no answer at all
    api.request_exit();
    shown = notices();
    ASSERT_EQ(shown.size(), 3u) << "yes runs the exit; no third box when it closed";
    EXPECT_TRUE(api.exit_authorized());
    EXPECT_EQ(h.window().destroyed(), 1);
    // The saved report shows that yes led through the restoration and didn't merely destroy the
    // window.
    EXPECT_TRUE(h.data_file_exists("last_exit_restore.json"));
}

TEST_F(ExitFlow, TheNativeNoticeShowsErrorsAndAnExitThatDidNotClose) {
    auto& api = build();
    answer_notices("yes");
    // A payload with an error gives a single OK box and no question, so the "yes" set above has no
    // effect here.
    api.native_exit_notice(Json{{"error", "Aguarde a operação atual terminar."}});
    // This payload gives two boxes: the question, answered yes, and then the notice that the exit
    // was refused because the id is not the issued one. With the error box before it, that makes
    // three.
    api.native_exit_notice(Json{{"id", "not-the-id"}, {"pending_count", 0}, {"warning", "Cuidado."}});
    const Json shown = notices();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0]["flags"], platform::NOTICE_WARNING_OK);
    // The message gets its closing full stop and a pointer to the restoration page.
    EXPECT_EQ(shown[0]["text"], "Aguarde a operação atual terminar. Confira Restauração.");
    EXPECT_EQ(shown[1]["text"], std::string("Cuidado.\n\n") + exit_texts::CONFIRM_EXIT);
    EXPECT_EQ(shown[2]["flags"], platform::NOTICE_WARNING_OK);
    EXPECT_EQ(shown[2]["text"], exit_texts::NOT_CONFIRMED);
    EXPECT_TRUE(api.accepting());
}

TEST_F(ExitFlow, WithoutAWindowTheCloseStopsTheBridge) {
    // There is no page or window through which to ask, so the close is allowed at once, and the
    // bridge stops taking calls and cancels its stop token as part of the same call.
    auto& api = h.build(false);
    EXPECT_TRUE(api.can_close());
    EXPECT_FALSE(api.accepting());
    EXPECT_TRUE(api.stop_token()->cancelled());
}

// ---- the exit id ----

TEST_F(ExitFlow, ExitAppRefusesWhatIsNotTheOneFreshIdWithConsent) {
    build();
    struct Case {
        const char* what;
        // Turns the freshly prepared id into the value to send. It gets the chance to prepare
        // another one in between, which is how "an earlier id" becomes outdated.
        std::function<Json(BridgeHarness&, const std::string& id)> exit_id;
        Json consent;
        // Simulated seconds between preparing the id and using it, so no real waiting takes place.
        double wait_s;
        const char* sentence;
    };
    const auto same = [](BridgeHarness&, const std::string& id) { return Json(id); };
    // Only a JSON true counts as consent; 1 and the text "true" are refused even with a fresh id.
    // The wait of 300.5 s here and the 299.5 s after the loop enclose the 300 s lifetime from both
    // sides.
    const std::vector<Case> cases = {
        {"the right id after 300 s", same, true, 300.5, exit_texts::EXIT_ID_INVALID},
        {"an earlier id", [&](BridgeHarness&, const std::string& id) { prepare(); return Json(id); }, true, 0,
         exit_texts::EXIT_ID_INVALID},
        {"consent 1", same, 1, 0, exit_texts::CONFIRM_EXIT_CONSENT},
        {"consent \"true\"", same, "true", 0, exit_texts::CONFIRM_EXIT_CONSENT},
        {"an id that is not a text", [](BridgeHarness&, const std::string&) { return Json(42); }, true, 0,
         exit_texts::EXIT_ID_INVALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each round prepares its own id on the same bridge, which works because a refused exit
        // leaves the bridge open.
        const std::string id = prepare();
        const Json exit_id = c.exit_id(h, id);
        // Runs after exit_id(), so the wait counts against the id about to be sent.
        h.advance_clock(c.wait_s);
        EXPECT_EQ(error_of(exit(exit_id, c.consent)), c.sentence);
        EXPECT_TRUE(h.api().accepting());
        EXPECT_FALSE(h.data_file_exists("last_exit_restore.json")) << "a refusal restores nothing";
    }
    const std::string id = prepare();
    h.advance_clock(299.5);
    EXPECT_EQ(exit(id)["data"]["closed"], true) << "still fresh just before 300 s";
}

TEST_F(ExitFlow, AUsedIdIsRefusedEvenWhenItsFirstUseFailedLaterOn) {
    build();
    // Makes the destruction of the window fail, which is late in the exit: the id has been
    // accepted by then.
    h.sim().arm_fault(Fault{"fail_write", "window:destroy", {}, {}, 1, {}});
    const std::string id = prepare();
    EXPECT_EQ(error_of(exit(id)), exit_texts::WINDOW_NOT_CLOSED);
    // The id is used up on acceptance, not on success, so a second try needs a new prepare_exit
    // and a new confirmation.
    EXPECT_EQ(error_of(exit(id)), exit_texts::EXIT_ID_INVALID);
}

// ---- the exit ----

TEST_F(ExitFlow, NothingPendingClosesWithTheSuccessMessageAndThenRefusesAsClosing) {
    auto& api = build();
    const Json reply = exit(prepare());
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    const Json& data = reply["data"];
    EXPECT_EQ(data["closed"], true);
    EXPECT_EQ(data["unresolved"], false);
    EXPECT_EQ(data["message"], NOTHING_LEFT);
    // The same report appears in the reply and, as the parsed file shows below, on disk, so what
    // the user was told can be read again later.
    EXPECT_EQ(data["exit_report"]["message"], NOTHING_LEFT);
    const auto saved = h.read_data_file("last_exit_restore.json");
    ASSERT_TRUE(saved);
    EXPECT_EQ(jsonutil::parse(*saved), data["exit_report"]);
    EXPECT_TRUE(api.exit_authorized());
    EXPECT_FALSE(api.closing_restore());
    EXPECT_EQ(h.window().destroyed(), 1);
    // With the exit authorized, the window may close without another question.
    EXPECT_TRUE(api.can_close());
    // The arguments are chosen to suit each call: a text for preview_plan, none for prepare_exit
    // and true for the others. The refusal therefore comes from the closing state and not from an
    // argument check.
    for (const char* name : {"prepare_exit", "restart_computer", "continue_background", "preview_plan"}) {
        const Json args = std::string(name) == "preview_plan" ? Json::array({"x"}) : Json::array({true});
        EXPECT_EQ(error_of(call(name, std::string(name) == "prepare_exit" ? Json::array() : args)), CLOSING) << name;
    }
}

TEST_F(ExitFlow, ASnapshotThatCannotBeTakenWarnsAndTheExitGoesOnUncertain) {
    // Written before build(), this text can't be parsed as a journal, so the bridge can't tell
    // which power changes are pending.
    h.write_data_file(services::power_adjustment::JOURNAL_FILE, "{ not a journal");
    build();
    const Json prepared = call("prepare_exit");
    ASSERT_TRUE(prepared.value("ok", false)) << prepared.dump();
    // Null means unknown. Reporting 0 would tell the user that nothing is left to restore.
    EXPECT_TRUE(prepared["data"]["pending_count"].is_null());
    EXPECT_EQ(prepared["data"]["warning"], exit_texts::SNAPSHOT_WARNING);
    const Json reply = exit(prepared["data"]["id"]);
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    // The unreadable journal doesn't trap the user in the program: the exit closes but reports
    // itself as unresolved.
    EXPECT_EQ(reply["data"]["closed"], true);
    EXPECT_EQ(reply["data"]["unresolved"], true);
    bool history = false;
    // The issues may come in any order and with others beside them, so the loop looks for the
    // title and keeps a match once found.
    for (const auto& issue : reply["data"]["exit_report"]["issues"]) history |= issue["title"] == "Histórico de restauração";
    EXPECT_TRUE(history) << reply["data"]["exit_report"].dump();
    EXPECT_EQ(h.read_data_file(services::power_adjustment::JOURNAL_FILE), "{ not a journal") << "the journal is kept";
}

TEST_F(ExitFlow, AWindowThatCannotBeDestroyedDisarmsTheUpdateAndTheProgramGoesOn) {
    auto updates = with_updates();
    auto& api = build();
    // The fake doesn't create its gate file, so without this the check that the file is gone would
    // pass even if nothing had disarmed the update.
    put_file(updates->gate_path, "gate");
    // The fault strikes a single destruction, which lets the second exit at the end of the test
    // succeed.
    h.sim().arm_fault(Fault{"fail_write", "window:destroy", {}, {}, 1, {}});

    EXPECT_EQ(error_of(exit(prepare())), exit_texts::WINDOW_NOT_CLOSED_UPDATE)
        << "the lasting changes were kept on purpose, not restored";
    // Arming had taken place before the window failed, so there really was something to undo: the
    // gate file, the resume marker and the bridge's stored gate.
    EXPECT_EQ(updates->armed, 1);
    EXPECT_FALSE(exists(updates->gate_path)) << "the hand-off will not run the installer";
    EXPECT_FALSE(h.data_file_exists("update_resume.json")) << "the next start is no resumption after an update";
    EXPECT_FALSE(api.update_gate());
    EXPECT_TRUE(api.accepting());
    EXPECT_FALSE(api.exit_authorized());
    EXPECT_FALSE(api.stop_token()->cancelled());
    EXPECT_FALSE(api.can_close()) << "closing asks again";

    // The failed exit leaves nothing behind that blocks a new one; only a new id is needed. The
    // window counts as destroyed once, so the failed attempt isn't counted.
    const Json again = exit(prepare());
    EXPECT_EQ(again["data"]["closed"], true) << again.dump();
    EXPECT_EQ(h.window().destroyed(), 1);
}

// ---- update mode ----

TEST_F(ExitFlow, AnArmedUpdateWritesItsMarkerFirstAndKeepsTheLastingChanges) {
    auto updates = with_updates();
    bool marker_before_arming = false;
    // Recorded at the moment of arming, because looking after the exit could not tell which came
    // first. With the opposite order, a process ending between the two steps would leave an armed
    // installer and no marker for the next start.
    updates->on_arm = [&] { marker_before_arming = h.data_file_exists("update_resume.json"); };
    auto& api = build();
    const Json reply = exit(prepare());
    ASSERT_EQ(reply["data"]["closed"], true) << reply.dump();
    EXPECT_TRUE(marker_before_arming);
    const Json marker = jsonutil::parse(*h.read_data_file("update_resume.json"));
    EXPECT_EQ(marker["schema"], 1);
    // An exact comparison is possible because the simulated clock does not move during the exit.
    EXPECT_EQ(marker["at"], h.unix_now());
    EXPECT_TRUE(marker["from_build"].is_string());
    // The bridge keeps the gate that the update service returned, unchanged.
    EXPECT_EQ(api.update_gate(), updates->gate_path);
}

TEST_F(ExitFlow, ALastingChangeStillPreparedFallsBackToTheWholeRestorationAndArmsNothing) {
    write_prepared_adjustment();
    // An installer is waiting and arming would succeed, so the count of 0 below is due to the
    // prepared record alone.
    auto updates = with_updates();
    auto& api = build();
    // Created before the exit so that it catches the lines written during it.
    testing::LogCapture log;
    const Json reply = exit(prepare());
    ASSERT_EQ(reply["data"]["closed"], true) << reply.dump();
    EXPECT_EQ(updates->armed, 0);
    EXPECT_FALSE(h.data_file_exists("update_resume.json"));
    EXPECT_FALSE(api.update_gate());
    const auto lines = log.messages("velqora.web");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Atualização adiada; saída autorizada continua com os backups preservados."),
              lines.end());
    // In update mode lasting changes would be kept; an empty list shows that the exit went over to
    // restoring them as well.
    EXPECT_TRUE(api.adjustments().pending().empty()) << "the whole restoration ran";
}

TEST_F(ExitFlow, ATemporaryChangeThatCannotBeReleasedFallsBackAndArmsNothing) {
    auto updates = with_updates();
    auto& api = build();
    int restores = 0;
    api.add_restore_owner(journal_owner(
        RestoreOrder::game_energy, "Eficiência do jogo",
        [&]() -> Json {
            ++restores;
            throw std::runtime_error("the game still runs");
        },
        [] { return Json::array({Json{{"title", "Eficiência do jogo"}, {"state", "applied"}}}); }));
    testing::LogCapture log;
    const Json reply = exit(prepare());
    ASSERT_EQ(reply["data"]["closed"], true) << reply.dump();
    // The program closes all the same, but the reply admits that a change may still be in place.
    EXPECT_EQ(reply["data"]["unresolved"], true);
    EXPECT_EQ(updates->armed, 0);
    EXPECT_FALSE(h.data_file_exists("update_resume.json"));
    // The first failure stops the update and the second attempt belongs to the fallback, so a
    // count of 1 would mean that one of the two restorations was skipped.
    EXPECT_EQ(restores, 2) << "the session-only restoration, then the whole one";
    const Json first = reply["data"]["results"][0];
    EXPECT_EQ(first["title"], "Eficiência do jogo");
    // The user sees a general sentence, while the log line checked below names the title and the
    // exception's type. The exception's own text appears in neither expected line.
    EXPECT_EQ(first["message"], "Não foi possível confirmar a restauração deste ajuste temporário.");
    const auto lines = log.messages("velqora.web");
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Ajuste temporário Eficiência do jogo não foi liberado: std::runtime_error"),
              lines.end());
}

TEST_F(ExitFlow, AnArmingFailureKeepsTheProgramOpenAndNeedsANewId) {
    struct Case {
        const char* what;
        FakeUpdates::Arm arm;
    };
    for (const Case& c : {Case{"arming fails", FakeUpdates::Arm::fails}, Case{"no gate", FakeUpdates::Arm::nothing}}) {
        SCOPED_TRACE(c.what);
        // A new fake and a new bridge for each case, so the outcome of the first can't influence
        // the second.
        auto updates = with_updates();
        updates->arm = c.arm;
        auto& api = build();
        const std::string id = prepare();
        const Json reply = exit(id);
        // A failed arming is a successful reply with "closed" false, unlike a window that can't be
        // destroyed, which is answered as an error.
        ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
        EXPECT_EQ(reply["data"]["closed"], false);
        EXPECT_EQ(reply["data"]["unresolved"], false);
        EXPECT_EQ(reply["data"]["message"], exit_texts::UPDATE_NOT_STARTED);
        EXPECT_FALSE(h.data_file_exists("update_resume.json")) << "the marker goes with the failed arming";
        EXPECT_TRUE(api.accepting());
        EXPECT_EQ(h.window().destroyed(), 0);
        // The accepted id was used up although the program stayed open; the prepare_exit after it
        // shows that a new attempt is possible.
        EXPECT_EQ(error_of(exit(id)), exit_texts::EXIT_ID_INVALID);
        EXPECT_TRUE(call("prepare_exit").value("ok", false));
    }
}

// ---- background, window and restart ----

// The tray as the bridge sees it; hiding runs `on_hide` (the window reports itself hidden).
class FakeTray final : public BridgeTray {
public:
    // What ready() reports, so a test can attach a tray whose icon isn't there yet.
    bool up = true;
    std::function<void()> on_hide;
    bool ready() const override { return up; }
    // Without `on_hide` this changes nothing, which gives the case of a tray that accepts the
    // request while the window stays visible.
    void hide() override {
        if (on_hide) on_hide();
    }
    bool balloon(const std::string&, const std::string&) override { return false; }
};

TEST_F(ExitFlow, ContinueInTheBackgroundNeedsConsentAReadyTrayAndAHiddenWindow) {
    auto& api = build();
    // No tray is attached yet, but the answer is about consent, so the consent is checked first.
    EXPECT_EQ(error_of(call("continue_background", Json::array({1}))), exit_texts::CONFIRM_BACKGROUND);
    EXPECT_EQ(error_of(call("continue_background", Json::array({true}))), exit_texts::BACKGROUND_UNAVAILABLE);
    auto tray = std::make_shared<FakeTray>();
    tray->up = false;
    api.attach_tray(tray);
    EXPECT_EQ(error_of(call("continue_background", Json::array({true}))), exit_texts::BACKGROUND_UNAVAILABLE)
        << "an icon that is not up yet";

    tray->up = true;  // the tray takes the window, which stays visible
    EXPECT_EQ(error_of(call("continue_background", Json::array({true}))), exit_texts::HIDE_FAILED);

    // Prepared before the program goes to the background, to show below that an open exit question
    // doesn't survive the move.
    const std::string id = prepare();
    // Plays the window's part: the bridge accepts the move only after it has been told that the
    // window is no longer visible.
    tray->on_hide = [&] { api.set_visible(false); };
    const Json reply = call("continue_background", Json::array({true}));
    EXPECT_EQ(reply["data"]["background"], true) << reply.dump();
    EXPECT_EQ(error_of(exit(id)), exit_texts::EXIT_ID_INVALID) << "the id goes with the background";
}

TEST_F(ExitFlow, WindowControlChecksItsActionAndTheWindow) {
    auto& api = build();
    // An unknown word and a value that isn't text get the same sentence. "drag" is recognised, but
    // has a refusal of its own.
    EXPECT_EQ(error_of(call("window_control", Json::array({"maximize"}))), exit_texts::INVALID_WINDOW_CONTROL);
    EXPECT_EQ(error_of(call("window_control", Json::array({1}))), exit_texts::INVALID_WINDOW_CONTROL);
    EXPECT_EQ(error_of(call("window_control", Json::array({"drag"}))), exit_texts::NATIVE_DRAG_ONLY);
    EXPECT_EQ(call("window_control", Json::array({"minimize"}))["data"]["requested"], true);
    EXPECT_EQ(h.window().minimised(), 1);
    Json busy;
    (void)api.action("_probe", [&] {
        // Called from inside a running action. It has to answer straight away instead of waiting
        // for that action, which can't end before this call returns.
        busy = call("window_control", Json::array({"close"}));
        return Json();
    });
    EXPECT_EQ(error_of(busy), exit_texts::WAIT_BEFORE_CLOSING);
    EXPECT_TRUE(h.window().scripts().empty());
    EXPECT_EQ(call("window_control", Json::array({"close"}))["data"]["requested"], true);
    EXPECT_EQ(h.window().scripts().size(), 1u) << "the exit request ran in the calling thread";

    // The same call that succeeded above is refused on a bridge built without a window.
    h.build(false);
    EXPECT_EQ(error_of(call("window_control", Json::array({"minimize"}))), exit_texts::NO_WINDOW);
}

TEST_F(ExitFlow, RestartRefusesBadArgumentsAndRestartsWithoutAReopenThatCannotBeArmed) {
    // No file is placed at this path on the simulated machine, so there is no program that could
    // be reopened after the restart.
    h.options().executable = "C:\\Program Files\\Velqora\\Sumiu.exe";  // an incomplete installation
    auto& api = build();
    // Both arguments must be real booleans: 1 is no consent, and neither "sim" nor 1 is a choice
    // about reopening.
    EXPECT_EQ(error_of(call("restart_computer", Json::array({1, true}))), exit_texts::CONFIRM_RESTART);
    EXPECT_EQ(error_of(call("restart_computer", Json::array({true, "sim"}))), exit_texts::INVALID_REOPEN);
    EXPECT_EQ(error_of(call("restart_computer", Json::array({true, 1}))), exit_texts::INVALID_REOPEN);
    // None of the refused calls may have reached Windows, so the single request counted below
    // belongs to the valid call.
    EXPECT_TRUE(h.sim().read_state().value("restart_requests", Json::array()).empty());

    const Json reply = call("restart_computer", Json::array({true}));
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply["data"]["requested"], true);
    // The restart matters more than the reopening: it is requested anyway, and the message tells
    // the user that the program won't come back by itself.
    EXPECT_EQ(reply["data"]["reopen"], false);
    EXPECT_EQ(reply["data"]["message"], std::string(exit_texts::RESTART_WITHOUT_REOPEN));
    const Json requests = h.sim().read_state()["restart_requests"];
    ASSERT_EQ(requests.size(), 1u);
    // The arguments of the Windows shutdown command for a restart with a delay of 0 seconds.
    EXPECT_EQ(requests[0]["arguments"], Json::array({"/r", "/t", "0"}));
    EXPECT_TRUE(api.restart_requested());
}

TEST_F(ExitFlow, ARefusingShutdownClearsTheFlagAndCancelsTheArmedReopen) {
    const std::string exe = "C:\\Program Files\\Velqora\\Velqora.exe";
    h.options().executable = exe;
    // The executable must exist here, otherwise the reopening would be dropped and there would be
    // nothing to cancel.
    put_file(exe);
    auto& api = build();
    const std::string marker = h.data_path(services::restart_resume::MARKER_FILE);

    // An accepted restart comes first, to show what arming leaves: the marker file and a scheduled
    // task. Both refusals are then measured against it.
    const Json armed = call("restart_computer", Json::array({true, true}));
    ASSERT_TRUE(armed.value("ok", false)) << armed.dump();
    EXPECT_EQ(armed["data"]["reopen"], true);
    EXPECT_EQ(armed["data"]["message"], exit_texts::RESTART_REQUESTED);
    EXPECT_TRUE(exists(marker));
    ASSERT_TRUE(api.restart_requested());
    api.clear_restart_request();  // Windows called its shutdown off

    for (const bool fault : {false, true}) {
        SCOPED_TRACE(fault ? "access denied" : "a shutdown already scheduled");
        h.sim().update_state([&](Json& s) {
            // The second round sets the refusal back to 0, so that its failure comes from the
            // fault alone and not from the code of the first round.
            s["shutdown_refusal"] = fault ? 0 : 1190;
            return true;
        });
        if (fault) h.sim().arm_fault(Fault{"fail_write", "shutdown:restart", {}, {}, 1, {}});
        EXPECT_EQ(error_of(call("restart_computer", Json::array({true, true}))), exit_texts::RESTART_REFUSED);
        EXPECT_FALSE(api.restart_requested());
        EXPECT_FALSE(exists(marker)) << "the armed reopening is cancelled";
        std::size_t ours = 0;
        for (const auto& t : h.sim().read_state().value("scheduled_tasks", Json::array())) {
            // rfind with position 0 can match only at the start, so this is a prefix test; tasks
            // of other programs are not counted. The comparison adds 1 or 0.
            ours += t.value("path", "").rfind(std::string("\\") + services::restart_resume::TASK_PREFIX, 0) == 0;
        }
        // Three calls armed a reopening and two were refused. A count of 3 would mean the refused
        // ones left their tasks behind, and 0 that the accepted one's was removed too.
        EXPECT_EQ(ours, 1u) << "only the first, accepted restart's task is left";
    }
    EXPECT_EQ(h.sim().read_state()["restart_requests"].size(), 1u);
}

}  // namespace
}  // namespace velqora

namespace velqora {
namespace {

using platform::sim::SimPlatform;
using testing::CrashPoint;
using testing::CrashSweep;

// A fixed folder, so that the bridges created one after another on a machine find the same journal
// and settings, as successive starts of the program would.
constexpr const char* CRASH_DATA = "C:\\Users\\Lucas\\AppData\\Local\\Velqora";

// Two applied Windows adjustments and the system parameters they changed.
struct Applied {
    const char* name;
    const char* parameter;
    int before;
    int after;
};
// Each pair gives the value before and after the change. The sweep begins with Windows at `after`,
// such as 200 for the menu delay, and must end at `before`, 400.
constexpr Applied APPLIED[] = {{"menu_show_delay", "SPI_GETMENUSHOWDELAY", 400, 200},
                               {"menu_animation", "SPI_GETMENUANIMATION", 1, 0}};

std::string journal_path() {
    return platform::path::join(CRASH_DATA, services::user_adjustment_journal::MANUAL_FILE);
}

// Reads the value from the simulated machine itself, independently of what the journal claims.
Json parameter(SimPlatform& m, const char* name) { return m.read_state()["system_parameters"][name]; }

// The bridge uses the settings store by reference, so the caller owns it and must declare it
// before the bridge; locals are destroyed in reverse order, which lets the bridge go first. The
// options name no update service, so the exit restores the lasting changes too.
std::unique_ptr<DesktopAPI> crash_bridge(SimPlatform& m, std::unique_ptr<SettingsStore>& settings) {
    settings = std::make_unique<SettingsStore>(m, platform::path::join(CRASH_DATA, "settings.json"));
    BridgeOptions options;
    options.data_dir = CRASH_DATA;
    return std::make_unique<DesktopAPI>(m, *settings, options);
}

TEST(ExitCrash, TheProcessEndingInsideTheExitLeavesEveryJournalTruthfulAndTheNextStartRestores) {
    CrashSweep sweep;
    // The starting state is consistent: the journal says "applied" and the system parameters hold
    // the `after` values. A mismatch found later therefore comes from the interrupted exit.
    sweep.arrange = [](SimPlatform& m) {
        Json records = Json::array();
        int n = 0;
        for (const auto& a : APPLIED) {
            records.push_back(Json{{"id", n == 0 ? "2887d220-f578-483f-8d37-727dedfcb191" : "50968dd8-a891-4bab-87d7-7aa9e999e534"},
                                   {"name", a.name},
                                   {"before", a.before},
                                   {"after", a.after},
                                   {"state", "applied"},
                                   {"created_at", "2024-08-27T15:00:00.250000+00:00"},
                                   {"updated_at", "2024-08-27T15:00:00.500000+00:00"}});
            ++n;
        }
        // The folder has to exist before the journal can be written into it.
        m.fs().create_directories(CRASH_DATA);
        storage::atomic_write_json(m, journal_path(), Json{{"schema", 1}, {"records", records}});
        m.update_state([](Json& s) {
            for (const auto& a : APPLIED) s["system_parameters"][a.parameter] = a.after;
            return true;
        });
    };
    sweep.operation = [](SimPlatform& m) {
        std::unique_ptr<SettingsStore> settings;
        // The bridge is created inside the operation, so nothing it holds in memory is available
        // to the recovery, only what reached the machine.
        auto api = crash_bridge(m, settings);
        const Json id = api->call("prepare_exit")["data"]["id"];
        const Json reply = api->call("exit_app", Json::array({id, true}));
        // Throws if the exit did not close; otherwise the sweep could cover a run that was refused
        // early and never restored anything.
        if (reply["data"].value("closed", false) != true) throw std::runtime_error("exit not closed: " + reply.dump());
    };
    sweep.recover = [](SimPlatform& m, const CrashPoint& point) {
        // What the ended process left: every record there, each saying what Windows holds.
        const Json journal = jsonutil::parse(m.fs().read_file(journal_path(), 1 << 20));
        // A lost record would mean a change that the next start doesn't know about. A failure here
        // leaves only this lambda, before the restoration below.
        ASSERT_EQ(journal["records"].size(), 2u) << point.label();
        for (const auto& record : journal["records"]) {
            for (const auto& a : APPLIED) {
                if (record["name"] != a.name) continue;
                const Json value = parameter(m, a.parameter);
                const std::string state = record["state"];
                // "restored" promises the old value and "applied" the new one: for the menu delay,
                // 400 and 200. "restoring" promises neither, since the process may have ended just
                // before or just after Windows was changed, so the value isn't checked.
                if (state == "restored") EXPECT_EQ(value, a.before) << point.label() << " " << a.name;
                else if (state == "applied") EXPECT_EQ(value, a.after) << point.label() << " " << a.name;
                else EXPECT_EQ(state, "restoring") << point.label() << " " << a.name;
            }
        }
        // A new store and a new bridge stand for the next start of the program, which has to
        // finish the work from the journal alone.
        std::unique_ptr<SettingsStore> settings;
        auto api = crash_bridge(m, settings);
        (void)api->restore_work();
    };
    sweep.check = [](SimPlatform& m, const CrashPoint& point) {
        // Wherever the process ended, both parameters must be back at their old values, 400 and 1.
        for (const auto& a : APPLIED) EXPECT_EQ(parameter(m, a.parameter), a.before) << point.label() << " " << a.name;
        std::unique_ptr<SettingsStore> settings;
        // Yet another bridge reads the journal from disk, so the empty list can't come from the
        // memory of the one that did the restoring.
        auto api = crash_bridge(m, settings);
        EXPECT_TRUE(api->adjustments().pending().empty()) << point.label();
    };
    const auto points = testing::sweep_crash_points(sweep);
    const auto names = testing::labels(points);
    // Guards against a sweep that passes without testing much: the exit's own crash point must
    // have been visited, and more than three points in all.
    EXPECT_NE(std::find(names.begin(), names.end(), "exit.restored"), names.end());
    EXPECT_GT(points.size(), 3u) << "the restoration's own steps are swept";
}

}  // namespace
}  // namespace velqora
