// The tray's facilities: the system's processor use between two readings and its memory
// figures, and the icon's message loop with its set-up step, posting to it and its stop. The
// notification area itself (the icon shown, its clicks, the balloon) exists on Windows only;
// Wine offers none here, so those are checked on the simulated machine's own tests.
#include <atomic>
#include <cmath>
#include <thread>

#include "conformance.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/tray.hpp"
#include "velqora/ui/tray_panel.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using TrayFacilities = Conformance;

// Checks the processor and memory readings, then drives a tray icon's message loop and a panel
// that lives on it. The loop blocks inside run(), so it gets a thread of its own, and the tests
// hand it work through the host's post() and poll atomic flags until that work has run. Order
// matters: a post is refused before a loop runs and after it stops, so the tests wait for set-up,
// then post, then stop and join. The panel is opened, changed and closed inside posted actions,
// which keeps it on the loop's thread.
TEST_F(TrayFacilities, ProcessorUseSinceThePreviousReadingAndMemoryFigures) {
    Metrics& metrics = machine().metrics();
    CpuUse use(metrics);
    const auto first = use.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 0.0) << "the first reading only starts the interval";
    // Some processor time must pass between the readings.
    volatile double spin = 0;
    // volatile keeps the compiler from removing this loop, whose result nobody reads.
    for (int i = 0; i < 2000000; ++i) spin = spin + std::sqrt(static_cast<double>(i));
    const auto second = use.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(*second, 0.0);
    EXPECT_LE(*second, 100.0);

    const auto memory = metrics.memory();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->total, 0u);
    EXPECT_LE(memory->available, memory->total);
    // With 16 units in total and 4 available, in_use is 75, and percent may be anything from 74 to
    // 76, which leaves room for rounding.
    const double in_use = 100.0 * static_cast<double>(memory->total - memory->available) / memory->total;
    EXPECT_NEAR(memory->percent, in_use, 1.0);
}

// Each pixel takes four bytes, so a side of 16 gives 16 * 16 * 4 = 1024 bytes, filled with one
// opaque colour.
RgbaImage square(int side) {
    RgbaImage image;
    image.width = side;
    image.height = side;
    image.pixels.assign(static_cast<std::size_t>(side) * side * 4, 0);
    for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
        image.pixels[i] = 124;
        image.pixels[i + 1] = 92;
        image.pixels[i + 2] = 255;
        image.pixels[i + 3] = 255;
    }
    return image;
}

TEST_F(TrayFacilities, TheIconsLoopRunsItsSetUpAndPostedActionsUntilStopped) {
    Tray& tray = machine().tray();
    ASSERT_TRUE(tray.available());
    PanelHost& host = tray.panel_host();
    EXPECT_FALSE(host.post([] {})) << "nothing takes an action before a loop runs";

    TrayIconSpec spec;
    spec.name = "Velqora";
    spec.tooltip = "Velqora — duplo clique para voltar";
    spec.menu_entry = "Fechar Velqora";
    spec.image = square(16);
    auto icon = tray.create_icon(spec, {});
    ASSERT_TRUE(icon);

    std::atomic<bool> set_up{false};
    std::atomic<bool> posted_ran{false};
    // These two ids need no atomic, because they are compared only after loop.join(), which makes
    // the writes of the loop's thread visible.
    std::thread::id loop_id;
    std::thread::id posted_id;
    std::atomic<bool> failed{false};
    std::thread loop([&] {
        loop_id = std::this_thread::get_id();
        // An exception that left the thread's function would end the whole program, so a TrayError
        // becomes a flag that is checked after the join.
        try {
            icon->run([&] { set_up = true; });
        } catch (const TrayError&) {
            failed = true;
        }
    });
    for (int i = 0; i < 2000 && !set_up; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(set_up) << "the set-up step runs once the loop is ready";
    // The loop is now registered to take posted actions.
    bool accepted = false;
    // Set-up may finish slightly before the host accepts work, so the post is retried for up to
    // 200 * 5 ms, about one second, and stops at the first that is accepted.
    for (int i = 0; i < 200 && !accepted; ++i) {
        accepted = host.post([&] {
            posted_id = std::this_thread::get_id();
            posted_ran = true;
        });
        if (!accepted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(accepted);
    for (int i = 0; i < 2000 && !posted_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(posted_ran);
    icon->stop();
    loop.join();
    EXPECT_FALSE(failed);
    EXPECT_EQ(posted_id, loop_id) << "posted actions run on the loop's thread";
    EXPECT_FALSE(host.post([] {})) << "nor after it stopped";
    EXPECT_FALSE(icon->balloon("Aviso", "Velqora")) << "an icon that is not shown shows no balloon";

    // A stop before the loop ever ran ends it at once.
    auto second = tray.create_icon(spec, {});
    // The stop is remembered, so the run() below returns without its set-up step; otherwise it
    // would block the test's own thread.
    second->stop();
    bool ran_setup = false;
    second->run([&] { ran_setup = true; });
    EXPECT_FALSE(ran_setup);
}

// Runs an icon's loop on a thread of its own for the test's posted actions.
class LoopThread {
public:
    // Returns once the set-up step has run or the loop has failed, or after about ten seconds
    // (2000 * 5 ms) at the latest.
    explicit LoopThread(Tray& tray) {
        TrayIconSpec spec;
        spec.name = "Velqora";
        spec.tooltip = "Velqora";
        spec.menu_entry = "Fechar Velqora";
        spec.image = square(16);
        icon_ = tray.create_icon(spec, {});
        thread_ = std::thread([this] {
            try {
                icon_->run([this] { ready_ = true; });
            } catch (const TrayError&) {
                ready_ = true;
            }
        });
        for (int i = 0; i < 2000 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A running loop returns from run() on a stop, so joining first would wait for ever.
    ~LoopThread() {
        icon_->stop();
        thread_.join();
    }

private:
    std::unique_ptr<TrayIcon> icon_;
    std::atomic<bool> ready_{false};
    std::thread thread_;
};

// Polls every 5 ms for about ten seconds at most, so a condition that is never met gives false and
// not a hang.
template <class Condition>
bool wait_for(Condition condition) {
    for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return condition();
}

TEST_F(TrayFacilities, ThePanelOpensOnTheLoopsThreadTicksAndClosesWithItsResources) {
    Tray& tray = machine().tray();
    PanelHost& host = tray.panel_host();
    LoopThread loop(tray);
    std::unique_ptr<PanelWindow> panel;
    std::atomic<int> ticks{0};
    std::atomic<bool> closed{false};
    std::atomic<bool> opened{false};
    std::string refused;
    ASSERT_TRUE(wait_for([&] {
        return host.post([&] {
            PanelEvents events;
            events.tick = [&] { ++ticks; };
            events.closed = [&] { closed = true; };
            try {
                panel = host.open(tray_panel::layout("C:\\Velqora\\assets", {40, 40}, false), std::move(events));
                panel->set_text(tray_panel::CPU_READING, "42%");
                panel->set_width(tray_panel::CPU_FILL, 134);
                panel->set_enabled(tray_panel::EXIT_BUTTON, false);
                panel->set_opacity(0.9);
                panel->set_timer(10);
                opened = true;
            } catch (const TrayError& e) {
                // The text is written before opened is set, so the test thread can read it once it
                // has seen the flag. Setting opened here too spares a full time-out when the panel
                // is refused.
                refused = e.what();
                opened = true;
            }
        });
    }));
    ASSERT_TRUE(wait_for([&] { return opened.load(); }));
    if (!refused.empty()) GTEST_SKIP() << "this machine draws no panel: " << refused;
    // Two ticks show that the timer repeats.
    EXPECT_TRUE(wait_for([&] { return ticks >= 2; })) << "the timer ticks on the loop's thread";
    std::atomic<bool> done{false};
    ASSERT_TRUE(host.post([&] {
        panel->set_timer(0);
        EXPECT_TRUE(panel->is_open());
        panel->close();
        EXPECT_FALSE(panel->is_open());
        EXPECT_THROW(panel->set_text(tray_panel::CPU_READING, "1%"), TrayError) << "a closed panel takes no drawing";
        done = true;
    }));
    ASSERT_TRUE(wait_for([&] { return done.load(); }));
    EXPECT_TRUE(closed) << "closing tells the owner";
    panel.reset();
}

TEST_F(TrayFacilities, TheWorkingAreaUnderTheCursor) {
    PanelHost& host = machine().tray().panel_host();
    const auto cursor = host.cursor();
    if (!cursor) GTEST_SKIP() << "no cursor position on this machine (no display)";
    const auto area = host.work_area(*cursor);
    ASSERT_TRUE(area.has_value());
    // Only the order of the edges is checked, since a screen left of or above the main one has
    // negative coordinates.
    EXPECT_LT(area->left, area->right);
    EXPECT_LT(area->top, area->bottom);
}

}  // namespace
}  // namespace velqora::conformance
