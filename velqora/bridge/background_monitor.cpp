/*
 * Runs one thread that works through the first-run steps until none is left, then repeats the
 * round steps, with a wait on the platform clock before each round. First-run and round steps are
 * registered before start(), in maps whose enum keys give the running order; the thread then reads
 * both maps without a lock, because registration is refused once started_ is set. stop() runs the
 * stop steps around the signal that ends the thread. mutex_ covers wiring and the thread object,
 * end_mutex_ only the ended_ flag.
 */
#include "velqora/bridge/background_monitor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "velqora/base/logging.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/bridge/web_bridge.hpp"

namespace velqora {

namespace {

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.web"); }

std::chrono::steady_clock::duration real_seconds(double seconds) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

// ---- MonitorSignal ----

void MonitorSignal::set() {
    {
        // The flag is atomic for is_set(), but it is stored under the mutex so that a waiter
        // between testing its condition and falling asleep cannot miss the notification.
        std::lock_guard lock(mutex_);
        set_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
}

// A count instead of a flag: a waiter that took an older count notices the nudge even when it came
// before the wait began, and nothing has to be reset.
void MonitorSignal::nudge() {
    {
        std::lock_guard lock(mutex_);
        ++nudges_;
    }
    cv_.notify_all();
}

std::uint64_t MonitorSignal::nudges() const {
    std::lock_guard lock(mutex_);
    return nudges_;
}

// A nudge and a timeout both answer false, so the caller has to read its clock again to tell
// whether its time has come.
bool MonitorSignal::wait(double seconds, std::uint64_t seen) const {
    if (is_set()) return true;
    // Written as a negation so that NaN also returns at once.
    if (!(seconds > 0)) return false;
    std::unique_lock lock(mutex_);
    // Capped at an hour of real time, which keeps the conversion to clock ticks in range; a longer
    // wait returns false early.
    cv_.wait_for(lock, real_seconds(std::min(seconds, 3600.0)),
                 [&] { return set_.load(std::memory_order_acquire) || nudges_ != seen; });
    return set_.load(std::memory_order_acquire);
}

// ---- BackgroundMonitor ----

BackgroundMonitor::BackgroundMonitor(platform::Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {
    // wake_lock_waiters may be left out; stop() tests it before the call.
    if (!hooks_.locked || !hooks_.completed_changes) throw std::invalid_argument("monitor hooks missing");
}

BackgroundMonitor::~BackgroundMonitor() {
    // Never leave the thread running over a destroyed owner: after the bounded wait, wait on.
    std::unique_lock lock(mutex_);
    // A monitor that was never started, or whose thread was already joined, ends here without
    // running stop steps.
    if (!thread_.joinable()) return;
    // stop() takes mutex_ itself, and the mutex is not recursive.
    lock.unlock();
    if (!stop()) {
        log()->error("Monitor em segundo plano ainda ativo no encerramento; aguardando a etapa atual.");
    }
    lock.lock();
    if (thread_.joinable()) thread_.join();
}

void BackgroundMonitor::add_first_run(FirstRunStep order, std::string request, std::function<Json()> operation,
                                      std::function<bool()> wanted) {
    std::lock_guard lock(mutex_);
    if (started_) throw std::logic_error("monitor steps are wired before the monitor starts");
    if (request.empty() || request.front() != '_') throw std::logic_error("first-run steps use internal request names");
    if (!operation) throw std::logic_error("first-run step without operation");
    // emplace leaves an existing step untouched, so on a duplicate `it` points at the earlier one
    // and the error names that one.
    const auto [it, added] =
        initial_.emplace(static_cast<int>(order), Initial{std::move(request), std::move(operation), std::move(wanted)});
    if (!added) throw std::logic_error("first-run step registered twice: " + it->second.request);
    // Nothing has run yet, so every registered step is pending; first_run() counts down from here.
    pending_.store(initial_.size(), std::memory_order_release);
}

void BackgroundMonitor::replace_first_run(FirstRunStep order, std::function<Json()> operation,
                                          std::function<bool()> wanted) {
    std::lock_guard lock(mutex_);
    if (started_) throw std::logic_error("monitor steps are wired before the monitor starts");
    if (!operation) throw std::logic_error("first-run step without operation");
    const auto it = initial_.find(static_cast<int>(order));
    if (it == initial_.end()) throw std::logic_error("no first-run step to replace");
    // The request name and the pending count stay as they were. Leaving out `wanted` drops the
    // earlier condition, and the step then applies unconditionally.
    it->second.operation = std::move(operation);
    it->second.wanted = std::move(wanted);
}

// The label is also the key under which report_failure() counts repeats, so two steps with the
// same label would share one count.
void BackgroundMonitor::add_round(RoundStep order, std::string label, std::function<void()> step) {
    std::lock_guard lock(mutex_);
    if (started_) throw std::logic_error("monitor steps are wired before the monitor starts");
    if (!step) throw std::logic_error("round step without body");
    const auto [it, added] = rounds_steps_.emplace(static_cast<int>(order), Named{std::move(label), std::move(step)});
    if (!added) throw std::logic_error("round step registered twice: " + it->second.label);
}

void BackgroundMonitor::add_stop(StopStep order, std::string label, std::function<void()> step) {
    std::lock_guard lock(mutex_);
    // Tests stopped_, not started_: stop steps may still be added while the thread runs, since
    // they are read under mutex_ and only by stopping.
    if (stopped_) throw std::logic_error("monitor already stopped");
    if (!step) throw std::logic_error("stop step without body");
    const auto [it, added] = stop_steps_.emplace(static_cast<int>(order), Named{std::move(label), std::move(step)});
    if (!added) throw std::logic_error("stop step registered twice: " + it->second.label);
}

void BackgroundMonitor::start() {
    std::lock_guard lock(mutex_);
    // A stop() that came first also prevents the thread from ever being created.
    if (started_ || stopped_) return;
    started_ = true;
    thread_ = logging::start_thread(MONITOR_THREAD_NAME, [this] {
        // Marks the end on every way out of body(), an exception included. stop() waits for this
        // flag because std::thread has no join with a time limit.
        struct Ended {
            BackgroundMonitor* self;
            ~Ended() {
                {
                    std::lock_guard end(self->end_mutex_);
                    self->ended_ = true;
                }
                self->end_cv_.notify_all();
            }
        } ended{this};
        body();
    });
}

bool BackgroundMonitor::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

bool BackgroundMonitor::running() const {
    {
        std::lock_guard lock(mutex_);
        if (!started_) return false;
    }
    std::lock_guard end(end_mutex_);
    return !ended_;
}

std::size_t BackgroundMonitor::first_run_pending() const { return pending_.load(std::memory_order_acquire); }

bool BackgroundMonitor::stop(double join_s) {
    bool first_stop = false;
    {
        std::lock_guard lock(mutex_);
        // Only the first caller runs the stop steps. Later callers signal and wait again, so a
        // call after a timed-out stop can still join the thread and answer true.
        first_stop = !stopped_;
        stopped_ = true;
    }
    if (first_stop) run_stop_steps(true);
    signal_.set();
    // Comes after the signal, because a waiter woken earlier could find it unset and go back to
    // waiting.
    if (hooks_.wake_lock_waiters) hooks_.wake_lock_waiters();

    // Stays true when there is no thread to wait for.
    bool ended = true;
    bool from_itself = false;
    {
        std::unique_lock lock(mutex_);
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
            // Asked from one of its own steps: the thread ends after this round; it cannot wait
            // for itself.
            ended = false;
            from_itself = true;
        } else if (thread_.joinable()) {
            // Released for the wait, which would otherwise block steps and other callers that need
            // mutex_ for up to join_s.
            lock.unlock();
            std::unique_lock end(end_mutex_);
            ended = end_cv_.wait_for(end, real_seconds(std::max(join_s, 0.0)), [this] { return ended_; });
            end.unlock();
            lock.lock();
            // Tested again because another stop() may have joined while mutex_ was free. The join
            // is short: ended_ is set as the thread function leaves.
            if (ended && thread_.joinable()) thread_.join();
        }
    }
    if (!ended && !from_itself) log()->error("Monitor em segundo plano não terminou em {} s; a etapa atual segue até o fim.", join_s);
    // The services the rounds drive are stopped once no round can touch them again (or, when the
    // thread is stuck in a step, after the bounded wait: their own stops are safe to call then).
    if (first_stop) run_stop_steps(false);
    return ended;
}

// Copies the chosen steps under the lock and runs them outside it, so a step may call back into
// the monitor without deadlock.
void BackgroundMonitor::run_stop_steps(bool before_signal) {
    std::vector<Named> steps;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [order, named] : stop_steps_) {
            // session_qos is the one step of the first pass; the second pass takes all the others.
            const bool before = order == static_cast<int>(StopStep::session_qos);
            if (before == before_signal) steps.push_back(named);
        }
    }
    for (const auto& s : steps) {
        // Caught step by step, so one failure does not keep the remaining services from being
        // stopped.
        try {
            s.step();
        } catch (...) {
            logging::log_exception(*log(), spdlog::level::warn, "Encerramento de " + s.label + " falhou no monitor.",
                                   std::current_exception());
        }
    }
}

void BackgroundMonitor::body() {
    // The first attempt starts at once, without waiting for a round; later attempts pass true and
    // come after each wait.
    bool first_done = first_run(false);
    for (;;) {
        // 2 s from the end of the previous round.
        const double due = clock_.monotonic() + MONITOR_ROUND_S;
        // Raised after the due time is fixed, so whoever sees the new count can move the clock.
        // With the clock at 100 the round is due at 102, and moving it there with a nudge starts
        // the round.
        waits_.fetch_add(1, std::memory_order_acq_rel);
        if (wait_round(due)) return;
        if (!first_done) first_done = first_run(true);
        // The rounds wait for the first run: a tick must not run before what it depends on was
        // recovered or switched off.
        if (first_done) round();
        // Also counts passes in which the first run was still unfinished and no round step ran.
        rounds_.fetch_add(1, std::memory_order_acq_rel);
    }
}

bool BackgroundMonitor::wait_round(double due) {
    for (;;) {
        if (signal_.is_set()) return true;
        // Taken before the clock is read: a nudge between the two makes the wait below return at
        // once and the loop read the moved clock.
        const std::uint64_t seen = signal_.nudges();
        const double left = due - clock_.monotonic();
        if (!(left > 0)) return false;
        // A clock that is moved by hand wakes nobody; the slice keeps the wait honest even
        // without a nudge.
        if (signal_.wait(std::min(left, MONITOR_ROUND_S), seen)) return true;
    }
}

bool BackgroundMonitor::first_run(bool retry) {
    std::vector<std::string> left;
    for (auto& [order, step] : initial_) {
        if (!step.done) left.push_back(step.request);
    }
    if (left.empty()) return true;

    // Checked on retries only; the attempt at thread start goes ahead whatever the count is.
    if (retry && hooks_.completed_changes() > 0) {
        // A change of this session already ran: recovering the previous session now could undo it.
        std::string names;
        for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
        log()->warn("Etapas iniciais não executadas ({}): uma alteração já foi concluída nesta sessão.", names);
        // `done` means that nothing more is to be tried, not that the step succeeded or even ran.
        for (auto& [order, step] : initial_) step.done = true;
        pending_.store(0, std::memory_order_release);
        return true;
    }

    for (auto& [order, step] : initial_) {
        if (step.done) continue;
        // The steps stay pending, but body() meets the same signal in wait_round() and ends.
        if (signal_.is_set()) return false;
        try {
            // Asked without the action lock. A step that does not apply counts as done and is not
            // asked again.
            if (step.wanted && !step.wanted()) {
                step.done = true;
                pending_.fetch_sub(1, std::memory_order_acq_rel);
                continue;
            }
        } catch (...) {
            report_failure(step.request, std::current_exception());
            // Leaving here, as in the busy case below, holds back the later steps too, which keeps
            // their fixed order.
            return false;  // tried again next round
        }
        const Json reply = hooks_.locked(step.request, step.operation, MONITOR_FIRST_RUN_WAIT_S);
        // A busy reply with the signal set is no postponement: stopping makes a lock waiter give
        // up, and the branch below handles that.
        if (envelope::is_busy(reply) && !signal_.is_set()) {
            log()->warn("Etapa inicial {} adiada: outra operação em andamento; nova tentativa na próxima rodada.",
                           step.request);
            return false;
        }
        // The signal may also have been set while the operation ran; the steps after it are then
        // dropped as well.
        if (envelope::is_closing(reply) || envelope::is_exit_restoration_busy(reply) || signal_.is_set()) {
            // The program is closing: nothing of the first run is left to do.
            for (auto& [o, s] : initial_) s.done = true;
            pending_.store(0, std::memory_order_release);
            return true;
        }
        // Ran: its own failure was logged by the reply envelope.
        step.done = true;
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
    return true;
}

void BackgroundMonitor::round() {
    for (auto& [order, named] : rounds_steps_) {
        // Tested before each step, so a stop has to wait for the current step at most, not for the
        // whole round.
        if (signal_.is_set()) return;
        try {
            named.step();
            // A success forgets the earlier failure, so the next one is logged at once, even with
            // the same text.
            repeats_.erase(named.label);
        } catch (...) {
            report_failure(named.label, std::current_exception());
        }
    }
}

void BackgroundMonitor::report_failure(const std::string& label, std::exception_ptr error) {
    const std::string description = logging::describe_exception(error);
    const double now = clock_.monotonic();
    auto it = repeats_.find(label);
    // The same text within 300 s is only counted. A step failing every 2 s and logged at 0 is
    // suppressed from 2 to 298, 149 times, and logged again at 300 with that number.
    if (it != repeats_.end() && it->second.description == description &&
        now - it->second.logged_at < MONITOR_REPEAT_LOG_S) {
        ++it->second.suppressed;
        return;
    }
    std::string message = "Verificação " + label + " do monitor falhou na thread " + logging::current_thread_name() +
                          "; o monitor segue na próxima rodada.";
    // Also reached when a different error ends the silence; the count then belongs to the previous
    // error.
    if (it != repeats_.end() && it->second.suppressed > 0) {
        message += " Repetições desde o último registro: " + std::to_string(it->second.suppressed) + ".";
    }
    logging::log_exception(*log(), spdlog::level::critical, message, error);
    // Starts a new interval with the count at zero.
    repeats_[label] = Repeat{description, now, 0};
}

}  // namespace velqora
