// Background mode end to end on the simulated machine, over the bridge's own exit flow: the
// page's continue_background hides the window through the tray, a double click on the icon brings
// it back, and the page hears velqora-background true and then false; the exit restoration and an
// authorised exit keep the window hidden, and a running change keeps the exit entries idle.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "bridge_harness.hpp"
#include "fake_host_window.hpp"
#include "velqora/bridge/envelope.hpp"
#include "velqora/bridge/exit_texts.hpp"
#include "velqora/bridge/restore_owners.hpp"
#include "velqora/platform/sim/sim_tray.hpp"
#include "velqora/ui/tray.hpp"

namespace velqora::tray {
namespace {

using velqora::testing::BridgeHarness;

// The window as the page sees it: its events go through the bridge to the captured page.
class PageWindow final : public TrayWindow {
public:
    explicit PageWindow(DesktopAPI& api) : api_(api) {}
    platform::HostWindow& host() override { return host_; }
    void show() override { shown = true; }
    // The throw comes before the flag changes, so a failed hide leaves the window shown.
    void hide() override {
        if (fail_hide) throw std::runtime_error("janela não ocultou");
        shown = false;
    }
    bool dispatch(const std::string& name, const Json& detail) override { return api_.dispatch_event(name, detail); }

    std::atomic<bool> shown{true};
    std::atomic<bool> fail_hide{false};

private:
    DesktopAPI& api_;
    velqora::testing::FakeHostWindow host_;  // no native form, as the loopback host
};

// The constructor attaches the controller to the bridge but does not start it. A test can
// therefore look at the bridge with a tray that is attached and not yet ready, and calls start()
// when it wants a working one.
class TrayBackground : public ::testing::Test {
protected:
    TrayBackground() : api(h.build()), window(api), side(api) {
        TrayOptions options;
        options.assets_dir = std::string(VELQORA_SOURCE_DIR) + "/assets";
        controller = std::make_shared<TrayController>(h.sim(), window, side, std::move(options));
        api.attach_tray(controller);
    }
    // The bridge lets go of the controller before it stops. Both steps belong in the destructor
    // body, because the window, the side and the harness that the controller was built on are
    // destroyed only after it.
    ~TrayBackground() override {
        api.detach_tray();
        controller->stop();
    }
    // Waits for two things: the simulated tray's loop is running, and the controller reports
    // itself ready. Until the second holds, continue_background is refused. An ASSERT that fails
    // in here returns from this helper alone, not from the test that called it.
    void start() {
        controller->start();
        ASSERT_TRUE(h.sim().sim_tray().wait_running(true));
        ASSERT_TRUE(BridgeHarness::eventually([&] { return controller->ready(); }));
    }
    platform::sim::SimTray& tray() { return h.sim().sim_tray(); }
    // The exit request's event as the page received it: the id it offers.
    std::string exit_request_id() {
        // Polls the captured events until a request with a non-empty id appears; if there are
        // several, the last one wins. On a time-out the failure is recorded and an empty string
        // comes back, so a caller that needs the id has to check it.
        std::string id;
        EXPECT_TRUE(BridgeHarness::eventually([&] {
            for (const auto& e : h.events()) {
                if (e.name == "velqora-exit-request") id = e.detail.value("id", "");
            }
            return !id.empty();
        }));
        return id;
    }
    int exit_requests() {
        const auto events = h.events();
        return static_cast<int>(std::count_if(events.begin(), events.end(),
                                              [](const auto& e) { return e.name == "velqora-exit-request"; }));
    }
    std::vector<std::string> background_events() {
        // Each detail is kept as its JSON text, so the boolean true becomes "true", and a test can
        // compare the whole sequence, order and duplicates included.
        std::vector<std::string> out;
        for (const auto& e : h.events()) {
            if (e.name == "velqora-background") out.push_back(e.detail.dump());
        }
        return out;
    }

    // The order of these members matters: the harness builds the API, and the window and the side
    // take a reference to it. They are constructed from top to bottom and destroyed the other way
    // round.
    BridgeHarness h;
    DesktopAPI& api;
    PageWindow window;
    DesktopTrayBridge side;
    std::shared_ptr<TrayController> controller;
};

TEST_F(TrayBackground, ContinueInTheBackgroundAndComeBackWithADoubleClick) {
    start();
    const Json reply = h.call("continue_background", Json::array({true}));
    EXPECT_EQ(reply, envelope::success(Json{{"background", true}}));
    // The window's state is checked right after the reply, while the event is waited for, because
    // it reaches the page on another thread.
    EXPECT_FALSE(window.shown);
    EXPECT_FALSE(api.visible());
    ASSERT_TRUE(BridgeHarness::eventually([&] { return background_events() == std::vector<std::string>{"true"}; }));

    EXPECT_TRUE(h.sim().sim_tray().click(platform::TrayMouse::left_double_click).delivered);
    EXPECT_TRUE(window.shown);
    EXPECT_TRUE(api.visible());
    ASSERT_TRUE(BridgeHarness::eventually(
        [&] { return background_events() == std::vector<std::string>{"true", "false"}; }));
}

TEST_F(TrayBackground, RefusedWithoutExactConsentOrAReadyTray) {
    // The controller is attached but not started here, so even exact consent is refused, with the
    // text for a missing tray.
    EXPECT_EQ(h.call("continue_background", Json::array({true})),
              envelope::refusal("Segundo plano indisponível nesta execução. Mantenha a janela aberta."));
    start();
    // Consent is the JSON value true and nothing that resembles it: 1, "true", null and false all
    // get the same refusal, as does the call without arguments below.
    for (const Json& consent : {Json(1), Json("true"), Json(nullptr), Json(false)}) {
        SCOPED_TRACE(consent.dump());
        EXPECT_EQ(h.call("continue_background", Json::array({consent})),
                  envelope::refusal("Confirme que deseja continuar em segundo plano."));
    }
    EXPECT_EQ(h.call("continue_background"), envelope::refusal("Confirme que deseja continuar em segundo plano."));
    EXPECT_TRUE(window.shown);

    // With consent given and the tray ready, what fails now is the hiding itself. The bridge must
    // then still count the window as visible and send the page no event.
    window.fail_hide = true;
    EXPECT_EQ(h.call("continue_background", Json::array({true})),
              envelope::refusal("Não foi possível ocultar a janela. O Velqora continua aberto."));
    EXPECT_TRUE(api.visible());
    EXPECT_TRUE(background_events().empty());
}

TEST_F(TrayBackground, TheBridgesBalloonGoesThroughTheReadyTray) {
    // Before the tray is ready the balloon is turned down with false, and it is not kept for
    // later: after the start, just the second call's balloon is found.
    EXPECT_FALSE(api.tray_balloon("Ajustes do jogo restaurados."));
    start();
    EXPECT_TRUE(api.tray_balloon("Ajustes do jogo restaurados."));
    const auto balloons = h.sim().sim_tray().balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].first, "Ajustes do jogo restaurados.");
    EXPECT_EQ(balloons[0].second, "Velqora");
}

TEST_F(TrayBackground, TheMenuEntryAsksTheBridgeForTheExitAndBringsTheWindowBack) {
    h.window().set_page_ready(true);
    start();
    ASSERT_EQ(h.call("continue_background", Json::array({true})), envelope::success(Json{{"background", true}}));
    ASSERT_FALSE(api.visible());
    tray().fail_posts(true);  // the menu, not the panel
    EXPECT_TRUE(tray().choose_menu());
    EXPECT_EQ(exit_request_id().size(), 32u) << "the page is asked to confirm";
    EXPECT_TRUE(api.visible());
    // This is the harness's own window, another object than the fixture's PageWindow, so the exit
    // request is seen to show the window on the bridge's side.
    EXPECT_GE(h.window().shown(), 1);
}

TEST_F(TrayBackground, FromTheExitDialogIntoTheBackgroundAndBack) {
    h.window().set_page_ready(true);
    start();
    EXPECT_FALSE(api.can_close()) << "the close asks the page";
    const std::string offered = exit_request_id();
    ASSERT_FALSE(offered.empty());

    EXPECT_EQ(h.call("continue_background", Json::array({true})), envelope::success(Json{{"background", true}}));
    EXPECT_FALSE(window.shown);
    EXPECT_FALSE(api.visible());
    // The id was valid when the page got it. Consent is given as well, so the refusal can come
    // from the dropped id alone.
    EXPECT_EQ(h.call("exit_app", Json::array({offered, true})), envelope::refusal(exit_texts::EXIT_ID_INVALID))
        << "going on in the background drops the offered exit";
    EXPECT_FALSE(api.exit_authorized());
    // Each event goes on its own thread and a newer one makes an older one stale: the page hears
    // of the background before the window comes back.
    ASSERT_TRUE(BridgeHarness::eventually([&] { return background_events() == std::vector<std::string>{"true"}; }));

    EXPECT_TRUE(tray().click(platform::TrayMouse::left_double_click).delivered);
    EXPECT_TRUE(window.shown);
    EXPECT_TRUE(api.visible());
    ASSERT_TRUE(BridgeHarness::eventually(
        [&] { return background_events() == std::vector<std::string>{"true", "false"}; }));
}

TEST_F(TrayBackground, NeitherTheExitRestorationNorAnAuthorisedExitRevealsTheWindow) {
    // An owner whose restoration waits for the test: the exit restoration runs meanwhile.
    std::promise<void> entered;
    // The two promises fix the order of the threads: "entered" tells the test that the restoration
    // has begun, and "release" lets it end. The future is shared because the callback that
    // captures it may have to be copied, which a plain std::future does not allow.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    api.add_restore_owner(journal_owner(
        RestoreOrder::companions, "Teste",
        [&entered, released] {
            entered.set_value();
            released.wait();
            return Json::array();
        },
        [] { return Json::array(); }));
    start();
    ASSERT_EQ(h.call("continue_background", Json::array({true})), envelope::success(Json{{"background", true}}));
    const Json prepared = h.call("prepare_exit");
    ASSERT_TRUE(prepared.value("ok", false)) << prepared.dump();
    Json reply;
    // exit_app does not return while the owner waits, so it needs a thread of its own. Up to the
    // join there are only EXPECT checks: an ASSERT that returned early would destroy a joinable
    // thread, which ends the whole process, and would leave the owner waiting.
    std::thread exiting([&] { reply = h.call("exit_app", Json::array({prepared["data"]["id"], true})); });
    entered.get_future().wait();
    EXPECT_TRUE(api.closing_restore());

    // The click does reach the tray, so a window that stays hidden shows the reveal being refused,
    // not a click that got lost.
    EXPECT_TRUE(tray().click(platform::TrayMouse::left_double_click).delivered);
    EXPECT_FALSE(window.shown) << "during the exit restoration";
    EXPECT_FALSE(api.visible());
    release.set_value();
    // The reply is written by the other thread and may be read only after this join.
    exiting.join();
    ASSERT_TRUE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply["data"]["closed"], true);
    ASSERT_TRUE(api.exit_authorized());

    EXPECT_TRUE(tray().click(platform::TrayMouse::left_double_click).delivered);
    EXPECT_FALSE(window.shown) << "after the exit was authorised";
    EXPECT_FALSE(api.visible());
    // Two double clicks later the list still holds the single "true": a refused reveal must not
    // tell the page that the background has ended.
    EXPECT_TRUE(BridgeHarness::eventually([&] { return background_events() == std::vector<std::string>{"true"}; }));
}

TEST_F(TrayBackground, WhileAChangeRunsTheMenuEntryAndSairDoNothing) {
    h.window().set_page_ready(true);
    start();
    // The panel first, then the menu in its place when no panel can open.
    ASSERT_TRUE(tray().click(platform::TrayMouse::right_up).delivered);
    // Lets the tray finish what the click started before the panel is fetched. The same panel
    // object is used again after the change.
    tray().settle();
    const auto panel = tray().panel();
    ASSERT_TRUE(panel);
    (void)api.action("_probe", [&] {
        // The press runs on the tray's UI thread, as a real one would, while this callback keeps
        // the bridge's action open.
        tray().on_ui([&] { panel->events().pressed(tray_panel::EXIT_BUTTON); });
        EXPECT_TRUE(panel->is_open()) << "Sair does nothing while a change runs";
        tray().fail_posts(true);
        const auto menu = tray().click(platform::TrayMouse::right_up);
        EXPECT_TRUE(menu.menu_opened);
        EXPECT_FALSE(menu.menu_enabled) << "greyed out";
        EXPECT_FALSE(tray().choose_menu());
        // Undone before the change ends, so that the forced failure reaches no further than the
        // menu checks.
        tray().fail_posts(false);
        return Json();
    });
    // Checked in two places: the page got no exit event, and no script was run in the harness's
    // window. The page was marked ready at the start, so neither is empty merely for want of a
    // page.
    EXPECT_EQ(exit_requests(), 0);
    EXPECT_TRUE(h.window().scripts().empty()) << "no exit request was started";

    // The same press on the same panel now closes it and leads to a request, so it was the running
    // change that held it back.
    tray().on_ui([&] { panel->events().pressed(tray_panel::EXIT_BUTTON); });
    EXPECT_FALSE(panel->is_open());
    EXPECT_EQ(exit_request_id().size(), 32u) << "once the change is over, Sair asks for the exit";
}

}  // namespace
}  // namespace velqora::tray
