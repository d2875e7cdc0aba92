#pragma once
// The simulated notification area: one icon at a time, whose loop runs on the thread that calls
// run(), and a panel host whose UI thread is that loop (or, while no loop runs, whoever calls
// pump()). Tests drive what a user and Windows would: the loop's readiness, clicks on the icon,
// the menu, the loop's death, the cursor and the monitors; the panel records what it would draw.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velqora/platform/tray.hpp"

namespace velqora::platform::sim {

struct SimMonitor {
    Rect bounds;
    Rect work;
};

// What a simulated panel would show. The panel host hands out a window that drives it; the
// record stays readable after the window is gone.
class SimPanel {
public:
    SimPanel(PanelSpec spec, PanelEvents events);

    void show_and_activate();
    void activate();
    bool is_open() const;
    void set_text(const std::string& id, const std::string& text);
    void set_width(const std::string& id, int width);
    void set_enabled(const std::string& id, bool enabled);
    void set_opacity(double opacity);
    void set_timer(int interval_ms);
    void close();
    // Closed without telling anyone (the window object went away).
    void dispose();
    // When the running timer ticks next (nothing while it is stopped), and its tick. A loop that
    // runs ticks its open panels in real time, as Windows' timer would.
    std::optional<std::chrono::steady_clock::time_point> next_tick() const;
    void fire_tick();

    // ---- what tests look at (read them on the UI thread, or after SimTray::settle) ----
    const PanelSpec& spec() const { return spec_; }
    const PanelEvents& events() const { return events_; }
    std::string text(const std::string& id) const;
    int width(const std::string& id) const;
    bool enabled(const std::string& id) const;
    double opacity() const { return opacity_; }
    int timer() const { return timer_ms_; }
    bool shown() const { return shown_; }
    int activations() const { return activations_; }
    // How many times each setter was called (writes are meant to happen only on change).
    int width_writes() const { return width_writes_; }
    int timer_writes() const { return timer_writes_; }
    int enabled_writes() const { return enabled_writes_; }
    // While set, set_text and set_width fail (a broken drawing).
    void fail_updates(bool fail) { fail_updates_ = fail; }

private:
    const PanelElement* element(const std::string& id) const;

    PanelSpec spec_;
    PanelEvents events_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, int> widths_;
    std::map<std::string, bool> enabled_;
    double opacity_ = 1.0;
    int timer_ms_ = 0;
    std::chrono::steady_clock::time_point next_tick_{};
    bool open_ = true;
    bool shown_ = false;
    int activations_ = 0;
    int width_writes_ = 0;
    int timer_writes_ = 0;
    int enabled_writes_ = 0;
    bool fail_updates_ = false;
};

class SimTray final : public Tray, private PanelHost {
public:
    SimTray();
    ~SimTray() override;

    bool available() override;
    std::unique_ptr<TrayIcon> create_icon(const TrayIconSpec& spec, TrayCallbacks callbacks) override;
    PanelHost& panel_host() override { return *this; }

    // ---- what tests drive ----

    void set_available(bool available);
    // The next create_icon fails with `why`.
    void fail_next_create(const std::string& why);
    // While held, a loop that starts waits before its set-up step (the icon is not ready yet).
    void hold_setup(bool hold);
    // Whether a loop runs, and whether its icon is shown.
    bool running() const;
    bool icon_visible() const;
    std::optional<TrayIconSpec> icon_spec() const;
    // Waits (a bounded real time) until a loop runs and, with `ready`, has passed its set-up.
    bool wait_running(bool ready = true) const;

    struct Click {
        bool delivered = false;    // a loop ran to take it
        bool menu_opened = false;  // the host's own handling opened the menu
        bool menu_enabled = false; // its entry's state when it opened
    };
    // A mouse message on the icon, handled on the loop's thread; waits until it was.
    Click click(TrayMouse mouse);
    // The user picks the menu entry (the menu opens first): true when it was enabled and chosen.
    bool choose_menu();
    // The loop ends by itself (`failed`: with an error), as when Explorer or the loop dies.
    void end_loop(bool failed);
    std::vector<std::pair<std::string, std::string>> balloons() const;  // (message, title)
    // A balloon is refused while set.
    void fail_balloons(bool fail);

    // The panel host's side.
    void set_cursor(std::optional<Point> at);
    void set_monitors(std::vector<SimMonitor> monitors);
    void fail_next_panel(const std::string& why);
    // Posting fails while set.
    void fail_posts(bool fail);
    // While set, actions posted when no loop runs wait for pump() (a test is the UI thread);
    // otherwise posting without a running loop fails, as on Windows.
    void set_manual_ui(bool manual);
    // Runs every posted action on the calling thread while no loop runs; how many ran.
    std::size_t pump();
    // Waits until the running loop has handled everything queued so far (or pumps without one).
    void settle();
    // Runs `action` on the UI thread and waits for it.
    void on_ui(const std::function<void()>& action);
    // The panel opened last (nothing before the first); it stays readable after it closed.
    std::shared_ptr<SimPanel> panel() const;
    int panels_opened() const;
    int panels_open() const;

private:
    class Icon;
    friend class Icon;

    bool post(std::function<void()> action) override;
    std::optional<Point> cursor() override;
    std::optional<Rect> work_area(Point at) override;
    std::unique_ptr<PanelWindow> open(const PanelSpec& spec, PanelEvents events) override;

    // The loop's body for `icon`, on its thread.
    void run_loop(Icon& icon, const std::function<void()>& setup);
    void enqueue(std::function<void()> task);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool available_ = true;
    std::optional<std::string> fail_create_;
    bool hold_setup_ = false;
    Icon* icon_ = nullptr;  // the icon whose loop runs
    bool ready_ = false;
    bool visible_ = false;
    bool stop_ = false;
    std::optional<bool> death_;  // the loop ends: true with an error
    std::deque<std::function<void()>> tasks_;
    int running_tasks_ = 0;
    std::optional<TrayIconSpec> spec_;
    std::vector<std::pair<std::string, std::string>> balloons_;
    bool fail_balloons_ = false;

    std::optional<Point> cursor_;
    std::vector<SimMonitor> monitors_;
    std::optional<std::string> fail_panel_;
    bool fail_posts_ = false;
    bool manual_ui_ = false;
    std::vector<std::shared_ptr<SimPanel>> panels_;
    int panels_opened_ = 0;
};

}  // namespace velqora::platform::sim
