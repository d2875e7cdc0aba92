/*
 * Stands in for the desktop's UI thread with one queue of functions: clicks, menu choices and
 * posted actions are appended to it, then run by the loop on the thread that called an icon's
 * run(), or by pump() when there is no loop. The loop and the callers that wait for it sleep on
 * the same condition variable and recheck state kept under one mutex. That mutex is released while
 * set-up, ticks and tasks run, so they may call back into the tray. Panel records have no lock of
 * their own and are shared by the tray and the window handed out.
 */
#include "velqora/platform/sim/sim_tray.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>

namespace velqora::platform::sim {

namespace {

// How long a test's wait for the loop's thread may take in real time.
constexpr auto SETTLE_LIMIT = std::chrono::seconds(20);

// Squared distance from `p` to the nearest pixel of `r`, 0 inside; the square is enough for
// comparing. Right and bottom are exclusive: with right = 1920, x = 1919 is inside and x = 1920 is
// 1 away.
long distance_to(const Rect& r, Point p) {
    const long dx = p.x < r.left ? r.left - p.x : (p.x >= r.right ? p.x - r.right + 1 : 0);
    const long dy = p.y < r.top ? r.top - p.y : (p.y >= r.bottom ? p.y - r.bottom + 1 : 0);
    return dx * dx + dy * dy;
}

}  // namespace

// ---- the panel record ----

SimPanel::SimPanel(PanelSpec spec, PanelEvents events) : spec_(std::move(spec)), events_(std::move(events)) {
    // Reads the member, since the parameter has already been moved from.
    opacity_ = spec_.opacity;
    // If an id occurs twice, the maps keep the last element's text and width, while element()
    // finds the first.
    for (const auto& e : spec_.elements) {
        texts_[e.id] = e.text;
        widths_[e.id] = e.width;
        enabled_[e.id] = true;
    }
}

// The pointer leads into spec_, which is not changed after construction, so it stays valid as long
// as the record.
const PanelElement* SimPanel::element(const std::string& id) const {
    for (const auto& e : spec_.elements) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

void SimPanel::show_and_activate() {
    if (!open_) throw TrayError("painel fechado");
    shown_ = true;
    ++activations_;
}

void SimPanel::activate() {
    if (!open_) throw TrayError("painel fechado");
    ++activations_;
}

bool SimPanel::is_open() const { return open_; }

// All checks come before the write, so a call that throws leaves the old text in place.
void SimPanel::set_text(const std::string& id, const std::string& text) {
    if (!open_) throw TrayError("painel fechado");
    if (fail_updates_) throw TrayError("desenho do painel falhou");
    if (!element(id)) throw TrayError("elemento desconhecido: " + id);
    texts_[id] = text;
}

void SimPanel::set_width(const std::string& id, int width) {
    if (!open_) throw TrayError("painel fechado");
    if (fail_updates_) throw TrayError("desenho do painel falhou");
    if (!element(id)) throw TrayError("elemento desconhecido: " + id);
    widths_[id] = width;
    // Counts calls that passed the checks, including those that write the width already there.
    ++width_writes_;
}

// Unlike set_text and set_width, this still works while updates are set to fail.
void SimPanel::set_enabled(const std::string& id, bool enabled) {
    if (!open_) throw TrayError("painel fechado");
    if (!element(id)) throw TrayError("elemento desconhecido: " + id);
    enabled_[id] = enabled;
    ++enabled_writes_;
}

void SimPanel::set_opacity(double opacity) {
    if (!open_) throw TrayError("painel fechado");
    opacity_ = opacity;
}

// Each call starts a full interval again: a 100 ms timer set once more after 60 ms ticks 160 ms
// after the first call. Zero or a negative interval stops it, because next_tick() then reports
// nothing.
void SimPanel::set_timer(int interval_ms) {
    if (!open_) throw TrayError("painel fechado");
    timer_ms_ = interval_ms;
    next_tick_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
    ++timer_writes_;
}

std::optional<std::chrono::steady_clock::time_point> SimPanel::next_tick() const {
    if (!open_ || timer_ms_ <= 0) return std::nullopt;
    return next_tick_;
}

void SimPanel::fire_tick() {
    if (!open_ || timer_ms_ <= 0) return;
    // Re-armed before the callback, so a handler that calls set_timer() or close() has the last
    // word. Counting from now means lost time is not made up: a 100 ms tick due at 100 but fired
    // at 130 is next due at 230.
    next_tick_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(timer_ms_);
    if (events_.tick) events_.tick();
}

void SimPanel::close() {
    if (!open_) return;
    // Cleared before the event, so a handler that closes the panel again returns at once and the
    // event is sent only once.
    open_ = false;
    timer_ms_ = 0;
    if (events_.closed) events_.closed();
}

std::string SimPanel::text(const std::string& id) const {
    const auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
}

int SimPanel::width(const std::string& id) const {
    const auto it = widths_.find(id);
    // -1 tells an unknown id apart from an element whose width is 0.
    return it == widths_.end() ? -1 : it->second;
}

bool SimPanel::enabled(const std::string& id) const {
    const auto it = enabled_.find(id);
    return it != enabled_.end() && it->second;
}

namespace {

// The window the panel host hands out: it drives the record, which outlives it.
class PanelHandle final : public PanelWindow {
public:
    explicit PanelHandle(std::shared_ptr<SimPanel> record) : record_(std::move(record)) {}
    // A window freed while open goes without telling anyone.
    ~PanelHandle() override { record_->dispose(); }

    void show_and_activate() override { record_->show_and_activate(); }
    void activate() override { record_->activate(); }
    bool is_open() const override { return record_->is_open(); }
    void set_text(const std::string& id, const std::string& text) override { record_->set_text(id, text); }
    void set_width(const std::string& id, int width) override { record_->set_width(id, width); }
    void set_enabled(const std::string& id, bool enabled) override { record_->set_enabled(id, enabled); }
    void set_opacity(double opacity) override { record_->set_opacity(opacity); }
    void set_timer(int interval_ms) override { record_->set_timer(interval_ms); }
    void close() override { record_->close(); }

private:
    std::shared_ptr<SimPanel> record_;
};

}  // namespace

// With open_ already false, a later close() returns early and the closed event is not sent. On a
// panel that was closed before, this changes nothing.
void SimPanel::dispose() {
    open_ = false;
    timer_ms_ = 0;
}

// ---- the icon ----

class SimTray::Icon final : public TrayIcon {
public:
    // Keeps a reference to the tray, which must therefore outlive the icon.
    Icon(SimTray& tray, TrayCallbacks callbacks) : tray_(tray), callbacks_(std::move(callbacks)) {}

    void run(const std::function<void()>& setup) override { tray_.run_loop(*this, setup); }

    void set_visible(bool visible) override {
        std::lock_guard lock(tray_.mutex_);
        // Ignored unless this icon's loop runs, so the earliest moment to show the icon is the
        // set-up step; the loop hides it again when it ends.
        if (tray_.icon_ == this) tray_.visible_ = visible;
    }

    void stop() override {
        std::lock_guard lock(tray_.mutex_);
        // Remembered even when the loop has not started, so a later run() returns at once without
        // calling its set-up. The tray's own flag is set only for the running icon, so stopping an
        // idle one does not end another's loop.
        stopped_ = true;
        if (tray_.icon_ == this) tray_.stop_ = true;
        tray_.cv_.notify_all();
    }

    bool balloon(const std::string& message, const std::string& title) override {
        std::lock_guard lock(tray_.mutex_);
        if (tray_.icon_ != this || !tray_.visible_ || tray_.fail_balloons_) return false;
        tray_.balloons_.emplace_back(message, title);
        return true;
    }

    const TrayCallbacks& callbacks() const { return callbacks_; }
    bool stopped() const { return stopped_; }  // under the tray's mutex

private:
    SimTray& tray_;
    TrayCallbacks callbacks_;
    bool stopped_ = false;
};

// ---- the tray ----

SimTray::SimTray() {
    // One 1920 x 1080 screen with the taskbar at the bottom, the cursor beside the clock.
    monitors_.push_back({{0, 0, 1920, 1080}, {0, 0, 1920, 1040}});
    cursor_ = Point{1860, 1060};
}

SimTray::~SimTray() = default;

bool SimTray::available() {
    std::lock_guard lock(mutex_);
    return available_;
}

std::unique_ptr<TrayIcon> SimTray::create_icon(const TrayIconSpec& spec, TrayCallbacks callbacks) {
    std::lock_guard lock(mutex_);
    // Checked ahead of the prepared failure, which therefore stays armed while the tray is
    // unavailable.
    if (!available_) throw TrayError("sem área de notificação");
    if (fail_create_) {
        // Copied first because the reset destroys the string; the failure applies to one call
        // only.
        const std::string why = *fail_create_;
        fail_create_.reset();
        throw TrayError(why);
    }
    // Four entries per pixel, so a 16 x 16 image needs 1024. The sign checks come first, before a
    // negative width could turn into a huge unsigned size.
    if (spec.image.width <= 0 || spec.image.height <= 0 ||
        spec.image.pixels.size() != static_cast<std::size_t>(spec.image.width) * spec.image.height * 4) {
        throw TrayError("imagem do ícone inválida");
    }
    spec_ = spec;
    return std::make_unique<Icon>(*this, std::move(callbacks));
}

void SimTray::run_loop(Icon& icon, const std::function<void()>& setup) {
    std::unique_lock lock(mutex_);
    if (icon.stopped()) return;
    if (icon_) throw TrayError("outro ícone já está em execução");
    icon_ = &icon;
    // Clears what an earlier loop left behind. The queue is not cleared: tasks still waiting in it
    // run in this loop.
    stop_ = false;
    death_.reset();
    ready_ = false;
    cv_.notify_all();
    // Must be called with the mutex held. Callers waiting for the loop watch for icon_ to become
    // null, so every way out from here on goes through it.
    const auto leave = [&]() {
        icon_ = nullptr;
        ready_ = false;
        visible_ = false;
        cv_.notify_all();
    };
    // A stop or a death also ends the hold, so a held loop can finish without its set-up ever
    // running.
    cv_.wait(lock, [&]() { return !hold_setup_ || stop_ || death_.has_value(); });
    if (!stop_ && !death_) {
        // Set-up may call set_visible() or stop(), which take this same non-recursive mutex.
        lock.unlock();
        try {
            if (setup) setup();
        } catch (...) {
            lock.lock();
            leave();
            throw;
        }
        lock.lock();
        ready_ = true;
        cv_.notify_all();
    }
    const auto wake = [&]() { return !tasks_.empty() || stop_ || death_.has_value(); };
    for (;;) {
        std::optional<std::chrono::steady_clock::time_point> due;
        // The earliest due time is worked out again on each pass, so a timer set or stopped by a
        // task or tick counts from the next wait.
        for (const auto& p : panels_) {
            const auto next = p->next_tick();
            if (next && (!due || *next < *due)) due = next;
        }
        if (due) {
            // False means the time came with no task, stop or death pending, so those go ahead of
            // ticks. The panel list is copied because a tick handler may open a panel and so grow
            // panels_ during the iteration.
            if (!cv_.wait_until(lock, *due, wake)) {
                // Only the panels' timers are due.
                const auto panels = panels_;
                lock.unlock();
                const auto now = std::chrono::steady_clock::now();
                try {
                    for (const auto& p : panels) {
                        // Asked again for each panel, since an earlier handler in this round may
                        // have closed it or set its timer anew.
                        const auto next = p->next_tick();
                        if (next && *next <= now) p->fire_tick();
                    }
                } catch (...) {
                    lock.lock();
                    leave();
                    throw;
                }
                lock.lock();
                continue;
            }
        } else {
            cv_.wait(lock, wake);
        }
        // As with a quit message, what was posted before the stop still runs.
        if (stop_ && tasks_.empty()) {
            leave();
            return;
        }
        // Unlike a stop, a death does not wait for the queue: with two tasks left, a stop runs
        // both, while a death leaves both in tasks_ for a later loop or pump().
        if (death_) {
            const bool failed = *death_;
            leave();
            if (failed) throw TrayError("o laço do ícone falhou");
            return;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // Covers the time when the task has left the queue but not finished; without it settle()
        // would see an empty queue and return too early.
        ++running_tasks_;
        lock.unlock();
        std::exception_ptr error;
        try {
            task();
        } catch (...) {
            // Held back so that the count and the loop's state are put right under the mutex
            // before the exception leaves run().
            error = std::current_exception();
        }
        lock.lock();
        --running_tasks_;
        cv_.notify_all();
        if (error) {
            // An exception out of a message handler ends the loop.
            leave();
            std::rethrow_exception(error);
        }
    }
}

void SimTray::set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
}

void SimTray::fail_next_create(const std::string& why) {
    std::lock_guard lock(mutex_);
    fail_create_ = why;
}

void SimTray::hold_setup(bool hold) {
    std::lock_guard lock(mutex_);
    hold_setup_ = hold;
    cv_.notify_all();
}

bool SimTray::running() const {
    std::lock_guard lock(mutex_);
    return icon_ != nullptr;
}

bool SimTray::icon_visible() const {
    std::lock_guard lock(mutex_);
    return icon_ != nullptr && visible_;
}

std::optional<TrayIconSpec> SimTray::icon_spec() const {
    std::lock_guard lock(mutex_);
    return spec_;
}

// With `ready` false, a loop held before its set-up is enough. Returns false when the time limit
// passes first.
bool SimTray::wait_running(bool ready) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, SETTLE_LIMIT, [&]() { return icon_ != nullptr && (!ready || ready_); });
}

// Looks neither at fail_posts_ nor at whether a loop runs, unlike post(), so on_ui() works in both
// cases.
void SimTray::enqueue(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
}

SimTray::Click SimTray::click(TrayMouse mouse) {
    // Shared with the task, because this call can return on time-out or the loop's end while the
    // task is still queued, and a later run would otherwise write to a stack frame that is gone.
    auto out = std::make_shared<Click>();
    auto finished = std::make_shared<bool>(false);
    {
        std::lock_guard lock(mutex_);
        if (!icon_ || !ready_) return {};
        tasks_.push_back([this, mouse, out, finished]() {
            // Copied under the mutex and called without it, so that a handler can use the tray.
            // They stay empty if no icon runs by the time the task does.
            TrayCallbacks callbacks;
            {
                std::lock_guard inner(mutex_);
                if (icon_) callbacks = icon_->callbacks();
            }
            const bool handled = callbacks.mouse ? callbacks.mouse(mouse) : false;
            // Only a right-button release that the callback did not handle opens the menu; without
            // a menu_enabled callback the entry counts as enabled.
            if (!handled && mouse == TrayMouse::right_up) {
                out->menu_opened = true;
                out->menu_enabled = callbacks.menu_enabled ? callbacks.menu_enabled() : true;
            }
            out->delivered = true;
            std::lock_guard inner(mutex_);
            *finished = true;
        });
        cv_.notify_all();
    }
    std::unique_lock lock(mutex_);
    // The loop may end with the task unrun, so its end also stops the wait. Called on the loop's
    // own thread, this would block the very task it waits for until the time limit.
    cv_.wait_for(lock, SETTLE_LIMIT, [&]() { return *finished || icon_ == nullptr; });
    return *out;
}

bool SimTray::choose_menu() {
    auto chosen = std::make_shared<bool>(false);
    auto finished = std::make_shared<bool>(false);
    {
        std::lock_guard lock(mutex_);
        if (!icon_ || !ready_) return false;
        tasks_.push_back([this, chosen, finished]() {
            TrayCallbacks callbacks;
            {
                std::lock_guard inner(mutex_);
                if (icon_) callbacks = icon_->callbacks();
            }
            const bool enabled = callbacks.menu_enabled ? callbacks.menu_enabled() : true;
            if (enabled && callbacks.menu_chosen) {
                // If this throws, `chosen` stays false and the exception ends the loop, which is
                // what then wakes the caller.
                callbacks.menu_chosen();
                *chosen = true;
            }
            std::lock_guard inner(mutex_);
            *finished = true;
        });
        cv_.notify_all();
    }
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, SETTLE_LIMIT, [&]() { return *finished || icon_ == nullptr; });
    return *chosen;
}

void SimTray::end_loop(bool failed) {
    std::unique_lock lock(mutex_);
    if (!icon_) return;
    // Looked at between tasks, so a running task finishes first. True makes run() throw a
    // TrayError, false lets it return normally.
    death_ = failed;
    cv_.notify_all();
    cv_.wait_for(lock, SETTLE_LIMIT, [&]() { return icon_ == nullptr; });
}

std::vector<std::pair<std::string, std::string>> SimTray::balloons() const {
    std::lock_guard lock(mutex_);
    return balloons_;
}

void SimTray::fail_balloons(bool fail) {
    std::lock_guard lock(mutex_);
    fail_balloons_ = fail;
}

void SimTray::set_cursor(std::optional<Point> at) {
    std::lock_guard lock(mutex_);
    cursor_ = at;
}

void SimTray::set_monitors(std::vector<SimMonitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}

void SimTray::fail_next_panel(const std::string& why) {
    std::lock_guard lock(mutex_);
    fail_panel_ = why;
}

void SimTray::fail_posts(bool fail) {
    std::lock_guard lock(mutex_);
    fail_posts_ = fail;
}

void SimTray::set_manual_ui(bool manual) {
    std::lock_guard lock(mutex_);
    manual_ui_ = manual;
}

bool SimTray::post(std::function<void()> action) {
    std::lock_guard lock(mutex_);
    // A refusal is reported by the result, not thrown. True means queued, not yet run.
    if (fail_posts_ || (!icon_ && !manual_ui_)) return false;
    tasks_.push_back(std::move(action));
    cv_.notify_all();
    return true;
}

std::size_t SimTray::pump() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard lock(mutex_);
            // The mutex is taken anew for each task, so actions posted by a task run in the same
            // call, and pumping stops once a loop has started.
            if (icon_ || tasks_.empty()) return ran;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // An exception goes to the caller; the task is already off the queue and is not counted or
        // tried again.
        task();
        ++ran;
    }
}

void SimTray::settle() {
    {
        std::unique_lock lock(mutex_);
        if (icon_) {
            cv_.wait_for(lock, SETTLE_LIMIT,
                         [&]() { return icon_ == nullptr || (tasks_.empty() && running_tasks_ == 0); });
            // Still set after the wait means the time limit passed. If the loop ended instead,
            // what it left in the queue runs below on the calling thread.
            if (icon_) return;
        }
    }
    pump();
}

void SimTray::on_ui(const std::function<void()>& action) {
    enqueue(action);
    settle();
}

std::optional<Point> SimTray::cursor() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

std::optional<Rect> SimTray::work_area(Point at) {
    std::lock_guard lock(mutex_);
    const SimMonitor* best = nullptr;
    long best_distance = 0;
    for (const auto& m : monitors_) {
        const long d = distance_to(m.bounds, at);
        // The strict comparison lets the first listed monitor win a tie. A point outside all of
        // them still gets the nearest: with only the default screen, (2000, 500) is 81 pixels off,
        // distance 6561, and yields that screen's work area.
        if (!best || d < best_distance) {
            best = &m;
            best_distance = d;
        }
    }
    if (!best) return std::nullopt;
    return best->work;
}

std::unique_ptr<PanelWindow> SimTray::open(const PanelSpec& spec, PanelEvents events) {
    std::lock_guard lock(mutex_);
    if (fail_panel_) {
        const std::string why = *fail_panel_;
        fail_panel_.reset();
        throw TrayError(why);
    }
    auto record = std::make_shared<SimPanel>(spec, std::move(events));
    // Kept for the tray's whole life, so panel() can still return the record after its window is
    // gone.
    panels_.push_back(record);
    ++panels_opened_;
    return std::make_unique<PanelHandle>(std::move(record));
}

std::shared_ptr<SimPanel> SimTray::panel() const {
    std::lock_guard lock(mutex_);
    return panels_.empty() ? nullptr : panels_.back();
}

int SimTray::panels_opened() const {
    std::lock_guard lock(mutex_);
    return panels_opened_;
}

int SimTray::panels_open() const {
    std::lock_guard lock(mutex_);
    // Counts panels neither closed nor disposed of, including those opened but not yet shown.
    return static_cast<int>(std::count_if(panels_.begin(), panels_.end(), [](const auto& p) { return p->is_open(); }));
}

}  // namespace velqora::platform::sim
