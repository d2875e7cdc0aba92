#pragma once
// The monitor thread of the window role (`velqora-monitor`): one first run that recovers what a
// previous session left behind, then a round every 2 s that moves the time-driven services on.
//
// The monitor knows nothing about services. Whoever wires a service registers its steps here at
// the same place, so a step exists exactly when its service does. Steps that change anything
// run through the bridge's action lock (the `Locked` callback).
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/clock.hpp"

namespace velqora {

inline constexpr const char* MONITOR_THREAD_NAME = "velqora-monitor";
inline constexpr double MONITOR_ROUND_S = 2.0;
// How long one first-run step waits for the action lock before it is put off to the next round.
inline constexpr double MONITOR_FIRST_RUN_WAIT_S = 10.0;
// How long stop_background_monitor waits for the thread to end.
inline constexpr double MONITOR_JOIN_S = 10.0;
// A check that keeps failing the same way is logged again only after this long.
inline constexpr double MONITOR_REPEAT_LOG_S = 300.0;

// The monitor's stop signal (`monitor_stop`): an event that starts unset and stays set. Others
// (the window's background start) read it too. A nudge wakes the waiters without setting it, so
// that they look at a clock that was moved.
class MonitorSignal {
public:
    void set();
    bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }
    void nudge();
    // Counts the nudges; take it before reading the clock, so a nudge in between is not missed.
    std::uint64_t nudges() const;
    // Waits until the signal is set, nudged after `seen` nudges, or `seconds` of real time
    // passed; true when set.
    bool wait(double seconds, std::uint64_t seen) const;
    bool wait(double seconds) const { return wait(seconds, nudges()); }

private:
    std::atomic<bool> set_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::uint64_t nudges_ = 0;
};

// The fixed order of the first-run steps.
enum class FirstRunStep {
    recover_previous_session = 1,
    remove_leftover_qos = 2,
    recover_display_trial = 3,
    disable_profile_automation = 4,
};

// The fixed order of the steps of each round.
enum class RoundStep {
    game_restorations = 1,
    automatic_cleanup = 2,
    profile_automation = 3,
    benchmark_hotkeys = 4,
    qos_rules = 5,
    game_session = 6,
};

// The fixed order of what stopping the monitor stops: `before_signal` steps run before the stop
// signal is set, the others after the thread ended (or gave up waiting for it).
enum class StopStep {
    session_qos = 1,           // before the signal
    benchmark_hotkeys = 2,
    overlay = 3,
    frame_capture = 4,
    game_session = 5,
};

class BackgroundMonitor {
public:
    // Runs `operation` for the internal request `request` under the action lock, waiting at most
    // `wait_s` for it; answers the reply envelope.
    using Locked = std::function<Json(const std::string& request, const std::function<Json()>& operation, double wait_s)>;

    struct Hooks {
        Locked locked;
        // How many changing requests of the page have completed so far.
        std::function<std::uint64_t()> completed_changes;
        // Called once the stop signal is set, so that a first-run step waiting for the lock gives
        // up at once.
        std::function<void()> wake_lock_waiters;
    };

    BackgroundMonitor(platform::Clock& clock, Hooks hooks);
    ~BackgroundMonitor();
    BackgroundMonitor(const BackgroundMonitor&) = delete;
    BackgroundMonitor& operator=(const BackgroundMonitor&) = delete;

    // --- wiring (before start) ---

    // `request` names the step for the action lock and the log (an internal name, beginning with
    // "_"); `wanted`, when given, decides at the first run whether the step applies at all.
    void add_first_run(FirstRunStep order, std::string request, std::function<Json()> operation,
                       std::function<bool()> wanted = {});
    // A round step does its own checks and takes the action lock itself where it changes
    // anything; an exception that escapes it is logged and the monitor goes on.
    // Puts another operation in the place of a wired first-run step, keeping its name (a test's
    // probe in the place of the bridge's own).
    void replace_first_run(FirstRunStep order, std::function<Json()> operation, std::function<bool()> wanted = {});
    void add_round(RoundStep order, std::string label, std::function<void()> step);
    void add_stop(StopStep order, std::string label, std::function<void()> step);

    // --- life ---

    // Starts the thread once; later calls (also after a stop) do nothing.
    void start();
    // Stops the monitor: the steps before the signal, the signal, then waits at most `join_s`
    // for the thread, then the remaining stop steps. True when no thread is left running.
    bool stop(double join_s = MONITOR_JOIN_S);
    // Makes every wait of the monitor look at the clock again now.
    void nudge() { signal_.nudge(); }

    MonitorSignal& signal() { return signal_; }
    bool started() const;
    bool running() const;
    // Completed rounds (not counting the first run).
    std::uint64_t rounds() const noexcept { return rounds_.load(std::memory_order_acquire); }
    // Times the monitor began waiting for a round, its due time taken: while it waits for the
    // next round this is rounds() + 1.
    std::uint64_t waits() const noexcept { return waits_.load(std::memory_order_acquire); }
    // First-run steps still to be tried.
    std::size_t first_run_pending() const;

private:
    struct Initial {
        std::string request;
        std::function<Json()> operation;
        std::function<bool()> wanted;
        bool done = false;
    };
    struct Named {
        std::string label;
        std::function<void()> step;
    };
    struct Repeat {
        std::string description;
        double logged_at = 0;
        std::uint64_t suppressed = 0;
    };

    void body();
    // True when the first run has nothing left to do.
    bool first_run(bool retry);
    void round();
    // Waits until the next round is due on the clock; true when the signal was set.
    bool wait_round(double due);
    void report_failure(const std::string& label, std::exception_ptr error);
    void run_stop_steps(bool before_signal);

    platform::Clock& clock_;
    Hooks hooks_;
    MonitorSignal signal_;

    mutable std::mutex mutex_;  // the step lists (wiring) and the thread object
    std::map<int, Initial> initial_;
    std::map<int, Named> rounds_steps_;
    std::map<int, Named> stop_steps_;
    std::thread thread_;
    bool started_ = false;
    bool stopped_ = false;

    mutable std::mutex end_mutex_;
    std::condition_variable end_cv_;
    bool ended_ = false;

    std::atomic<std::uint64_t> rounds_{0};
    std::atomic<std::uint64_t> waits_{0};
    std::atomic<std::size_t> pending_{0};
    std::map<std::string, Repeat> repeats_;  // monitor thread only
};

}  // namespace velqora
