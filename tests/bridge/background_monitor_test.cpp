// The background monitor of a bridge on a simulated machine. Rounds are driven by moving the
// machine's clock; only the stop tests rely on a real wait ending early.
#include "velqora/bridge/background_monitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "support/bridge_harness.hpp"
#include "support/lock_holder.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/bridge/web_bridge.hpp"

namespace velqora {
namespace {

using testing::BridgeHarness;
using testing::Holder;
using testing::LogCapture;

// Matches the level exactly, so asking for warn leaves critical lines out. The tests rely on this
// when they count warnings and critical lines separately.
std::vector<std::string> lines_at(const LogCapture& log, spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
        if (l.level == level) out.push_back(l.message);
    }
    return out;
}

// Searching with rfind from position 0 can match at the very start and nowhere else, so this is a
// prefix test. A line that merely contains the prefix further on adds 0.
std::size_t count_starting(const std::vector<std::string>& lines, const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// Fixture for the monitor tests. A test registers its steps first, then starts the monitor, then
// moves the simulated clock. Registering after the monitor has been started and stopped throws, as
// StartsOnceAndNeverAgainAfterAStop shows, so the order matters.
class Monitor : public ::testing::Test {
protected:
    DesktopAPI& api() { return h.api(); }
    BackgroundMonitor& monitor() { return h.api().monitor(); }
    // Moves the clock by one round and waits until the monitor finished it.
    void next_round() {
        // The round count is read first and both waits compare against it. With 4 finished rounds,
        // the helper waits for a fifth wait to begin, moves the clock, then waits for a fifth
        // round to finish. Moving the clock before the monitor is waiting could let the new wait
        // start from the later time, and the round would then not come due.
        const auto before = monitor().rounds();
        ASSERT_TRUE(BridgeHarness::eventually([&] { return monitor().waits() > before; }));
        h.advance_clock(MONITOR_ROUND_S);
        ASSERT_TRUE(BridgeHarness::eventually([&] { return monitor().rounds() > before; }));
    }
    // Zero pending steps means the first run is over, not that its steps ran: steps that were
    // skipped or dropped leave the count as well. ClosingEndsTheFirstRun settles this way with
    // nothing executed.
    void start_and_settle() {
        api().start_background_monitor();
        ASSERT_TRUE(BridgeHarness::eventually([&] { return monitor().first_run_pending() == 0; }));
    }

    BridgeHarness h;
};

// The labels give the expected position, and the steps are registered as 4, 1, 3, 2, so a monitor
// that followed registration order would fail. Step 3 has a check that returns false and must be
// left out.
TEST_F(Monitor, FirstRunRunsItsStepsInTheirOrderThroughTheLock) {
    std::vector<std::string> ran;
    std::mutex m;
    auto step = [&](const char* name) {
        return [&, name] {
            std::lock_guard lock(m);
            // A step that ran without the action lock would add a suffix to its label, so the one
            // comparison of the list below checks both the order and the lock.
            ran.push_back(std::string(name) + (api().action_busy() ? "" : " sem trava"));
            return Json();
        };
    };
    monitor().add_first_run(FirstRunStep::disable_profile_automation, "_disable_automation", step("4"));
    monitor().replace_first_run(FirstRunStep::recover_previous_session, step("1"));
    monitor().replace_first_run(FirstRunStep::recover_display_trial, step("3"), [] { return false; });
    monitor().add_first_run(FirstRunStep::remove_leftover_qos, "_stop_game_qos", step("2"));
    // Taken before the start. The three steps that run add two each, 3 x 2 = 6, and the step whose
    // check said no adds nothing.
    const auto generation = api().overview_generation();
    start_and_settle();
    std::lock_guard lock(m);
    EXPECT_EQ(ran, (std::vector<std::string>{"1", "2", "4"}));
    // Each step under the lock counts as a change for the overview, but not as a page change.
    EXPECT_EQ(api().overview_generation(), generation + 6);
    EXPECT_EQ(api().completed_changes(), 0u);
}

// A first-run step that can't get the lock in time gives up, stays pending and runs in the next
// round, once. The round steps hold back until the first run is finished.
TEST_F(Monitor, ABusyFirstRunStepIsRetriedInALaterRound) {
    std::atomic<int> recovered{0};
    std::atomic<int> ticks{0};
    monitor().replace_first_run(FirstRunStep::recover_previous_session, [&] {
        ++recovered;
        return Json();
    });
    monitor().add_round(RoundStep::game_session, "sessão do jogo", [&] { ++ticks; });
    LogCapture log;
    auto holder = std::make_unique<Holder>(api(), "_test_hold");  // an internal holder: no page change
    api().start_background_monitor();
    // The step has to be waiting for the lock before the clock moves. The clock stands still
    // otherwise, so a wait that began after the advance would not time out.
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api().action_waiters() == 1; }));
    h.advance_clock(MONITOR_FIRST_RUN_WAIT_S);
    ASSERT_TRUE(BridgeHarness::eventually([&] {
        return count_starting(lines_at(log, spdlog::level::warn), "Etapa inicial _recover_previous_session adiada") == 1;
    }));
    EXPECT_EQ(recovered.load(), 0);
    // The display trial's step waits behind the same holder.
    EXPECT_EQ(monitor().first_run_pending(), 2u);

    // With the lock free, a single round completes both pending steps and then runs its own round
    // steps, which is why the tick count is already 1 after it.
    holder->release();
    next_round();
    EXPECT_EQ(recovered.load(), 1);
    EXPECT_EQ(monitor().first_run_pending(), 0u);
    // The rounds waited for the first run and go on after it.
    EXPECT_EQ(ticks.load(), 1);
    next_round();
    EXPECT_EQ(recovered.load(), 1);
    EXPECT_EQ(ticks.load(), 2);
}

// The difference from the busy case is the holder's name: this one counts as a page change once
// released. The steps still pending are then given up instead of retried, and one warning names
// both of them.
TEST_F(Monitor, AFirstRunStepIsDroppedOnceAPageChangeCompleted) {
    std::atomic<int> recovered{0};
    std::atomic<int> ticks{0};
    monitor().replace_first_run(FirstRunStep::recover_previous_session, [&] {
        ++recovered;
        return Json();
    });
    monitor().add_round(RoundStep::automatic_cleanup, "limpeza automática", [&] { ++ticks; });
    LogCapture log;
    auto holder = std::make_unique<Holder>(api(), "apply_power_plan");
    api().start_background_monitor();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api().action_waiters() == 1; }));
    h.advance_clock(MONITOR_FIRST_RUN_WAIT_S);
    ASSERT_TRUE(BridgeHarness::eventually([&] {
        return count_starting(lines_at(log, spdlog::level::warn), "Etapa inicial _recover_previous_session adiada") == 1;
    }));
    holder->release();
    // The change counts when the holder lets go, so this has to be checked after the release and
    // before the next round acts on it.
    EXPECT_EQ(api().completed_changes(), 1u);
    next_round();
    EXPECT_EQ(recovered.load(), 0);
    EXPECT_EQ(monitor().first_run_pending(), 0u);
    EXPECT_EQ(count_starting(lines_at(log, spdlog::level::warn), "Etapas iniciais não executadas (_recover_previous_session, _recover_display_trial)"),
              1u);
    EXPECT_EQ(ticks.load(), 1);
}

// A round step that throws must not stop the steps after it or the thread: three rounds with a
// failing QoS step still give three runs of the later one. The flag is atomic because the test
// sets it while the monitor thread reads it.
TEST_F(Monitor, AFailingCheckDoesNotEndTheMonitor) {
    std::atomic<int> later{0};
    std::atomic<bool> changed{false};
    std::string thread_name;
    monitor().add_round(RoundStep::qos_rules, "regras de QoS", [&] {
        thread_name = logging::current_thread_name();
        throw std::runtime_error(changed ? "estado ilegível" : "estado indisponível");
    });
    monitor().add_round(RoundStep::game_session, "sessão do jogo", [&] { ++later; });
    LogCapture log;
    start_and_settle();
    for (int i = 0; i < 3; ++i) next_round();
    EXPECT_TRUE(monitor().running());
    EXPECT_EQ(later.load(), 3);
    EXPECT_EQ(thread_name, "velqora-monitor");
    // One critical line naming the thread; the same failure again is not repeated every 2 s.
    auto critical = lines_at(log, spdlog::level::critical);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_EQ(critical[0].rfind("Verificação regras de QoS do monitor falhou na thread velqora-monitor", 0), 0u)
        << critical[0];
    EXPECT_NE(critical[0].find("estado indisponível"), std::string::npos);
    // Another failure is logged at once; the same one again after a while, with its count.
    changed = true;
    next_round();
    // Rounds 1 to 3 share one text and give one line. Round 4 has a new text and gives the second
    // line, and round 5 repeats it and is just counted. The round after the long advance writes
    // the third line with a repetition count of 1.
    next_round();
    EXPECT_EQ(lines_at(log, spdlog::level::critical).size(), 2u);
    // next_round moves the clock by one round only, so its first half is done by hand here: more
    // waits than rounds means the monitor is waiting and will notice the longer advance.
    ASSERT_TRUE(BridgeHarness::eventually([&] { return monitor().waits() > monitor().rounds(); }));
    h.advance_clock(MONITOR_REPEAT_LOG_S);
    ASSERT_TRUE(BridgeHarness::eventually([&] { return lines_at(log, spdlog::level::critical).size() == 3u; }));
    EXPECT_NE(lines_at(log, spdlog::level::critical)[2].find("Repetições desde o último registro: 1."),
              std::string::npos);
}

TEST_F(Monitor, AFailingFirstRunCheckIsRetried) {
    std::atomic<int> checks{0};
    std::atomic<int> ran{0};
    monitor().replace_first_run(
        FirstRunStep::recover_display_trial,
        [&] {
            ++ran;
            return Json();
        },
        [&]() -> bool {
            // Fails on the first call and agrees from the second on. A check that throws is
            // therefore not taken as a no, which would have dropped the step.
            if (++checks == 1) throw std::runtime_error("registro ilegível");
            return true;
        });
    LogCapture log;
    // start_and_settle would not work here: the step stays pending after its failed check until a
    // round passes, and the clock has not moved yet.
    api().start_background_monitor();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return checks.load() == 1; }));
    EXPECT_EQ(ran.load(), 0);
    next_round();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(lines_at(log, spdlog::level::critical).size(), 1u);
}

// The round step takes the lock itself through action, and each run that gets it adds two to the
// overview generation. It is internal, so the count of completed page changes stays at 0.
TEST_F(Monitor, LockedRoundStepsAreChangesForTheOverview) {
    monitor().add_round(RoundStep::profile_automation, "automação", [&] {
        api().action("_automation_tick", [] { return Json(); });
    });
    start_and_settle();
    const auto generation = api().overview_generation();
    next_round();
    EXPECT_EQ(api().overview_generation(), generation + 2);
    // A round step that finds the lock taken is answered busy and simply runs in a later round.
    {
        Holder holder(api(), "_test_hold");
        // Read after the holder has the lock, so the holder's own effect on the generation is
        // already included and any further difference would come from the round step.
        const auto held_generation = api().overview_generation();
        next_round();
        EXPECT_EQ(api().overview_generation(), held_generation);
    }
    EXPECT_EQ(api().completed_changes(), 0u);
}

// The limit passed to stop is half a round of real time, so a true result shows that the thread
// ended early. The unchanged tick count shows that stopping does not squeeze in another round.
TEST_F(Monitor, StopsWithinItsWait) {
    std::atomic<int> ticks{0};
    monitor().add_round(RoundStep::game_session, "sessão do jogo", [&] { ++ticks; });
    start_and_settle();
    next_round();
    // The clock stands still: only the stop signal can end the wait before the real-time slice.
    EXPECT_TRUE(monitor().stop(MONITOR_ROUND_S / 2));
    EXPECT_FALSE(monitor().running());
    EXPECT_TRUE(api().monitor_stop().is_set());
    EXPECT_EQ(ticks.load(), 1);
}

TEST_F(Monitor, StopEndsAFirstRunWaitForTheLock) {
    std::atomic<int> ran{0};
    monitor().replace_first_run(FirstRunStep::recover_previous_session, [&] {
        ++ran;
        return Json();
    });
    Holder holder(api(), "_test_hold");
    api().start_background_monitor();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return api().action_waiters() == 1; }));
    EXPECT_TRUE(api().stop_background_monitor());
    // The holder still has the lock at this point, so the waiter can only have left because of the
    // stop signal. After the release the step still must not run.
    EXPECT_EQ(api().action_waiters(), 0);
    holder.release();
    EXPECT_EQ(ran.load(), 0);
}

// Registered as session, overlay, QoS but expected the other way round, so StopStep decides the
// order. The suffixes would reveal wrong timing: the QoS step runs before the signal is set, and
// the session step after the thread has ended.
TEST_F(Monitor, StoppingRunsItsStepsAroundTheSignalAndGoesOnAfterAFailure) {
    std::vector<std::string> order;
    std::mutex m;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(m);
        order.push_back(what);
    };
    monitor().add_stop(StopStep::game_session, "sessão do jogo",
                       [&] { note(std::string("sessão") + (monitor().running() ? " com thread" : "")); });
    monitor().add_stop(StopStep::overlay, "overlay", [&]() {
        note("overlay");
        throw std::runtime_error("overlay preso");
    });
    monitor().add_stop(StopStep::session_qos, "QoS da sessão",
                       [&] { note(std::string("qos") + (api().monitor_stop().is_set() ? " depois do sinal" : "")); });
    start_and_settle();
    // Captured from here so that warnings from the start don't count. The single warning expected
    // is the one for the overlay step that throws.
    LogCapture log;
    EXPECT_TRUE(api().stop_background_monitor());
    EXPECT_EQ(order, (std::vector<std::string>{"qos", "overlay", "sessão"}));
    EXPECT_EQ(lines_at(log, spdlog::level::warn).size(), 1u);
    // A second stop does nothing more.
    EXPECT_TRUE(api().stop_background_monitor());
    EXPECT_EQ(order.size(), 3u);
}

// The second start changes nothing, and a start after the stop leaves the monitor down, so the
// first-run step is counted once over all three calls.
TEST_F(Monitor, StartsOnceAndNeverAgainAfterAStop) {
    std::atomic<int> first{0};
    monitor().replace_first_run(FirstRunStep::recover_previous_session, [&] {
        ++first;
        return Json();
    });
    api().start_background_monitor();
    api().start_background_monitor();
    ASSERT_TRUE(BridgeHarness::eventually([&] { return monitor().first_run_pending() == 0; }));
    EXPECT_TRUE(api().stop_background_monitor());
    api().start_background_monitor();
    EXPECT_FALSE(monitor().running());
    EXPECT_EQ(first.load(), 1);
    EXPECT_THROW(monitor().add_round(RoundStep::qos_rules, "tarde", [] {}), std::logic_error);
}

TEST_F(Monitor, DestroyingTheBridgeStopsARunningMonitor) {
    std::atomic<int> stopped{0};
    monitor().add_stop(StopStep::frame_capture, "captura de quadros", [&] { ++stopped; });
    start_and_settle();
    // Destroyed inside the test body, while the counter the stop step refers to still exists and
    // can be checked.
    h.destroy();
    EXPECT_EQ(stopped.load(), 1);
}

TEST_F(Monitor, ClosingEndsTheFirstRun) {
    std::atomic<int> ran{0};
    monitor().replace_first_run(FirstRunStep::recover_previous_session, [&] {
        ++ran;
        return Json();
    });
    monitor().add_first_run(FirstRunStep::disable_profile_automation, "_disable_automation", [&] {
        ++ran;
        return Json();
    });
    // Closing comes before the start, so both steps are still pending when the monitor looks at
    // them. They leave the list without running, which lets start_and_settle return.
    api().stop_accepting(false);
    start_and_settle();
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace velqora
