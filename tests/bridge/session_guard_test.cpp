// The crash watcher's session in the window process (start-up, orderly end, authorised exit) and
// the watcher's pieces, on a simulated machine with the bridge built headless.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bridge_harness.hpp"
#include "log_capture.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/services/recovery/restart_tracker.hpp"
#include "velqora/state/storage.hpp"

namespace velqora::session_guard {
namespace {

using testing::BridgeHarness;

// Held as std::string, so the same value serves as the argument of preview() and as the text
// compared with active_plan().
const std::string SAVER(services::diagnosis::GUID_POWER_SAVER);
const std::string INSTALL = "C:\\Program Files\\Velqora";
// Well formed as watch() demands: 64 lowercase hexadecimal digits. It differs from the token a
// guard makes, so a record carrying it reads as another run's.
const std::string TOKEN(64, 'c');

// What the value means depends on the kind: the result code for a launch script's fail_write,
// where null makes the script fail, and the path of the release file for a hold.
platform::sim::Fault fault(const std::string& kind, const std::string& target, Json value = nullptr) {
    platform::sim::Fault f;
    f.kind = kind;
    f.target = target;
    f.value = std::move(value);
    return f;
}

// Fixture for one simulated machine. A test plays several starts of the program by calling
// h.build() again: the bridge is replaced, while the machine's state and the data folder carry
// over, and with them the session record, the notice and the pending changes.
class SessionGuardTest : public ::testing::Test {
public:
    // The watcher is looked for beside the executable named in options(), so begin() needs this
    // file to exist. The case whose executable is in another folder ends in WATCHER_MISSING with
    // no launch at all.
    void SetUp() override {
        h.sim().fs().create_directories(INSTALL);
        storage::atomic_write_text(h.sim(), INSTALL + "\\Velqora-Recovery.exe", "watcher");
    }

    // Options whose launch is recorded instead of starting a process.
    GuardOptions options() {
        GuardOptions o;
        o.executable = INSTALL + "\\Velqora.exe";
        o.program_dir = INSTALL;
        o.environment = Json{{"VELQORA_DATA_DIR", h.data_dir()}};
        // Holds a pointer to the fixture, so a guard made with these options must not outlive it;
        // the guards here are locals of the test body. The fixed 4242 is what watcher_pid() has to
        // report afterwards.
        o.launch = [this](const std::vector<std::string>& args, const std::string& cwd, const Json& env) {
            launches.push_back(Json{{"args", args}, {"cwd", cwd}, {"environment", env}});
            return 4242u;
        };
        return o;
    }

    // Reads the file again at each call, so a test sees what is stored and not what a guard
    // remembers. The result is empty when there is no file, and malformed content throws.
    std::optional<Json> record() { return read_record(h.sim(), h.data_dir(), RECORD_FILE); }
    // Works out the boot text afresh from the simulated machine. A record carrying this value
    // counts as written in the present boot, and one carrying "12345" as written in another.
    std::string boot() {
        services::restart_tracker::BootIdentity identity(h.sim(), h.sim().metrics(), h.api().tracking());
        return identity.value();
    }
    void write_record(const Json& r) { h.write_data_file(RECORD_FILE, r.dump()); }
    // The trace a crash leaves: the state is still active because no orderly end replaced it.
    // Process 999999 is not on the simulated machine, so a watcher given that id finds its parent
    // gone at once and does not wait for it.
    Json crashed_record(const std::string& boot_text) {
        return Json{{"token", TOKEN}, {"state", STATE_ACTIVE}, {"boot", boot_text}, {"restore_on_termination", true},
                    {"pid", 999999}, {"created", 1.75e9}};
    }
    // Makes a real change through the bridge, so that there is a pending item to restore or keep.
    // The ASSERT here ends only this helper; a calling test would go on.
    void apply_saver() {
        auto& power = h.api().power();
        (void)power.apply(power.preview(Json(SAVER)));
        ASSERT_FALSE(power.pending().is_null());
    }
    // Taken from the machine's state and not from the bridge, so a restoration is proved by its
    // effect on the plan.
    std::string active_plan() { return h.sim().read_state()["power"].value("active_plan", ""); }

    BridgeHarness h;
    // One entry for each launch tried. Launches that are made to fail add a null entry, so the
    // size still counts the attempts.
    std::vector<Json> launches;
};

// The record and the watcher's command line must carry the same process id, creation time and
// token, because the watcher later recognises its own session by them.
TEST_F(SessionGuardTest, FirstStartWritesTheActiveRecordAndStartsTheWatcher) {
    DesktopAPI& api = h.build(false);
    SessionGuard guard(api, options());
    guard.begin();
    const auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["state"], STATE_ACTIVE);
    EXPECT_EQ((*r)["token"], guard.token());
    EXPECT_TRUE(valid_token(guard.token()));
    EXPECT_EQ((*r)["boot"], boot());
    EXPECT_EQ((*r)["restore_on_termination"], true);
    EXPECT_EQ((*r)["pid"], ::getpid());
    EXPECT_TRUE((*r)["created"].is_number_float());
    // A first start has no previous run to announce or to deal with here.
    EXPECT_FALSE(api.recovery_notice());
    EXPECT_FALSE(api.previous_recovered());
    EXPECT_FALSE(api.preserve_after_crash());
    ASSERT_EQ(launches.size(), 1u);
    const Json& args = launches[0]["args"];
    // The command line is positional: executable, flag, parent's process id, parent's creation
    // time, token. Changing the order or the number of arguments breaks the agreement between
    // guard and watcher.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args[0], INSTALL + "\\Velqora-Recovery.exe");
    EXPECT_EQ(args[1], "--session-guard");
    EXPECT_EQ(args[2], std::to_string(::getpid()));
    // The creation time reads back as exactly the recorded number.
    EXPECT_EQ(services::parse_created(args[3].get<std::string>()), (*r)["created"].get<double>());
    EXPECT_EQ(args[4], guard.token());
    EXPECT_EQ(launches[0]["cwd"], INSTALL);
    EXPECT_EQ(launches[0]["environment"]["VELQORA_DATA_DIR"], h.data_dir());
    EXPECT_EQ(guard.watcher_pid(), 4242u);
    // A new token every start.
    SessionGuard second(api, options());
    EXPECT_NE(second.token(), guard.token());
}

// Each case applies the saver plan, plants what the previous run left and starts again. Changes
// are undone only for an active or restore_pending record of this boot that asks for restoration.
// Other crash traces keep them and show MESSAGE, while orderly ends and a missing record show
// nothing. With boot "12345", for example, the plan stays on SAVER and the notice says that
// changes remain.
TEST_F(SessionGuardTest, PreviousRunDecidesBetweenRestoringKeepingAndResuming) {
    struct Case {
        const char* what;
        std::function<Json(SessionGuardTest&)> previous;  // null: no record; a string: the file's text
        bool restored;
        const char* message;  // null: no notice
        bool previous_recovered;
        bool resume_after_restart;
    };
    const std::vector<Case> cases = {
        {"crash in this boot", [](SessionGuardTest& t) { return t.crashed_record(t.boot()); }, true, RESTORED_ALL, true,
         false},
        {"the watcher left restore_pending", [](SessionGuardTest& t) {
             // This is the state watch() writes when its attempts run out. The next start treats
             // it like a fresh crash and tries again.
             Json r = t.crashed_record(t.boot());
             r["state"] = STATE_PENDING;
             return r;
         }, true, RESTORED_ALL, true, false},
        {"crash in another boot", [](SessionGuardTest& t) { return t.crashed_record("12345"); }, false, MESSAGE, true,
         false},
        {"crash with an unconfirmed boot", [](SessionGuardTest& t) {
             // A boot that could not be confirmed does not show that the changes belong to the
             // present one, so they are kept, just as after a crash in another boot.
             return t.crashed_record("unconfirmed:0123456789abcdef0123456789abcdef");
         }, false, MESSAGE, true, false},
        {"no restoration asked", [](SessionGuardTest& t) {
             Json r = t.crashed_record(t.boot());
             r["restore_on_termination"] = false;
             return r;
         }, false, MESSAGE, true, false},
        {"an unreadable record", [](SessionGuardTest&) { return Json("{\"state\": \"exited\""); }, false, MESSAGE,
         true, false},
        {"an unknown state", [](SessionGuardTest&) { return Json{{"token", TOKEN}, {"state", "Exited"}}; }, false,
         MESSAGE, true, false},
        // A first start, or a record removed by hand: no crash to announce; the previous-session
        // recovery decides what stays.
        {"no record", nullptr, false, nullptr, false, false},
        {"an authorised exit", [](SessionGuardTest&) { return Json{{"token", TOKEN}, {"state", STATE_EXITED}}; }, false,
         nullptr, false, false},
        {"orderly restart", [](SessionGuardTest&) {
             return Json{{"token", TOKEN}, {"state", STATE_SHUTDOWN}, {"restart_requested", true}, {"system_shutdown", false}};
         }, false, nullptr, false, true},
        {"Windows ended the session without a restart", [](SessionGuardTest&) {
             return Json{{"token", TOKEN}, {"state", STATE_SHUTDOWN}, {"restart_requested", false}, {"system_shutdown", true}};
         }, false, nullptr, false, false},
        {"orderly end without flags", [](SessionGuardTest&) {
             // The number 1 is not the JSON value true. A flag of another type does not count as
             // set, so this record is not taken for a requested restart and nothing is resumed.
             return Json{{"token", TOKEN}, {"state", STATE_SHUTDOWN}, {"restart_requested", 1}, {"system_shutdown", 1}};
         }, false, nullptr, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one machine, so the bridge, the faults and both session files of the
        // case before are cleared first. Otherwise "no record" would find the record its
        // predecessor's guard wrote.
        h.destroy();
        h.sim().clear_faults();
        for (const char* f : {RECORD_FILE, NOTICE_FILE}) {
            if (h.data_file_exists(f)) h.sim().fs().remove_nofollow(h.data_path(f));
        }
        // Must be read before apply_saver(), as it is the plan a restoration has to bring back.
        const std::string original = active_plan();
        h.build(false);
        apply_saver();
        // An empty std::function tests as false, which is how the "no record" case leaves the file
        // out.
        if (c.previous) {
            const Json previous = c.previous(*this);
            if (previous.is_string()) {
                // Written as raw text, so that broken JSON reaches the reader as it stands.
                // Passing it through dump() would quote and escape it into a valid JSON string.
                h.write_data_file(RECORD_FILE, previous.get<std::string>());
            } else {
                write_record(previous);
            }
        }
        h.build(false);  // the next start
        DesktopAPI& api = h.api();
        SessionGuard guard(api, options());
        guard.begin();
        // Comparing the two truth values checks both directions: the original plan must be back
        // when c.restored is true, and must not be back when it is false.
        EXPECT_EQ(active_plan() == original, c.restored);
        EXPECT_EQ(api.power().pending().is_null(), c.restored);
        const auto notice = api.recovery_notice();
        // Fatal on a mismatch, but the messages below are compared only when there is a notice,
        // since c.message is a null pointer in the other cases.
        ASSERT_EQ(notice.has_value(), c.message != nullptr);
        if (notice) {
            EXPECT_EQ((*notice)["message"], c.message);
            EXPECT_EQ((*notice)["remaining"], !c.restored);
            EXPECT_EQ((*notice)["preserved"], !c.restored);
            // Only a notice that comes from a restoration carries the "restored" key; the one that
            // merely tells of kept changes leaves it out.
            EXPECT_EQ(notice->contains("restored"), c.restored);
        }
        EXPECT_EQ(api.previous_recovered(), c.previous_recovered);
        // Keeping changes after a crash is the case where a previous run was recovered from but
        // nothing was undone. An orderly restart also leaves the changes in place, yet sets
        // resume_after_restart() and not this flag.
        EXPECT_EQ(api.preserve_after_crash(), c.previous_recovered && !c.restored);
        EXPECT_EQ(api.resume_after_restart(), c.resume_after_restart);
        // Whatever came before, this start's record is active and the notice file is gone.
        EXPECT_EQ((*record())["token"], guard.token());
        EXPECT_FALSE(h.data_file_exists(NOTICE_FILE));
        // Undoes the saver plan by hand when the start kept it. Without this the next case would
        // read SAVER as its original plan, and the comparison above could no longer tell kept from
        // restored.
        if (!c.restored) {
            (void)api.power().restore();
        }
    }
}

TEST_F(SessionGuardTest, TheNoticeOfThePreviousRunReachesTheBridgeOnce) {
    // Stands for the notice a watcher left after finishing its work. The record written next is
    // already in the restored state, so begin() only has to pass the notice on, unchanged.
    const Json left = restoration_notice(Json::array({Json{{"title", "Plano"}, {"status", "done"}}}), false);
    write_notice(h.sim(), h.data_dir(), left);
    write_record(Json{{"token", TOKEN}, {"state", STATE_RESTORED}, {"boot", boot()}, {"restore_on_termination", true},
                      {"pid", 5}, {"created", 1.0}});
    DesktopAPI& api = h.build(false);
    SessionGuard guard(api, options());
    guard.begin();
    EXPECT_EQ(api.recovery_notice(), left);
    // Removing the file at hand-over is what makes the notice appear once: a further start finds
    // nothing to show.
    EXPECT_FALSE(h.data_file_exists(NOTICE_FILE));
    // An unreadable notice or record counts as absent.
    h.write_data_file(NOTICE_FILE, "{\"message\": ");
    // One byte over the limit, so the size alone is enough for a refusal.
    h.write_data_file(RECORD_FILE, std::string(MAX_FILE_BYTES + 1, ' '));
    DesktopAPI& next = h.build(false);
    SessionGuard again(next, options());
    again.begin();
    // No change is pending in this test and no notice is expected. In the table above, an
    // unreadable record together with an applied saver plan does lead to MESSAGE.
    EXPECT_FALSE(next.recovery_notice());
    EXPECT_EQ((*record())["token"], again.token());
}

TEST_F(SessionGuardTest, ADamagedJournalLeavesItAsItIsAndTheProgramStillOpens) {
    const std::string damaged = "{\"schema\": 1, \"records\": [";
    // JSON cut off in the middle of its list, so the journal exists but cannot be parsed. With a
    // crashed record of this boot beside it, begin() is led to try a restoration that cannot read
    // its own journal.
    h.write_data_file("power_adjustments.json", damaged);
    write_record(crashed_record(boot()));
    DesktopAPI& api = h.build(false);
    SessionGuard guard(api, options());
    EXPECT_NO_THROW(guard.begin());
    const auto notice = api.recovery_notice();
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["remaining"], true);
    EXPECT_EQ((*notice)["preserved"], true);
    // Only the fixed opening of the message is looked for; the text around it is left open.
    EXPECT_NE((*notice)["message"].get<std::string>().find(START_RECOVERY_BLOCKED_START), std::string::npos);
    // Compared as bytes: a journal that cannot be read must be neither rewritten nor emptied, as
    // it is the only trace of what was changed.
    EXPECT_EQ(h.read_data_file("power_adjustments.json"), damaged);
    EXPECT_EQ((*record())["token"], guard.token());
    EXPECT_EQ(launches.size(), 1u);  // the watcher still guards this run
    // The bad journal still blocks its own operations.
    EXPECT_THROW((void)api.power().pending(), AdjustmentError);
}

// Each case stops the watcher from starting for a different reason. The session goes on
// regardless: begin() returns, the record is active and the notice carries the reason, while
// watcher_pid() stays empty.
TEST_F(SessionGuardTest, WithoutAWatcherTheNoticeSaysWhy) {
    struct Case {
        const char* what;
        std::function<void(SessionGuardTest&, GuardOptions&)> setup;
        std::string message;
        std::size_t launches;
    };
    // Longer than the notice lets a launch error be. Of these 300 characters 160 are kept, between
    // the fixed start and end of the sentence.
    const std::string long_text(300, 'x');
    const std::vector<Case> cases = {
        {"no Velqora-Recovery", [](SessionGuardTest&, GuardOptions& o) { o.executable = "C:\\Outro\\Velqora.exe"; },
         WATCHER_MISSING, 0},
        {"the launch fails with a long sentence", [long_text](SessionGuardTest& t, GuardOptions& o) {
             // The return type has to be written out: the body only throws, so it would be deduced
             // as void, and such a lambda does not fit a callback that returns a process id.
             o.launch = [&t, long_text](const std::vector<std::string>&, const std::string&, const Json&) -> std::uint32_t {
                 // Recorded before the throw, so the failed attempt is counted in launches.
                 t.launches.push_back(Json());
                 throw LaunchError(long_text);
             };
         }, LAUNCH_FAILED_START + std::string(160, 'x') + LAUNCH_FAILED_END, 1},
        {"the launch fails otherwise", [](SessionGuardTest& t, GuardOptions& o) {
             o.launch = [&t](const std::vector<std::string>&, const std::string&, const Json&) -> std::uint32_t {
                 t.launches.push_back(Json());
                 // Only the text of a LaunchError is meant for the user. For another exception the
                 // notice says SEE_LOGS, so the word "interno" must not show up in it.
                 throw std::runtime_error("interno");
             };
         }, LAUNCH_FAILED_START + std::string(SEE_LOGS) + LAUNCH_FAILED_END, 1},
        {"unconfirmed boot", [](SessionGuardTest& t, GuardOptions&) {
             // Both sources of the boot are taken away: the boot time in the machine's state and
             // the CIM query. Clearing the faults does not bring the erased value back, so this
             // case has to stay last in the table.
             t.h.sim().update_state([](Json& s) {
                 s["windows"].erase("boot_time");
                 return true;
             });
             t.h.sim().arm_fault(fault("fail_read", platform::sim::CIM_OS_FAULT));
         }, BOOT_UNCONFIRMED, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        launches.clear();
        h.sim().clear_faults();
        DesktopAPI& api = h.build(false);
        GuardOptions o = options();
        // Runs after options() so that it can replace single settings, and after build() so that a
        // fault it arms meets the guard's start and not the bridge's construction.
        c.setup(*this, o);
        // Must exist before the guard starts, or the warning logged by begin() would be missed.
        velqora::testing::LogCapture log;
        SessionGuard guard(api, std::move(o));
        guard.begin();
        const auto notice = api.recovery_notice();
        ASSERT_TRUE(notice);
        EXPECT_EQ((*notice)["message"], c.message);
        EXPECT_EQ((*notice)["remaining"], true);
        EXPECT_EQ((*notice)["preserved"], true);
        EXPECT_EQ(launches.size(), c.launches);
        EXPECT_FALSE(guard.watcher_pid());
        EXPECT_EQ((*record())["state"], STATE_ACTIVE);  // recovery at the next start still works
        // The warning is expected only where a launch was tried; the cases that stop earlier make
        // no claim about the log.
        if (c.launches) {
            const auto warnings = log.messages("velqora.recovery");
            ASSERT_FALSE(warnings.empty());
            EXPECT_NE(warnings.back().find("Guardião independente indisponível ("), std::string::npos);
        }
    }
}

// A launch goes through two scripts, CIM and WMI, and this test decides what each of them answers.
// The notice tells the code of a script that did answer: (2, failed) gives WMI 2, (failed, 3)
// gives WMI 3, and LAUNCH_NO_ANSWER appears only when neither answered.
TEST_F(SessionGuardTest, LaunchScriptsAnswerEveryCodeAndTheLastFailureIsTold) {
    struct Case {
        Json cim;  // a code, or null for a script that fails
        Json wmi;
        std::string text;
    };
    const std::vector<Case> cases = {
        {2, 2, "Acesso negado pelo Windows (WMI 2)."},
        {3, 3, "Permissão insuficiente no Windows (WMI 3)."},
        {9, 9, "Auxiliar ou pasta não encontrado (WMI 9)."},
        {21, 21, "Parâmetro recusado pelo Windows (WMI 21)."},
        {8, 8, "Windows não iniciou o auxiliar (WMI 8)."},
        {2, nullptr, "Acesso negado pelo Windows (WMI 2)."},  // a failing script is skipped
        {nullptr, 3, "Permissão insuficiente no Windows (WMI 3)."},
        {nullptr, nullptr, LAUNCH_NO_ANSWER},
    };
    DesktopAPI& api = h.build(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        h.sim().clear_faults();
        // Faults are addressed by script, so the two answers can be set independently of each
        // other.
        h.sim().arm_fault(fault("fail_write", std::string("wmi:") + CIM_LAUNCH_SCRIPT, c.cim));
        h.sim().arm_fault(fault("fail_write", std::string("wmi:") + WMI_LAUNCH_SCRIPT, c.wmi));
        GuardOptions o = options();
        o.launch = nullptr;  // the real detached start, through the scripts
        SessionGuard guard(api, std::move(o));
        guard.begin();
        const auto notice = api.recovery_notice();
        ASSERT_TRUE(notice);
        EXPECT_EQ((*notice)["message"], LAUNCH_FAILED_START + c.text + LAUNCH_FAILED_END);
        EXPECT_FALSE(guard.watcher_pid());
    }
    // A program that is not there: Windows answers 9 to both.
    h.sim().clear_faults();
    // A try block instead of EXPECT_THROW, because the text of the exception is checked as well.
    // The faults are cleared just before, so the answer 9 comes from the simulated machine finding
    // no such file and not from a leftover of the table.
    try {
        (void)detached_launch(h.sim(), api.tracking(), {INSTALL + "\\Nada.exe", "--session-guard"}, INSTALL, Json::object());
        FAIL() << "started";
    } catch (const LaunchError& e) {
        EXPECT_STREQ(e.what(), "Auxiliar ou pasta não encontrado (WMI 9).");
    }
}

// The script text sent to Windows is compared with a stored copy, so a change in the generator
// fails here until the file under tests/fixtures/scripts is changed to match.
TEST_F(SessionGuardTest, LaunchScriptTextsArePinned) {
    const Json payload{{"command", "\"C:\\V\\Velqora-Recovery.exe\" --session-guard 7 1.5 abc"},
                       {"cwd", "C:\\V"},
                       {"environment", {{"VELQORA_DATA_DIR", "C:\\dados"}}}};
    for (const auto& request : {cim_launch_request(payload), wmi_launch_request(payload)}) {
        // Binary mode keeps line endings as they are in the file, so the comparison is byte for
        // byte.
        std::ifstream in(std::string(VELQORA_SOURCE_DIR) + "/tests/fixtures/scripts/" + request.name + ".ps1",
                         std::ios::binary);
        const std::string pinned((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A stream that could not open its file does not throw but yields an empty string, so this
        // line is what reports a missing fixture.
        ASSERT_FALSE(pinned.empty()) << request.name;
        const std::string literal = platform::data_literal(payload);
        std::string expected = pinned;
        // The placeholder is 16 characters long, and its first occurrence is swapped for the
        // payload as a script literal. If the fixture had no placeholder, find() would return npos
        // and replace() would throw.
        expected.replace(expected.find("__VELQORA_DATA__"), 16, literal);
        EXPECT_EQ(request.text, expected) << request.name;
        EXPECT_EQ(request.data, payload);
    }
}

// Before it writes, a guard checks that the stored token is its own. The steps below take the
// record through each orderly state and then put another run's record in its place to show that it
// is not touched.
TEST_F(SessionGuardTest, OrderlyEndResumeAndExitTouchOnlyOurOwnRecord) {
    DesktopAPI& api = h.build(false);
    SessionGuard guard(api, options());
    guard.begin();
    guard.shutdown(true);
    // The whole object is compared: an orderly end keeps just these four keys and drops the
    // process id, creation time and boot of the active record.
    EXPECT_EQ(*record(), (Json{{"token", guard.token()}, {"state", STATE_SHUTDOWN}, {"restart_requested", false},
                               {"system_shutdown", true}}));
    // Brings back the full active record after an announced end that did not take place, so that a
    // later crash is recognised again.
    guard.resume();
    EXPECT_EQ((*record())["state"], STATE_ACTIVE);
    EXPECT_EQ((*record())["pid"], ::getpid());
    GuardOptions preparing = options();
    // The guard asks this callback when the session ends. With it answering true, even a plain
    // shutdown() records a requested restart, while shutdown(true) without it recorded none.
    preparing.preparing_restart = [] { return true; };
    SessionGuard prepared(api, std::move(preparing));
    // Replaces the record with one under this guard's token; without that, its shutdown() would
    // find a foreign record and leave it alone.
    prepared.begin();
    prepared.shutdown();
    EXPECT_EQ((*record())["restart_requested"], true);
    EXPECT_EQ((*record())["system_shutdown"], false);
    // Another process's record is left alone.
    Json foreign = crashed_record(boot());
    write_record(foreign);
    guard.shutdown(true);
    guard.finish();
    EXPECT_EQ(*record(), foreign);
    // Without an authorised exit the record stays, so the watcher restores.
    SessionGuard own(api, options());
    own.begin();
    own.finish();
    EXPECT_TRUE(record());
    // This is what turns the same finish() from doing nothing into writing the exited state. The
    // guard looks at the bridge for the authorisation, not at an argument.
    api.stop_accepting(true);
    own.finish();
    // An authorised exit leaves its orderly trace for the next start.
    EXPECT_EQ(*record(), (Json{{"token", own.token()}, {"state", STATE_EXITED}}));
}

// The program asked to end while its start-up runs: the step in progress (here the boot's helper)
// ends and no further one begins, so the previous run's record, its changes and the watcher are
// left to the next start, which recovers as it would have.
TEST_F(SessionGuardTest, AStopDuringTheStartBeginsNoFurtherStepAndLeavesTheRecoveryToTheNextStart) {
    for (const bool during_boot_query : {false, true}) {
        SCOPED_TRACE(during_boot_query ? "asked during the boot's helper" : "asked before the start");
        launches.clear();
        if (h.built()) h.destroy();
        DesktopAPI& api = h.build(false);
        apply_saver();
        // Kept as a whole object, so that the check below can show the record was not altered in a
        // single field.
        const Json crashed = crashed_record(boot());
        write_record(crashed);
        CancelToken stop;
        SessionGuard guard(api, options());
        if (!during_boot_query) {
            stop.cancel();
            guard.begin(&stop);
        } else {
            // The held helper goes on when this file appears. A copy left by an earlier run would
            // release it at once, so it is removed before the fault is armed.
            const std::filesystem::path release = std::filesystem::path(::testing::TempDir()) / "velqora-boot-release";
            std::filesystem::remove(release);
            const std::string target = "script:" + services::restart_tracker::last_boot_request().name;
            h.sim().arm_fault(fault("hold", target, release.string()));
            // begin() blocks while the helper is held, so it needs a thread of its own. That
            // thread refers to the guard and the stop token by reference and must be joined before
            // either goes out of scope.
            std::thread start([&]() { guard.begin(&stop); });
            // The hold is taken once the start is inside the boot's helper.
            const auto held = [&]() {
                // The fault stays in the machine's state until the helper picks it up, so its
                // disappearance shows that begin() has reached the boot query.
                for (const auto& f : h.sim().read_state().value("faults", Json::array())) {
                    if (f.value("kind", "") == "hold" && f.value("target", "") == target) return true;
                }
                return false;
            };
            // Bounded at 6000 rounds of 5 ms, about 30 seconds, so a start that does not reach the
            // helper fails the test and does not hang it.
            for (int i = 0; i < 6000 && held(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Not an ASSERT: returning here would destroy a thread that is still joinable, which
            // ends the whole test program.
            EXPECT_FALSE(held());
            // The stop has to be set before the helper is released. The other way round, begin()
            // could get past the boot query and start its next step before it sees the request.
            stop.cancel();
            std::ofstream(release.string()) << "go";
            start.join();
            std::filesystem::remove(release);
        }
        EXPECT_EQ(*record(), crashed) << "the previous run's record is the next start's";
        EXPECT_TRUE(launches.empty()) << "no watcher for a run that ends";
        EXPECT_EQ(active_plan(), SAVER) << "nothing restored yet";
        EXPECT_FALSE(api.previous_recovered());
        // The next start recovers as it would have.
        h.destroy();
        // This start has no stop token and goes through every step. It also brings the original
        // plan back, which gives the second round of the loop the same starting point.
        SessionGuard next(h.build(false), options());
        next.begin();
        EXPECT_NE(active_plan(), SAVER);
        EXPECT_EQ((*record())["token"], next.token());
        EXPECT_EQ(launches.size(), 1u);
    }
}

// A restart asked for through the program has to be told apart from a crash: the applied plan must
// survive it and wait for the user, although an item is still pending at the next start.
TEST_F(SessionGuardTest, ARestartWithReopeningIsResumedAtTheNextStartNeverRecovered) {
    h.build(false);
    apply_saver();
    DesktopAPI& api = h.build(false);
    SessionGuard guard(api, options());
    guard.begin();
    // Asks through the bridge's own call interface, as the window does. The options carry no
    // preparing_restart callback, so the guard has to learn of the restart from the bridge.
    const Json reply = api.call("restart_computer", Json::array({true, true}));
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply["data"]["reopen"], true) << reply.dump();
    // Windows ends the session it was asked to restart.
    guard.shutdown(true);
    // The same shutdown(true) records false when no restart was asked for, so the flag comes from
    // the call above and not from Windows ending the session.
    EXPECT_EQ((*record())["restart_requested"], true);

    DesktopAPI& next = h.build(false);
    SessionGuard again(next, options());
    again.begin();
    EXPECT_TRUE(next.resume_after_restart());
    EXPECT_FALSE(next.previous_recovered());
    EXPECT_FALSE(next.preserve_after_crash());
    EXPECT_FALSE(next.recovery_notice());
    // Called although a change is pending: an orderly restart also keeps the later recovery step
    // from undoing it.
    EXPECT_TRUE(next.recover_previous_session().empty());
    EXPECT_FALSE(next.power().pending().is_null()) << "kept for after the restart";
    EXPECT_EQ(active_plan(), SAVER);
}

TEST_F(SessionGuardTest, RecordsAreReadWithinTheirLimit) {
    // A missing file is an ordinary empty result, while a file that is there but cannot be used
    // throws. Callers rely on this to tell a first start from a damaged record.
    EXPECT_FALSE(read_record(h.sim(), h.data_dir(), RECORD_FILE));
    // The JSON text is 19 bytes long, so the padding brings the file to exactly MAX_FILE_BYTES,
    // the largest size still accepted.
    h.write_data_file(RECORD_FILE, "{\"state\": \"active\"}" + std::string(MAX_FILE_BYTES - 19, ' '));
    EXPECT_TRUE(read_record(h.sim(), h.data_dir(), RECORD_FILE));
    // Here the padding is one byte longer, which makes the file MAX_FILE_BYTES + 1 and too large.
    // The other texts are an array instead of an object, an object with a repeated key, and JSON
    // that is cut off.
    for (const std::string& bad : {std::string("{\"state\": \"active\"}") + std::string(MAX_FILE_BYTES - 18, ' '),
                                  std::string("[1, 2]"), std::string("{\"a\": 1, \"a\": 2}"), std::string("{")}) {
        h.write_data_file(RECORD_FILE, bad);
        EXPECT_THROW(read_record(h.sim(), h.data_dir(), RECORD_FILE), RefusalError) << bad.substr(0, 20);
    }
    // A read error from the machine has to come out as an exception too, and must not pass for a
    // missing record. Its type is left open, so the base class is expected.
    h.sim().arm_fault(fault("fail_read", "file:" + h.data_path(RECORD_FILE)));
    EXPECT_THROW(read_record(h.sim(), h.data_dir(), RECORD_FILE), std::exception);
}

// Two limits apply one after the other: restoration_notice() limits the number of rows and the
// characters in each, then write_notice() drops whole rows until the file is small enough for
// read_record().
TEST_F(SessionGuardTest, TheNoticeIsCutInCharactersAndFitsItsReader) {
    Json rows = Json::array();
    // Cutting by bytes could split this character and leave invalid UTF-8, so the checks below
    // count characters.
    const std::string wide = "\xF0\x9F\x8E\xAE";  // four bytes, one character
    for (int i = 0; i < 20; ++i) {
        std::string big;
        for (int k = 0; k < 500; ++k) big += wide;
        rows.push_back(Json{{"title", std::to_string(i) + big}, {"status", 7}, {"message", big}});
    }
    // The 21st row, with a null title and no status or message. It stays among the kept ones, as
    // the newest row, and has to come out as three empty strings.
    rows.push_back(Json{{"title", nullptr}});
    const Json notice = restoration_notice(rows, true);
    EXPECT_EQ(notice["message"], RESTORED_SOME);
    EXPECT_EQ(notice["restored"], true);
    EXPECT_EQ(notice["preserved"], false);
    const Json& results = notice["results"];
    ASSERT_EQ(results.size(), NOTICE_ROWS);
    // Rows 0 to 20 go in and twelve are kept, so rows 0 to 8 fall away and the first title begins
    // with the 9 of row 9.
    EXPECT_EQ(results[0]["title"].get<std::string>().substr(0, 1), "9");  // the last twelve rows
    EXPECT_EQ(text::characters(results[0]["title"].get<std::string>()), ROW_TITLE_CHARACTERS);
    EXPECT_EQ(text::characters(results[0]["message"].get<std::string>()), ROW_MESSAGE_CHARACTERS);
    // The number 7 comes out as text, so a reader of the notice meets strings only.
    EXPECT_EQ(results[0]["status"], "7");
    EXPECT_EQ(results[11], (Json{{"title", ""}, {"status", ""}, {"message", ""}}));
    // Makes sure the notice really is too large for the file. Otherwise write_notice() would have
    // nothing to drop and the checks below would say nothing.
    ASSERT_GT(jsonutil::dump_state(notice).size(), MAX_FILE_BYTES);
    write_notice(h.sim(), h.data_dir(), notice);
    const auto stored = read_record(h.sim(), h.data_dir(), NOTICE_FILE);
    ASSERT_TRUE(stored);
    const Json& kept = (*stored)["results"];
    ASSERT_GT(kept.size(), 0u);
    ASSERT_LT(kept.size(), NOTICE_ROWS);
    EXPECT_EQ(kept.back(), results.back());  // the oldest rows went first
    // What is kept is an unbroken tail of the list: if 8 of the 12 rows fit, the first one stored
    // is results[4].
    EXPECT_EQ(kept[0], results[NOTICE_ROWS - kept.size()]);
}

TEST_F(SessionGuardTest, RecoverRestoresThroughTheBridgeAndWritesTheNotice) {
    h.build(false);
    const std::string original = active_plan();
    apply_saver();
    // Returns the very notice it also writes to NOTICE_FILE, as the comparison below shows, so a
    // caller need not read the file back.
    const Json notice = recover(h.api());
    EXPECT_EQ(active_plan(), original);
    EXPECT_EQ(notice["message"], RESTORED_ALL);
    EXPECT_EQ(notice["remaining"], false);
    EXPECT_FALSE(h.api().preserve_after_crash());
    EXPECT_EQ(read_record(h.sim(), h.data_dir(), NOTICE_FILE), notice);
    ASSERT_FALSE(notice["results"].empty());
}

// Arguments are checked before anything else happens, and the answer is 2. A well-formed call that
// finds nothing to do answers 0 instead.
TEST_F(SessionGuardTest, WatchRefusesMalformedCallsAtOnce) {
    // The callbacks are, in order: take the lock, release it, open a bridge, wait. Taking the lock
    // or waiting fails the test here, which shows that the refusal comes first.
    WatchContext context{h.sim(), h.data_dir(), [] {
                             ADD_FAILURE() << "took the lock";
                             return true;
                         }, {}, {},
                         [](double) { ADD_FAILURE() << "waited"; }};
    // Each case breaks a single rule: an id of zero or below, a token one character short or long,
    // an uppercase digit, a letter beyond f. The other argument is well formed, so it cannot be
    // the cause of the refusal.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, TOKEN}, {-3, TOKEN}, {::getpid(), std::string(63, 'a')}, {::getpid(), std::string(65, 'a')},
        {::getpid(), std::string(63, 'a') + "A"}, {::getpid(), std::string(63, 'a') + "g"},
    };
    for (const auto& [pid, token] : cases) EXPECT_EQ(watch(context, pid, 1.0, token), 2) << pid << " " << token;
}

TEST_F(SessionGuardTest, ParentAliveFollowsIdAndExactCreationTime) {
    const double created = services::own_identity(h.sim()).created;
    ASSERT_GT(created, 0.0);
    EXPECT_TRUE(parent_alive(h.sim(), ::getpid(), created));
    // The closest smaller double is already a mismatch: the times are compared exactly, without a
    // tolerance. This is why the creation time on the command line must read back as precisely the
    // recorded number.
    EXPECT_FALSE(parent_alive(h.sim(), ::getpid(), std::nextafter(created, 0.0)));  // a reused id
    EXPECT_FALSE(parent_alive(h.sim(), 0, created));
    // A process of the machine that cannot be inspected counts as alive.
    h.sim().put_process(Json{{"pid", 4000000001u}, {"name", "protegido.exe"}});
    EXPECT_TRUE(parent_alive(h.sim(), 4000000001u, 12.0));
    h.sim().remove_process(4000000001u);
    EXPECT_FALSE(parent_alive(h.sim(), 4000000001u, 12.0));
}

// Every case fails one of the conditions for a restoration while a change is really pending. The
// watcher must then answer 0 and leave the change, the record and the notice file as they were.
TEST_F(SessionGuardTest, WatchEndsQuietlyUnlessItsOwnActiveRecordOfThisBootAsks) {
    h.build(false);
    apply_saver();
    struct Case {
        const char* what;
        std::function<void(SessionGuardTest&)> setup;
        bool lock_free;
    };
    const std::vector<Case> cases = {
        {"Windows is shutting down", [](SessionGuardTest& t) {
             t.write_record(t.crashed_record(t.boot()));
             t.h.sim().update_state([](Json& s) {
                 // The record itself would ask for a restoration here; the shutdown alone has to
                 // prevent it.
                 s["shutting_down"] = true;
                 return true;
             });
         }, true},
        {"another instance holds the lock", [](SessionGuardTest& t) { t.write_record(t.crashed_record(t.boot())); },
         false},
        {"no record", [](SessionGuardTest&) {}, true},
        {"another token", [](SessionGuardTest& t) {
             Json r = t.crashed_record(t.boot());
             r["token"] = std::string(64, 'd');
             t.write_record(r);
         }, true},
        {"an orderly end", [](SessionGuardTest& t) {
             t.write_record(Json{{"token", TOKEN}, {"state", STATE_SHUTDOWN}, {"restart_requested", false},
                                 {"system_shutdown", true}});
         }, true},
        {"an authorised exit", [](SessionGuardTest& t) {
             t.write_record(Json{{"token", TOKEN}, {"state", STATE_EXITED}});
         }, true},
        {"another boot", [](SessionGuardTest& t) { t.write_record(t.crashed_record("1")); }, true},
        {"no restoration asked", [](SessionGuardTest& t) {
             Json r = t.crashed_record(t.boot());
             // A string and not the JSON value true, so it does not count as a request to restore.
             r["restore_on_termination"] = "true";
             t.write_record(r);
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes back what the first case set. Left in place, it would end each later case for the
        // wrong reason.
        h.sim().update_state([](Json& s) {
            s.erase("shutting_down");
            return true;
        });
        if (h.data_file_exists(RECORD_FILE)) h.sim().fs().remove_nofollow(h.data_path(RECORD_FILE));
        c.setup(*this);
        const auto before = h.read_data_file(RECORD_FILE);
        int released = 0;
        WatchContext context{h.sim(), h.data_dir(), [&] { return c.lock_free; }, [&] { ++released; },
                             [] { return std::unique_ptr<HeadlessBridge>(); }, [](double) {}};
        // Process 999999 does not exist, so the wait for the parent is over at once and the case
        // turns on the record, the lock or the shutdown.
        EXPECT_EQ(watch(context, 999999, 1.0, TOKEN), 0);
        EXPECT_EQ(h.read_data_file(RECORD_FILE), before);
        EXPECT_FALSE(h.api().power().pending().is_null()) << "restored";
        EXPECT_FALSE(h.data_file_exists(NOTICE_FILE));
    }
}

TEST_F(SessionGuardTest, WatchRestoresAndMarksTheRecord) {
    h.build(false);
    const std::string original = active_plan();
    apply_saver();
    write_record(crashed_record(boot()));
    int acquired = 0;
    int released = 0;
    // The comma expression counts the call and still answers true. The fifth callback is left
    // empty, and the restoration has to work without it.
    WatchContext context{h.sim(), h.data_dir(), [&] { return ++acquired, true; }, [&] { ++released; }, {},
                         [](double) {}};
    EXPECT_EQ(watch(context, 999999, 1.75e9, TOKEN), 0);
    EXPECT_EQ(active_plan(), original);
    const auto r = record();
    ASSERT_TRUE(r);
    // Only the state changes. The token, process id, creation time and boot checked below stay as
    // the crashed run wrote them, so the next start can still tell whose record it is.
    EXPECT_EQ((*r)["state"], STATE_RESTORED);
    EXPECT_EQ((*r)["token"], TOKEN);
    EXPECT_EQ((*r)["pid"], 999999);
    EXPECT_EQ((*r)["created"], 1.75e9);
    EXPECT_EQ((*r)["boot"], boot());
    EXPECT_EQ(acquired, 1);
    EXPECT_EQ(released, 1);
    const auto notice = read_record(h.sim(), h.data_dir(), NOTICE_FILE);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["message"], RESTORED_ALL);
}

TEST_F(SessionGuardTest, WatchTriesThreeTimesThenLeavesRestorePending) {
    h.build(false);
    apply_saver();
    write_record(crashed_record(boot()));
    // The plan was changed behind the program's back: restoration refuses and the item remains.
    h.sim().update_state([](Json& s) {
        // The current plan is now neither the original nor the one the program set, so putting the
        // original back would overwrite somebody else's choice. The refusal is lasting, which uses
        // up all the attempts.
        s["power"]["active_plan"] = std::string(services::diagnosis::GUID_HIGH_PERFORMANCE);
        return true;
    });
    int waits = 0;
    WatchContext context{h.sim(), h.data_dir(), [] { return true; }, [] {}, {}, [&](double s) {
                             EXPECT_EQ(s, POLL_S);
                             ++waits;
                         }};
    EXPECT_EQ(watch(context, 999999, 1.75e9, TOKEN), 0);
    EXPECT_EQ((*record())["state"], STATE_PENDING);
    // Waits fall between attempts, so three attempts make two waits. The parent is gone from the
    // start and adds none of its own.
    EXPECT_EQ(waits, ATTEMPTS - 1);
    const auto notice = read_record(h.sim(), h.data_dir(), NOTICE_FILE);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)["remaining"], true);
    EXPECT_EQ((*notice)["message"], RESTORED_SOME);
}

TEST_F(SessionGuardTest, AFailingRestorationLeavesTheWatcherNotice) {
    h.build(false);
    apply_saver();
    write_record(crashed_record(boot()));
    // Damaged only after the change was applied, so the watcher comes as far as restoring and
    // fails there. The notice then has just three keys, without results or a restored flag.
    h.write_data_file("power_adjustments.json", "{");
    velqora::testing::LogCapture log;
    WatchContext context{h.sim(), h.data_dir(), [] { return true; }, [] {}, {}, [](double) {}};
    EXPECT_EQ(watch(context, 999999, 1.75e9, TOKEN), 0);
    const auto notice = read_record(h.sim(), h.data_dir(), NOTICE_FILE);
    ASSERT_TRUE(notice);
    EXPECT_EQ(*notice, (Json{{"message", WATCHER_FAILED}, {"remaining", true}, {"preserved", true}}));
    EXPECT_EQ((*record())["state"], STATE_ACTIVE);  // left for the next start
    const auto errors = log.messages("velqora.recovery");
    ASSERT_FALSE(errors.empty());
    // rfind() with position 0 tests for a prefix; the rest of the line is left open.
    EXPECT_EQ(errors.back().rfind("Restauração independente requer recuperação na próxima abertura.", 0), 0u);
}

TEST_F(SessionGuardTest, ARecordTheWatcherCannotReadEndsItWithANoticeForTheNextStart) {
    h.build(false);
    apply_saver();
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"invalid", "{\"state\": \"active\""},
        {"not an object", "[\"active\"]"},
        {"oversized", "{\"state\": \"active\"}" + std::string(MAX_FILE_BYTES, ' ')},
        {"unreadable", ""},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        h.sim().clear_faults();
        // A notice from the case before would otherwise meet the check below even if this case
        // wrote none.
        if (h.data_file_exists(NOTICE_FILE)) h.sim().fs().remove_nofollow(h.data_path(NOTICE_FILE));
        // Empty text marks the case where the record is valid and reading it fails, in contrast to
        // the cases whose content is bad.
        if (text.empty()) {
            write_record(crashed_record(boot()));
            h.sim().arm_fault(fault("fail_read", "file:" + h.data_path(RECORD_FILE)));
        } else {
            h.write_data_file(RECORD_FILE, text);
        }
        velqora::testing::LogCapture log;
        int released = 0;
        WatchContext context{h.sim(), h.data_dir(), [] { return true; }, [&] { ++released; }, {}, [](double) {}};
        EXPECT_EQ(watch(context, 999999, 1.75e9, TOKEN), 0);
        // The lock is given back on this path too; a watcher that kept it would stand in the way
        // of the next start.
        EXPECT_EQ(released, 1);
        EXPECT_FALSE(h.api().power().pending().is_null()) << "restored";
        const auto notice = read_record(h.sim(), h.data_dir(), NOTICE_FILE);
        ASSERT_TRUE(notice);
        EXPECT_EQ(*notice, (Json{{"message", WATCHER_FAILED}, {"remaining", true}, {"preserved", true}}));
        const auto errors = log.messages("velqora.recovery");
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().rfind("Registro da sessão ilegível para o guardião independente (", 0), 0u) << errors.back();
    }
}

TEST_F(SessionGuardTest, AParentThatCannotBeInspectedIsGivenUpOnAfterTenMinutesInARow) {
    h.build(false);
    apply_saver();
    write_record(crashed_record(boot()));
    constexpr std::uint32_t PARENT = 4000000002u;
    constexpr std::uint64_t BORN = 133944736000000000ull;
    // Worked out with the program's own conversion, so it equals exactly the time the watcher
    // reads when the process entry carries BORN.
    const double created = services::created_seconds(BORN);
    // Puts the entry back without a creation time: the parent is then listed but cannot be
    // inspected, so it counts as alive and the watcher keeps polling.
    const auto closed = [&] { h.sim().put_process(Json{{"pid", PARENT}, {"name", "Velqora.exe"}}); };
    closed();
    struct Case {
        const char* what;
        int alive_at;  // the poll at which the parent can be inspected once; 0: never
        int polls;     // polls before the watcher gives up
    };
    // The limit is given in seconds and the cases count polls, so it is divided by the length of
    // one poll.
    const int limit = static_cast<int>(PARENT_CHECK_GIVE_UP_S / POLL_S);
    // One successful check starts the count again. In the second case the parent is readable after
    // poll 100 and closed again from poll 101, so the watcher gives up at 101 + limit and not at
    // limit.
    const std::vector<Case> cases = {
        {"never inspected", 0, limit},
        {"inspected once on the way", 100, 101 + limit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        closed();
        int polls = 0;
        velqora::testing::LogCapture log;
        WatchContext context{h.sim(), h.data_dir(), [] {
                                 ADD_FAILURE() << "took the lock";
                                 return true;
                             }, {}, {},
                             [&](double s) {
                                 ++polls;
                                 // Nothing really sleeps here, so the simulated clock is moved on
                                 // by the time the watcher asked to wait.
                                 h.advance_clock(s);
                                 // The counter is already 1 at the first comparison, so an
                                 // alive_at of 0 does not match. The other branch then runs at
                                 // poll 1 and puts back an entry that is already closed.
                                 if (polls == c.alive_at) {
                                     h.sim().put_process(Json{{"pid", PARENT}, {"name", "Velqora.exe"},
                                                              {"creation_time", BORN}});
                                 } else if (polls == c.alive_at + 1) {
                                     closed();
                                 }
                                 ASSERT_LE(polls, c.polls + 1) << "the watcher waits for ever";
                             }};
        EXPECT_EQ(watch(context, PARENT, created, TOKEN), 0);
        EXPECT_EQ(polls, c.polls);
        // Giving up is not a restoration: the parent may still be running, so the record stays
        // active, the lock is not taken and no notice is written.
        EXPECT_EQ((*record())["state"], STATE_ACTIVE) << "left for the next start to restore";
        EXPECT_FALSE(h.api().power().pending().is_null()) << "restored";
        EXPECT_FALSE(h.data_file_exists(NOTICE_FILE));
        const auto errors = log.messages("velqora.recovery");
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Guardião independente encerrado: o processo 4000000002 não pôde ser conferido", 0), 0u)
            << errors[0];
    }
    h.sim().remove_process(PARENT);
}

TEST_F(SessionGuardTest, ShuttingDownFollowsTheSystemMetric) {
    EXPECT_FALSE(windows_shutting_down(h.sim()));
    // Anything but a plain false counts as shutting down, as the text "x" shows.
    for (const auto& [value, expected] : std::vector<std::pair<Json, bool>>{{true, true}, {false, false}, {"x", true}}) {
        // The init capture makes a copy under a new name, because a structured binding cannot be
        // captured directly before C++20.
        h.sim().update_state([v = value](Json& s) {
            s["shutting_down"] = v;
            return true;
        });
        EXPECT_EQ(windows_shutting_down(h.sim()), expected) << value.dump();
    }
}

}  // namespace
}  // namespace velqora::session_guard
