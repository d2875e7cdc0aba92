// The tray controller on the simulated notification area: readiness, clicks, the menu entry,
// the reveal rules around the exit, the recovery of a hidden window when the icon's loop dies,
// the balloon and the thread names.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_host_window.hpp"
#include "log_capture.hpp"
#include "sim_test_support.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/platform/sim/sim_tray.hpp"
#include "velqora/ui/tray.hpp"

namespace velqora::tray {
namespace {

using platform::TrayMouse;
using platform::sim::SimTray;

// The real assets of the source tree, so the icon tests read the icon file itself.
std::string checkout_assets() { return std::string(VELQORA_SOURCE_DIR) + "/assets"; }

// Binary mode keeps line-ending bytes as they are. A file that cannot be opened gives an empty
// string, which icon_bitmap refuses.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Records which thread did what, as entries such as "show@Velqora-tray". Several threads write
// while the test reads, hence the lock. It is a set, so it tells that something happened on a
// thread, not how often.
class Names {
public:
    void add(const std::string& what) {
        std::lock_guard lock(mutex_);
        // The name is that of the calling thread, so add() must be called directly in the faked
        // method and not from a helper thread.
        seen_.insert(what + "@" + logging::current_thread_name());
    }
    bool has(const std::string& entry) const {
        std::lock_guard lock(mutex_);
        return seen_.count(entry) != 0;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::string> seen_;
};

// A window whose calls arrive from the tray, recovery and event threads as well as from the test.
// Flags and counters are atomic and the event list has its own lock.
class FakeWindow final : public TrayWindow {
public:
    explicit FakeWindow(Names& names) : names_(names) {}
    platform::HostWindow& host() override { return host_; }
    void show() override {
        names_.add("show");
        // Counted before the possible failure, so shows is the number of attempts. The thread name
        // is recorded earlier still, so a test that has waited for the count or for shown can look
        // the name up at once.
        ++shows;
        if (fail_show) throw std::runtime_error("janela não abriu");
        shown = true;
    }
    void hide() override {
        names_.add("hide");
        // Throws before shown changes, as with a native call that had no effect.
        if (fail_hide) throw std::runtime_error("janela não ocultou");
        shown = false;
    }
    bool dispatch(const std::string& name, const Json& detail) override {
        names_.add("dispatch");
        std::lock_guard lock(mutex_);
        // Kept as the name, a space and the detail as JSON, for example "velqora-background true".
        events.push_back(name + " " + detail.dump());
        return true;
    }
    // Returns a copy made under the lock, so the caller can search it while other threads keep
    // dispatching.
    std::vector<std::string> sent() {
        std::lock_guard lock(mutex_);
        return events;
    }

    velqora::testing::FakeHostWindow host_;
    std::atomic<bool> shown{true};
    std::atomic<int> shows{0};
    std::atomic<bool> fail_show{false};
    std::atomic<bool> fail_hide{false};

private:
    Names& names_;
    std::mutex mutex_;
    std::vector<std::string> events;
};

// Holds the state the controller asks about before it acts. Its shown flag is what the controller
// believes; FakeWindow::shown is what really happened to the window. Tests compare the two.
class FakeBridge final : public TrayBridge {
public:
    explicit FakeBridge(Names& names) : names_(names) {}
    bool action_free() override { return free.load(); }
    bool exit_authorized() override { return authorized.load(); }
    bool closing_restore() override { return restoring.load(); }
    bool visible() override { return shown.load(); }
    void set_visible(bool v) override { shown.store(v); }
    void request_exit() override {
        // Recorded before the count rises, so a test that waits for exits to reach 1 finds the
        // thread name already there.
        names_.add("exit");
        ++exits;
    }
    bool reduce_motion() override { return false; }

    std::atomic<bool> free{true};
    std::atomic<bool> authorized{false};
    std::atomic<bool> restoring{false};
    std::atomic<bool> shown{true};
    std::atomic<int> exits{0};

private:
    Names& names_;
};

// Builds a controller on the simulated platform with its real threads, so tests wait for
// conditions instead of stepping through them. The platform, names, window and bridge are declared
// before the controller because it uses them.
class TrayTest : public platform::sim::testing::SimTest {
protected:
    TrayTest() : machine(open()), window(names), bridge(names) {
        // The platform's clock moves only through advance_clock, so the pauses between recovery
        // attempts are under the test's control.
        machine->set_manual_clock(1000.0, std::chrono::system_clock::time_point{});
        TrayOptions options;
        options.assets_dir = checkout_assets();
        controller = std::make_unique<TrayController>(*machine, window, bridge, std::move(options));
    }
    // The controller goes first, which ends its threads while the window and the names they write
    // to still exist.
    ~TrayTest() override { controller.reset(); }

    SimTray& tray() { return machine->sim_tray(); }
    void start_ready() {
        controller->start();
        // A running loop is not yet a ready controller; both are awaited, because hide() does
        // nothing before ready.
        ASSERT_TRUE(tray().wait_running(true));
        ASSERT_TRUE(testing_eventually([&] { return controller->ready(); }));
    }
    static bool testing_eventually(const std::function<bool()>& condition) {
        // Up to 4000 waits of 5 ms, so about 20 s of real time, independent of the manual clock.
        // The last check catches a condition that came true during the final wait.
        for (int i = 0; i < 4000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }
    bool event_sent(const std::string& e) {
        return testing_eventually([&] {
            // Looks through everything sent so far, so it does not say whether this was the latest
            // event.
            const auto s = window.sent();
            return std::find(s.begin(), s.end(), e) != s.end();
        });
    }
    static bool logged(const velqora::testing::LogCapture& log, const std::string& start) {
        const auto lines = log.messages("velqora.tray");
        // Compares only the start of a line, as the rest may hold error details.
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& m) { return m.rfind(start, 0) == 0; });
    }

    std::unique_ptr<platform::sim::SimPlatform> machine;
    Names names;
    FakeWindow window;
    FakeBridge bridge;
    std::unique_ptr<TrayController> controller;
};

TEST(TrayIcon, TheIconFileGivesA32BitBitmap) {
    const std::string ico = read_bytes(checkout_assets() + "/icon.ico");
    struct Case {
        int asked, side;
    };
    // The smallest image that is at least the asked size is taken, so 20 gives 32 and 40 gives 48.
    // When none is large enough the largest is used: 300 gives 48.
    for (const Case c : {Case{16, 16}, Case{20, 32}, Case{32, 32}, Case{40, 48}, Case{300, 48}}) {
        const auto image = icon_bitmap(ico, c.asked);
        EXPECT_EQ(image.width, c.side);
        EXPECT_EQ(image.height, c.side);
        // Four bytes per pixel. The check is fatal because the indexing below relies on the size.
        ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(c.side * c.side * 4));
        // The rounded corner is transparent, the centre of the mark is not.
        EXPECT_EQ(image.pixels[3], 0);
        // The byte offset of the middle pixel, with alpha as the fourth byte. For a side of 16 it
        // is (8 * 16 + 8) * 4 = 544, so alpha is at 547.
        const std::size_t centre = (static_cast<std::size_t>(c.side / 2) * c.side + c.side / 2) * 4;
        EXPECT_EQ(image.pixels[centre + 3], 255);
    }
    // The explicit length of 6 is needed because the bytes contain zeros; without it the string
    // would end at the first one and repeat the empty case. The shortened copy keeps a valid
    // beginning but lacks its image data.
    for (const std::string& bad : {std::string(), std::string("\0\0\1\0\1\0", 6), ico.substr(0, 200),
                                  std::string("\0\0\2\0\0\0", 6)}) {
        EXPECT_THROW(icon_bitmap(bad), platform::TrayError);
    }
}

TEST_F(TrayTest, StartShowsTheIconWithItsTooltipAndBecomesReady) {
    start_ready();
    EXPECT_TRUE(tray().icon_visible());
    const auto spec = tray().icon_spec();
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->name, "Velqora");
    EXPECT_EQ(spec->tooltip, "Velqora — duplo clique para voltar");
    EXPECT_EQ(spec->menu_entry, "Fechar Velqora");
    EXPECT_EQ(spec->image.width, 16);
    controller->stop();
    EXPECT_FALSE(controller->ready());
    EXPECT_FALSE(tray().running()) << "the icon is removed";
    // A late hide must be ignored after the stop: with the icon gone, the user would have no way
    // to bring the window back.
    controller->hide();
    EXPECT_TRUE(window.shown) << "nothing after stop";
}

TEST_F(TrayTest, WithoutATrayOrWhenCreationFailsBackgroundIsUnavailable) {
    velqora::testing::LogCapture log;
    // A system without a tray is an expected state and stays silent, while a refused creation is
    // an error and is logged. Neither throws from start(), and the first attempt does not block
    // the second.
    tray().set_available(false);
    controller->start();
    EXPECT_FALSE(controller->ready());
    EXPECT_FALSE(logged(log, "Segundo plano indisponível")) << "no tray on this system: nothing to say";
    tray().set_available(true);
    tray().fail_next_create("Shell_NotifyIcon recusou");
    controller->start();
    EXPECT_FALSE(controller->ready());
    EXPECT_FALSE(tray().running());
    EXPECT_TRUE(logged(log, "Segundo plano indisponível: TrayError"));
}

TEST_F(TrayTest, HideBeforeReadyLeavesTheWindowVisible) {
    // Holds the icon between running and ready, the gap in which a hide must be refused.
    tray().hold_setup(true);
    controller->start();
    ASSERT_TRUE(tray().wait_running(false));
    controller->hide();
    EXPECT_TRUE(window.shown);
    EXPECT_TRUE(bridge.shown);
    tray().hold_setup(false);
    ASSERT_TRUE(testing_eventually([&] { return controller->ready(); }));
    // The same call works once the icon is ready. Window and bridge change together and the page
    // is told through an event.
    controller->hide();
    EXPECT_FALSE(window.shown);
    EXPECT_FALSE(bridge.shown);
    EXPECT_TRUE(event_sent("velqora-background true"));
}

TEST_F(TrayTest, AFailedNativeHideCountsTheWindowAsVisible) {
    velqora::testing::LogCapture log;
    start_ready();
    window.fail_hide = true;
    controller->hide();
    // The bridge must not claim the window is hidden when it is still on the screen, or the rest
    // of the program would act on a wrong state.
    EXPECT_TRUE(bridge.shown);
    EXPECT_TRUE(logged(log, "Comando nativo ocultar falhou: janela não ocultou"));
}

TEST_F(TrayTest, ADoubleClickRevealsUnlessTheExitIsUnderWay) {
    start_ready();
    struct Case {
        const char* name;
        bool restoring, authorized, reveals;
    };
    // The two refusals come first and leave the window hidden. Only the last case, with both flags
    // false, shows it again.
    for (const Case c : {Case{"during the exit restoration", true, false, false},
                         Case{"after the exit was authorised", false, true, false},
                         Case{"otherwise", false, false, true}}) {
        SCOPED_TRACE(c.name);
        bridge.restoring = c.restoring;
        bridge.authorized = c.authorized;
        controller->hide();
        ASSERT_FALSE(window.shown);
        // The counter runs on across the cases, so each one compares with its own starting value.
        const int shows = window.shows;
        // Delivered in every case: the click reaches the controller, which then decides whether to
        // reveal. The results can be checked directly after it, without waiting.
        EXPECT_TRUE(tray().click(TrayMouse::left_double_click).delivered);
        EXPECT_EQ(window.shown.load(), c.reveals);
        EXPECT_EQ(bridge.shown.load(), c.reveals);
        EXPECT_EQ(window.shows.load(), shows + (c.reveals ? 1 : 0));
        bridge.restoring = false;
        bridge.authorized = false;
    }
    EXPECT_TRUE(event_sent("velqora-background false"));
    EXPECT_TRUE(names.has("show@Velqora-tray")) << "the loop's thread takes the click";
}

TEST_F(TrayTest, ARightClickOpensThePanelAndTheMenuOnlyWhenThePanelCannot) {
    velqora::testing::LogCapture log;
    start_ready();
    const auto click = tray().click(TrayMouse::right_up);
    EXPECT_TRUE(click.delivered);
    EXPECT_FALSE(click.menu_opened);
    // The panel is opened by a posted action, so the test waits for the posts to run before it
    // counts panels.
    tray().settle();
    EXPECT_EQ(tray().panels_open(), 1);
    tray().click(TrayMouse::right_up);
    tray().settle();
    EXPECT_EQ(tray().panels_opened(), 1) << "two right clicks keep one panel";

    // With posts refused, the panel's show() throws and the controller lets the host open its menu
    // instead, so the exit stays reachable.
    tray().fail_posts(true);
    const auto menu = tray().click(TrayMouse::right_up);
    EXPECT_TRUE(menu.menu_opened);
    EXPECT_TRUE(menu.menu_enabled);
    EXPECT_TRUE(logged(log, "Painel indisponível"));
    tray().fail_posts(false);

    // A left button up is ignored; other messages are the host's.
    EXPECT_FALSE(tray().click(TrayMouse::left_up).menu_opened);
    EXPECT_TRUE(window.shown);
}

TEST_F(TrayTest, TheMenuEntryDoesNothingWhileAChangeRuns) {
    start_ready();
    tray().fail_posts(true);  // the menu, not the panel
    // The entry is refused twice over: it is drawn disabled, and choosing it anyway has no effect.
    bridge.free = false;
    const auto menu = tray().click(TrayMouse::right_up);
    EXPECT_TRUE(menu.menu_opened);
    EXPECT_FALSE(menu.menu_enabled) << "greyed out";
    EXPECT_FALSE(tray().choose_menu());
    EXPECT_EQ(bridge.exits, 0);
    bridge.free = true;
    EXPECT_TRUE(tray().choose_menu());
    // The exit runs on a thread of its own so that the tray loop is not held up, hence the wait.
    ASSERT_TRUE(testing_eventually([&] { return bridge.exits == 1; }));
    EXPECT_TRUE(names.has("exit@Velqora-exit"));
}

TEST_F(TrayTest, ANativeRevealIsPostedOnceAndGivesUpWhenTheExitWasAuthorised) {
    // With a native form the reveal is posted to the UI thread instead of being done by the
    // caller. The test plays that thread by calling run_posted().
    window.host_.native_form = true;
    start_ready();
    controller->hide();
    ASSERT_FALSE(bridge.shown);
    // Empties the queue, so that the pending count below holds only the reveal.
    window.host_.run_posted();  // the web view's memory target, asked by the hide
    controller->show();
    controller->show();
    EXPECT_EQ(window.host_.pending(), 1u) << "a second reveal waits for the first";
    EXPECT_TRUE(controller->show_pending());
    EXPECT_FALSE(window.shown) << "only the UI thread shows the form";
    window.host_.run_posted();
    EXPECT_TRUE(window.shown);
    EXPECT_TRUE(bridge.shown);
    EXPECT_FALSE(controller->show_pending());

    controller->hide();
    controller->show();
    // Set after the reveal was posted but before it runs. The state has to be checked again on the
    // UI thread, since the check at the time of posting is out of date by then.
    bridge.authorized = true;
    window.host_.run_posted();
    EXPECT_FALSE(window.shown) << "authorised meanwhile";
    EXPECT_FALSE(controller->show_pending());

    velqora::testing::LogCapture log;
    bridge.authorized = false;
    window.host_.refuse_posts = true;
    controller->show();
    // A refused post must clear the pending mark. If it stayed set, later reveals would wait for
    // one that never runs.
    EXPECT_FALSE(controller->show_pending());
    EXPECT_TRUE(logged(log, "Comando nativo abrir falhou"));
}

TEST_F(TrayTest, ADeadLoopWhileHiddenRevealsTheWindow) {
    start_ready();
    controller->hide();
    ASSERT_FALSE(window.shown);
    // Without its loop the icon no longer answers clicks, so a hidden window has to come back by
    // itself. The recovery has its own thread, as the loop's thread is ending.
    tray().end_loop(true);
    ASSERT_TRUE(testing_eventually([&] { return window.shown.load(); }));
    EXPECT_FALSE(controller->ready());
    // The first successful attempt ends the recovery.
    EXPECT_EQ(window.shows, 1);
    EXPECT_TRUE(names.has("show@Velqora-tray-recovery"));
}

TEST_F(TrayTest, ADeadLoopWhileVisibleLeavesTheWindowAlone) {
    start_ready();
    tray().end_loop(false);
    EXPECT_TRUE(testing_eventually([&] { return !controller->ready(); }));
    // There is no event to wait for when nothing should happen, so the test gives a mistaken
    // recovery some real time to appear.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(window.shows, 0);
}

TEST_F(TrayTest, FiveRevealsHalfASecondApartThenAnErrorLine) {
    velqora::testing::LogCapture log;
    start_ready();
    controller->hide();
    // Every attempt now throws after it was counted, so the recovery goes through all five.
    window.fail_show = true;
    tray().end_loop(true);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        // The first attempt comes without any movement of the clock; each later one was released
        // by the loop at the end of the previous round.
        ASSERT_TRUE(testing_eventually([&] { return window.shows == attempt; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_EQ(window.shows, attempt) << "the next one waits for the clock";
        EXPECT_FALSE(logged(log, std::string(RECOVERY_FAILED)));
        // The clock moves in tenths until the next attempt (or the error line) comes.
        int tenths = 0;
        // The round ends with the next attempt, or after the fifth with the error line, which also
        // waits its half second. Small steps with a short sleep let the recovery thread notice
        // each one.
        for (int i = 0; i < 4000 && window.shows == attempt && !logged(log, std::string(RECOVERY_FAILED)); ++i) {
            machine->advance_clock(0.1);
            ++tenths;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Only a lower bound: the recovery thread may wake late, and the clock can then have moved
        // further than 0.5 s.
        EXPECT_GE(tenths, 5) << "half a second of the clock between two attempts";
    }
    ASSERT_TRUE(testing_eventually([&] { return logged(log, std::string(RECOVERY_FAILED)); }));
    EXPECT_EQ(window.shows, 5);
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l.level == spdlog::level::err && l.message == RECOVERY_FAILED;
    }));
}

TEST_F(TrayTest, TheBalloonNeedsAReadyIcon) {
    // Before the start there is no icon to attach a balloon to, and the caller learns this from
    // the result instead of an exception.
    EXPECT_FALSE(controller->balloon("Restauração concluída.", "Velqora"));
    start_ready();
    EXPECT_TRUE(controller->balloon("Restauração concluída.", "Velqora"));
    tray().fail_balloons(true);
    EXPECT_FALSE(controller->balloon("outra", "Velqora"));
    const auto b = tray().balloons();
    // Only the accepted balloon is on record. The one before the start and the refused one left
    // nothing behind.
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].first, "Restauração concluída.");
    EXPECT_EQ(b[0].second, "Velqora");
}

TEST_F(TrayTest, VisibilityEventsGoOnTheirOwnThreadsAndTheLastStateWins) {
    start_ready();
    // Ten quick changes on separate threads could overtake each other. The test does not fix how
    // many events arrive, only that the last one matches the final, visible state.
    for (int i = 0; i < 5; ++i) {
        controller->hide();
        controller->show();
    }
    ASSERT_TRUE(testing_eventually([&] { return !window.sent().empty(); }));
    // Has to come before the list is read: once the threads are joined, no later event can follow
    // the one taken as last.
    controller.reset();  // joins the event threads
    const auto sent = window.sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "velqora-background false");
    EXPECT_TRUE(names.has("dispatch@Velqora-tray-state"));
}

}  // namespace
}  // namespace velqora::tray
