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

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using TrayFacilities = Conformance;

TEST_F(TrayFacilities, ProcessorUseSinceThePreviousReadingAndMemoryFigures) {
    Metrics& metrics = machine().metrics();
    CpuUse use(metrics);
    const auto first = use.read();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, 0.0) << "the first reading only starts the interval";
    // Some processor time must pass between the readings.
    volatile double spin = 0;
    for (int i = 0; i < 2000000; ++i) spin = spin + std::sqrt(static_cast<double>(i));
    const auto second = use.read();
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(*second, 0.0);
    EXPECT_LE(*second, 100.0);

    const auto memory = metrics.memory();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->total, 0u);
    EXPECT_LE(memory->available, memory->total);
    const double in_use = 100.0 * static_cast<double>(memory->total - memory->available) / memory->total;
    EXPECT_NEAR(memory->percent, in_use, 1.0);
}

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
    std::thread::id loop_id;
    std::thread::id posted_id;
    std::atomic<bool> failed{false};
    std::thread loop([&] {
        loop_id = std::this_thread::get_id();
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
    second->stop();
    bool ran_setup = false;
    second->run([&] { ran_setup = true; });
    EXPECT_FALSE(ran_setup);
}

TEST_F(TrayFacilities, TheWorkingAreaUnderTheCursor) {
    PanelHost& host = machine().tray().panel_host();
    const auto cursor = host.cursor();
    if (!cursor) GTEST_SKIP() << "no cursor position on this machine (no display)";
    const auto area = host.work_area(*cursor);
    ASSERT_TRUE(area.has_value());
    EXPECT_LT(area->left, area->right);
    EXPECT_LT(area->top, area->bottom);
}

}  // namespace
}  // namespace velqora::conformance
