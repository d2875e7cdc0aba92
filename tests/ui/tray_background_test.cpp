// Background mode end to end on the simulated machine: the page's continue_background hides the
// window through the tray, a double click on the icon brings it back, and the page hears
// velqora-background true and then false.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

#include "bridge_harness.hpp"
#include "fake_host_window.hpp"
#include "velqora/bridge/envelope.hpp"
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

class TrayBackground : public ::testing::Test {
protected:
    TrayBackground() : api(h.build()), window(api), side(api, [this] { ++exits; }) {
        TrayOptions options;
        options.assets_dir = std::string(VELQORA_SOURCE_DIR) + "/assets";
        controller = std::make_shared<TrayController>(h.sim(), window, side, std::move(options));
        api.attach_tray(controller);
    }
    ~TrayBackground() override {
        api.detach_tray();
        controller->stop();
    }
    void start() {
        controller->start();
        ASSERT_TRUE(h.sim().sim_tray().wait_running(true));
        ASSERT_TRUE(BridgeHarness::eventually([&] { return controller->ready(); }));
    }
    std::vector<std::string> background_events() {
        std::vector<std::string> out;
        for (const auto& e : h.events()) {
            if (e.name == "velqora-background") out.push_back(e.detail.dump());
        }
        return out;
    }

    BridgeHarness h;
    DesktopAPI& api;
    PageWindow window;
    DesktopTrayBridge side;
    std::atomic<int> exits{0};
    std::shared_ptr<TrayController> controller;
};

TEST_F(TrayBackground, ContinueInTheBackgroundAndComeBackWithADoubleClick) {
    start();
    const Json reply = h.call("continue_background", Json::array({true}));
    EXPECT_EQ(reply, envelope::success(Json{{"background", true}}));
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
    EXPECT_EQ(h.call("continue_background", Json::array({true})),
              envelope::refusal("Segundo plano indisponível nesta execução. Mantenha a janela aberta."));
    start();
    for (const Json& consent : {Json(1), Json("true"), Json(nullptr), Json(false)}) {
        SCOPED_TRACE(consent.dump());
        EXPECT_EQ(h.call("continue_background", Json::array({consent})),
                  envelope::refusal("Confirme que deseja continuar em segundo plano."));
    }
    EXPECT_EQ(h.call("continue_background"), envelope::refusal("Confirme que deseja continuar em segundo plano."));
    EXPECT_TRUE(window.shown);

    window.fail_hide = true;
    EXPECT_EQ(h.call("continue_background", Json::array({true})),
              envelope::refusal("Não foi possível ocultar a janela. O Velqora continua aberto."));
    EXPECT_TRUE(api.visible());
    EXPECT_TRUE(background_events().empty());
}

TEST_F(TrayBackground, TheBridgesBalloonGoesThroughTheReadyTray) {
    EXPECT_FALSE(api.tray_balloon("Ajustes do jogo restaurados."));
    start();
    EXPECT_TRUE(api.tray_balloon("Ajustes do jogo restaurados."));
    const auto balloons = h.sim().sim_tray().balloons();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(balloons[0].first, "Ajustes do jogo restaurados.");
    EXPECT_EQ(balloons[0].second, "Velqora");
}

TEST_F(TrayBackground, TheMenuEntryAsksForTheExit) {
    start();
    h.sim().sim_tray().fail_posts(true);
    EXPECT_TRUE(h.sim().sim_tray().choose_menu());
    ASSERT_TRUE(BridgeHarness::eventually([&] { return exits == 1; }));
}

}  // namespace
}  // namespace velqora::tray
