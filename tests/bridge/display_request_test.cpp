// The monitor's requests through the bridge: the inventory with its proposal, the refusal while a
// game runs, the trial confirmed and restored, the restoration page's "display:" choice, and the
// first run's recovery of a trial a previous run left.
#include <gtest/gtest.h>

#include "bridge_harness.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/bridge/restore_owners.hpp"
#include "velqora/platform/sim/sim_displays.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/diagnostics/display_adjustment.hpp"

namespace velqora::testing {
namespace {

namespace trial = services::display_adjustment;

// With the escapes resolved this is \\.\DISPLAY1, the form in which Windows names a display
// device.
const std::string PRIMARY = "\\\\.\\DISPLAY1";

// A watcher process that never exits, so a trial does not find its watcher gone while a test runs.
class Ready final : public platform::Launched {
public:
    std::uint32_t pid() const override { return 4242; }
    bool exited() override { return false; }
};

class DisplayRequests : public ::testing::Test {
protected:
    // Brings the machine to a state in which a trial is possible: one display fewer, no game
    // running and a rate below the best one. It runs before a test first uses the bridge, so the
    // options are in place by then.
    void SetUp() override {
        h.sim().update_state([](Json& state) {
            state["displays"].erase(1);
            Json kept = Json::array();
            for (const Json& p : state["processes"]) {
                // Drops the game and Java processes from the simulated desktop, because a running
                // game refuses the trial, as a test below shows.
                const std::string name = p.value("name", "");
                if (name != "cs2.exe" && name != "javaw.exe" && name != "java.exe") kept.push_back(p);
            }
            state["processes"] = kept;
            return true;
        });
        // Starts at 60 Hz, which leaves 165 Hz as a higher rate to propose.
        platform::sim::set_display_rate(h.sim(), PRIMARY, 60);
        auto& options = h.options().display;
        // Moves the simulated clock on and does not sleep, so the tests take no real time.
        options.pause = [this](double seconds) { h.advance_clock(seconds); };
        options.expiry_wait = [](double, const std::function<bool()>&) { return false; };
        // The watcher as a name: it marks the trial ready the moment it is started.
        options.launch = [this](const std::string& id) -> std::unique_ptr<platform::Launched> {
            trial::DisplayAdjustment watcher(h.sim(), h.data_path(trial::RECORD_FILE));
            // The lock is held over both the read and the write, so no other writer can change the
            // record between them.
            const trial::DisplayAdjustment::Lock held = watcher.lock();
            // The record must already be on disk when the watcher is launched; the result is used
            // without a check.
            Json record = *watcher.read();
            // Only the trial that was launched is marked. A record with another id is written back
            // as it was.
            if (record["id"] == id) record["ready"] = true;
            watcher.write(record);
            return std::make_unique<Ready>();
        };
    }

    std::uint32_t rate() { return *platform::sim::display_rate(h.sim(), PRIMARY); }
    // Gives null when there is no record file, which is how a test sees that no trial was begun.
    Json record() {
        const auto text = h.read_data_file(trial::RECORD_FILE);
        return text ? Json::parse(*text) : Json();
    }
    // A record a previous run left, its owner gone.
    void left_record(const std::string& state) {
        const services::ProcessFacts own = services::own_identity(h.sim());
        const Json mode60 = {{"width", 2560}, {"height", 1440}, {"bpp", 32}, {"hz", 60}, {"interlaced", false}};
        Json mode165 = mode60;
        mode165["hz"] = 165;
        // The process id is the test's own, but the start time is one off. The pair therefore
        // matches no living process, just as when an id has been given to a new process, and the
        // owner counts as gone.
        const Json doc = {{"id", std::string(32, 'b')}, {"display", PRIMARY},   {"before", mode60},
                          {"after", mode165},          {"schema", 1},         {"state", state},
                          {"owner", own.pid},          {"owner_start", own.created + 1}, {"deadline", 1.0},
                          {"ready", true}};
        h.write_data_file(trial::RECORD_FILE, doc.dump());
        // Puts the display at the rate the record calls "after". A restoration then shows as a
        // change from 165 to 60.
        platform::sim::set_display_rate(h.sim(), PRIMARY, 165);
    }
    void first_run(bool after_crash) {
        h.api().set_session_resume(after_crash, false);
        // Replaces the session's own recovery with an empty step, so a restored rate in these
        // tests does not come from there.
        h.api().monitor().replace_first_run(FirstRunStep::recover_previous_session, [] { return Json::array(); });
        h.api().start_background_monitor();
        // A failed assertion leaves only this helper; the calling test goes on to its own checks.
        ASSERT_TRUE(BridgeHarness::eventually([&] { return h.api().monitor().first_run_pending() == 0; }));
        h.api().stop_background_monitor();
    }

    BridgeHarness h;
};

TEST_F(DisplayRequests, AnalyseApplyConfirmAndRestore) {
    const auto changes = h.api().completed_changes();
    Json reply = h.call("analyze_display");
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    const Json proposal = reply["data"]["proposal"];
    EXPECT_EQ(proposal["after"]["hz"], 165);
    // A search from the end limited to position 0 returns 0 only when the message starts with
    // these words.
    EXPECT_EQ(reply["data"]["message"].get<std::string>().rfind("Maior frequência pode deixar", 0), 0u);
    EXPECT_EQ(h.api().completed_changes(), changes) << "an analysis is no change";

    // With false the display is read again without a proposal. The argument has to be a boolean,
    // so the string below is refused.
    reply = h.call("analyze_display", Json::array({false}));
    EXPECT_EQ(reply["data"]["proposal"], nullptr);
    EXPECT_EQ(reply["data"]["proposal_message"], "Tela atualizada. Analise para revisar as frequências disponíveis.");
    EXPECT_EQ(h.call("analyze_display", Json::array({"sim"}))["error"], "Modo de leitura inválido.");

    // Analysed again because the last good reply carried no proposal, and applying needs the id of
    // one.
    reply = h.call("analyze_display");
    const Json id = reply["data"]["proposal"]["id"];
    reply = h.call("apply_display", Json::array({id, true}));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["data"]["state"], "trial");
    EXPECT_EQ(rate(), 165u);
    EXPECT_EQ(h.call("display_state")["data"]["seconds"], 15);
    EXPECT_EQ(h.call("confirm_display", Json::array({id, true}))["data"]["state"], "confirmed");

    // Without the confirmation nothing is restored, so the same request with true still has
    // something to undo.
    EXPECT_EQ(h.call("restore_display", Json::array({false}))["error"], "Confirme voltar à frequência original.");
    reply = h.call("restore_display", Json::array({true}));
    EXPECT_EQ(reply["data"][0]["status"], "done");
    EXPECT_EQ(rate(), 60u);
    EXPECT_EQ(h.call("display_state")["data"]["state"], "restored");
}

TEST_F(DisplayRequests, ARunningGameRefusesTheTrial) {
    h.sim().update_state([](Json& state) {
        state["processes"].push_back(Json{{"pid", 9100}, {"name", "VALORANT-Win64-Shipping.exe"}});
        return true;
    });
    // The game is already running here and the analysis still gives a proposal; only applying it
    // is refused.
    const Json id = h.call("analyze_display")["data"]["proposal"]["id"];
    const Json reply = h.call("apply_display", Json::array({id, true}));
    EXPECT_EQ(reply["error"], "Feche jogos e pare a captura antes de testar o monitor.");
    // Refused before anything was written, so no later start finds a trial to recover.
    EXPECT_EQ(record(), nullptr);
    EXPECT_EQ(rate(), 60u);
}

TEST_F(DisplayRequests, TheRestorationPageOffersTheTrialAsOneChoice) {
    left_record("confirmed");
    const Json inspected = h.call("inspect_restore");
    ASSERT_EQ(inspected["ok"], true) << inspected.dump();
    bool offered = false;
    for (const Json& c : inspected["data"]["choices"]) offered = offered || c["id"] == "display:" + std::string(32, 'b');
    EXPECT_TRUE(offered) << inspected.dump();
    // The choice is the prefix "display:" followed by the trial's id of 32 characters, exactly as
    // the inspection offered it.
    const Json reply = h.call("restore", Json::array({true, Json::array({"display:" + std::string(32, 'b')})}));
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(rate(), 60u);
    EXPECT_EQ(record()["state"], "restored");
}

TEST_F(DisplayRequests, TheFirstRunAfterACrashKeepsAnUnconfirmedTrialUnlessPrepared) {
    struct Case {
        const char* name;
        const char* state;
        bool after_crash;
        bool restored;
    };
    // Only one combination leaves the rate at 165: a trial after a crash. A prepared record is
    // undone even then, and after a plain start even a confirmed rate goes back to 60.
    const Case cases[] = {
        {"after a crash, trial", "trial", true, false},
        {"after a crash, prepared", "prepared", true, true},
        {"plain start, trial", "trial", false, true},
        {"plain start, confirmed", "confirmed", false, true},
    };
    for (const Case& c : cases) {
        // Each case needs a new bridge that finds the record at its start. Writing the record also
        // sets the rate back to 165 after a case that restored it.
        if (h.built()) h.destroy();
        left_record(c.state);
        first_run(c.after_crash);
        EXPECT_EQ(record()["state"], c.restored ? "restored" : c.state) << c.name;
        EXPECT_EQ(rate(), c.restored ? 60u : 165u) << c.name;
    }
}

TEST_F(DisplayRequests, AConfirmedRateCountsAsAppliedForAKeptSession) {
    h.write_settings({{"keep_adjustments", 1}});
    left_record("confirmed");
    bool windows_restored = false;
    // A second owner with one applied change. Its restoring function only sets the flag, which
    // tells whether the recovery undid the session or kept it.
    h.api().add_restore_owner(journal_owner(
        RestoreOrder::companions, "Programas e drivers",
        [&] {
            windows_restored = true;
            return Json::array();
        },
        [] { return Json::array({Json{{"id", "x"}, {"title", "Programa"}, {"state", "applied"}}}); }));
    // With the setting on and a confirmed rate, the recovery has nothing to report: the other
    // owner is not called and the rate stays at 165.
    EXPECT_EQ(h.api().recover_previous_session(), Json::array());
    EXPECT_FALSE(windows_restored);
    EXPECT_EQ(rate(), 165u);
    // Any other state of the trial's record is not a lasting change.
    left_record("conflict");
    (void)h.api().recover_previous_session();
    // Only the record's state differs from the first recovery. With "conflict" the rate no longer
    // counts as applied, so the session is not kept and the other owner is restored.
    EXPECT_TRUE(windows_restored);
}

}  // namespace
}  // namespace velqora::testing
