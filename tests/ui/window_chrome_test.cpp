// The window chrome helpers on a native host form (a fake one that records what it was asked),
// and on a host without a form, where they leave the window alone.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/ui/webview_memory.hpp"
#include "velqora/ui/window_drag.hpp"
#include "velqora/ui/window_shape.hpp"

namespace velqora {
namespace {

// Checks the window chrome helpers against a fake host window that appends each request to
// `calls`, so tests compare exact sequences as well as return values. Work handed to `post` waits
// in `queue` until the test calls `pump`, which makes the gap between asking and acting visible.
// The boolean fields and `build` choose how the host answers: no form, a failed post, a refused
// setting or a given Windows build. Tests that reuse one form clear `calls` between steps where
// earlier entries would spoil the comparison.
class FakeForm : public platform::HostWindow {
public:
    bool native() const override { return is_native; }
    bool post(std::function<void()> action) override {
        // A refused post drops the action and leaves the queue untouched, so an empty queue proves
        // that nothing was scheduled.
        if (!posting) return false;
        queue.push_back(std::move(action));
        return true;
    }
    bool minimised() override { return is_minimised; }
    void set_memory_target_low() override { calls.push_back("memory low"); }
    void begin_caption_drag() override { calls.push_back("drag"); }
    bool clear_region() override {
        calls.push_back("region cleared");
        return region_ok;
    }
    void set_square_corners() override {
        calls.push_back("square corners");
        // The call is recorded before the throw, so a refused attempt still shows in `calls`. The
        // view background and border overrides do the same.
        if (!corners_ok) throw platform::WindowError("no corner preference");
    }
    void forget_region() override { calls.push_back("region forgotten"); }
    void set_form_background(platform::Rgb c) override { calls.push_back("form " + rgb(c)); }
    void set_view_background(platform::Rgb c) override {
        calls.push_back("view " + rgb(c));
        if (!view_ok) throw platform::WindowError("rejected");
    }
    void set_no_border() override {
        calls.push_back("no border");
        if (!border_ok) throw platform::WindowError("no border attribute");
    }
    std::uint32_t real_build() override { return build; }

    // Runs what was posted, as the UI thread would.
    void pump() {
        while (!queue.empty()) {
            // The action is moved out and popped before it runs, so it may post again without
            // disturbing the element in use. Anything it adds runs in this same loop, and an
            // action that throws is already off the queue.
            auto a = std::move(queue.front());
            queue.pop_front();
            a();
        }
    }
    static std::string rgb(platform::Rgb c) {
        return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
    }

    bool is_native = true;
    bool posting = true;
    bool is_minimised = false;
    bool region_ok = true;
    bool corners_ok = true;
    bool view_ok = true;
    bool border_ok = true;
    std::uint32_t build = 22631;
    std::deque<std::function<void()>> queue;
    std::vector<std::string> calls;
};

TEST(MemoryTarget, OverlappingRequestsCollapseToTheLatestAndAlwaysAskForLow) {
    FakeForm form;
    webview_memory::background_target(form, true);
    webview_memory::background_target(form, false);
    webview_memory::background_target(form, true, true);
    EXPECT_EQ(form.queue.size(), 3u) << "each request posts";
    form.pump();
    // Three queued actions leave one entry, so two of them ran without touching the form.
    EXPECT_EQ(form.calls, std::vector<std::string>{"memory low"}) << "only the latest acts, and it never suspends";
    // With the queue drained, a new request acts again, and passing false still ends in the low
    // setting.
    webview_memory::background_target(form, false);
    form.pump();
    EXPECT_EQ(form.calls, (std::vector<std::string>{"memory low", "memory low"}));
}

TEST(MemoryTarget, APostThatFailsOrAHostWithoutFormIsLoggedAtDebugLevel) {
    testing::LogCapture logs;
    FakeForm form;
    form.posting = false;
    webview_memory::background_target(form, true);
    // The first request had a form but its post failed. This one could post but has no form, and
    // the empty queue shows that it never did. Each must log one line, hence the count of 2.
    form.is_native = false;
    form.posting = true;
    webview_memory::background_target(form, true);
    EXPECT_TRUE(form.queue.empty());
    const auto lines = logs.lines();
    int debug = 0;
    for (const auto& l : lines) {
        // `rfind` with position 0 can match only at the start, so this is a prefix test that
        // leaves the reason after the colon open.
        if (l.logger == "velqora.web.memory" && l.level == spdlog::level::debug &&
            l.message.rfind("Runtime sem preferência de consumo: ", 0) == 0) {
            ++debug;
        }
    }
    EXPECT_EQ(debug, 2);
}

TEST(MemoryTarget, ARefusedSettingIsLoggedAndNothingElseHappens) {
    struct Refusing : FakeForm {
        void set_memory_target_low() override { throw platform::WindowError("no runtime setting"); }
    } form;
    testing::LogCapture logs;
    webview_memory::background_target(form, true);
    // `pump` catches nothing, so the posted action itself has to handle the `WindowError`.
    EXPECT_NO_THROW(form.pump());
    EXPECT_EQ(logs.messages("velqora.web.memory"),
              std::vector<std::string>{"Preferência de consumo indisponível: no runtime setting"});
}

TEST(NativeDrag, PostsTheCaptionDragOrFailsWithoutAForm) {
    FakeForm form;
    window_drag::drag_window(form);
    EXPECT_TRUE(form.calls.empty()) << "the drag runs on the UI thread";
    form.pump();
    EXPECT_EQ(form.calls, std::vector<std::string>{"drag"});

    form.is_native = false;
    try {
        window_drag::drag_window(form);
        // Reached only when nothing was thrown; without it a missing exception would pass
        // unnoticed.
        ADD_FAILURE() << "no form";
    } catch (const AdjustmentError& e) {
        EXPECT_STREQ(e.what(), "Arraste nativo disponível no Windows.");
    }
}

TEST(SquareWindow, RemovesTheRegionAndRoundingOrAnswersFalse) {
    FakeForm form;
    EXPECT_TRUE(window_shape::square_window(form));
    // The order matters: the region is cleared first, and it is forgotten only after the corners
    // have been dealt with.
    EXPECT_EQ(form.calls, (std::vector<std::string>{"region cleared", "square corners", "region forgotten"}));

    form.calls.clear();
    form.corners_ok = false;
    EXPECT_TRUE(window_shape::square_window(form)) << "a missing corner preference is ignored";

    form.calls.clear();
    form.is_minimised = true;
    EXPECT_FALSE(window_shape::square_window(form));
    EXPECT_TRUE(form.calls.empty()) << "a minimised window is left as it is";

    form.is_minimised = false;
    form.is_native = false;
    EXPECT_FALSE(window_shape::square_window(form));
    EXPECT_TRUE(form.calls.empty());

    form.is_native = true;
    form.region_ok = false;
    try {
        window_shape::square_window(form);
        ADD_FAILURE() << "refused region";
    } catch (const platform::WindowError& e) {
        EXPECT_STREQ(e.what(), "Contorno quadrado não confirmado.");
    }
    // The refusal stops the sequence at its first step: corners are not touched and the region is
    // not forgotten.
    EXPECT_EQ(form.calls, std::vector<std::string>{"region cleared"});
}

TEST(DarkenHost, ColoursEverywhereAndTheBorderOnlyOnWindows11) {
    struct Case {
        std::uint32_t build;
        bool view_ok;
        bool border_ok;
        std::vector<std::string> calls;
    };
    // Builds from 22000 up are Windows 11 and expect the border call; 19045 is Windows 10 and,
    // like 0, expects only the two backgrounds. The 22631 row makes both the view and the border
    // throw, yet still expects all three calls and a true result.
    const std::vector<Case> cases = {
        {22000, true, true, {"form 13,13,14", "view 13,13,14", "no border"}},
        {22631, false, false, {"form 13,13,14", "view 13,13,14", "no border"}},
        {19045, true, true, {"form 13,13,14", "view 13,13,14"}},
        {0, true, true, {"form 13,13,14", "view 13,13,14"}},
    };
    for (const auto& c : cases) {
        FakeForm form;
        form.build = c.build;
        form.view_ok = c.view_ok;
        form.border_ok = c.border_ok;
        EXPECT_TRUE(window_shape::darken_host(form)) << c.build;
        EXPECT_EQ(form.calls, c.calls) << c.build;
    }
    FakeForm none;
    none.is_native = false;
    EXPECT_FALSE(window_shape::darken_host(none));
    EXPECT_TRUE(none.calls.empty());
}

}  // namespace
}  // namespace velqora
