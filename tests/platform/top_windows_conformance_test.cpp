// The desktop's top-level windows: this process's own windows are listed with their titles,
// visibility, minimised state and owner, read one by one, and a close request takes one away.
// Under Wine the suite runs on a virtual display, without which no top-level window is made.
#include <algorithm>

#include "conformance.hpp"
#include "velqora/platform/top_windows.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using TopWindowsFacility = Conformance;

// Opens windows through the backend in this process and checks that the two ways of reading them
// agree: listed() searches the whole of list() for a handle, while window() asks for that handle
// directly. A close takes two steps, post_close() and then handle_window_messages(), and the tests
// expect the window to be gone only after both. The windows are known by handle, so an empty title
// is no obstacle.
std::optional<TopWindow> listed(TopWindows& windows, std::uint64_t handle) {
    for (const auto& w : windows.list()) {
        if (w.handle == handle) return w;
    }
    return std::nullopt;
}

TEST_F(TopWindowsFacility, ListsOwnWindowsWithTitleVisibilityAndOwner) {
    TopWindows& windows = machine().top_windows();
    ASSERT_TRUE(windows.available());
    const std::uint32_t own = machine().processes().own_pid();
    struct Case {
        const char* what;
        std::string title;
        bool visible;
        bool minimised;
    };
    // A minimised window still counts as visible, so the last row expects both flags to be true.
    const std::vector<Case> cases = {
        {"shown", "Conformância " + token_, true, false},
        {"hidden", "Oculta " + token_, false, false},
        {"untitled", "", true, false},
        {"minimised", "Minimizada " + token_, true, true},
    };
    // handles[i] belongs to cases[i]; all four windows are open before the first is checked, so
    // the listing has to tell them apart.
    std::vector<std::uint64_t> handles;
    for (const auto& c : cases) {
        handles.push_back(backend().open_window(c.title, c.visible));
        if (c.minimised) backend().minimise_window(handles.back());
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto w = listed(windows, handles[i]);
        ASSERT_TRUE(w.has_value()) << "not listed";
        EXPECT_EQ(w->pid, own);
        EXPECT_EQ(w->title, cases[i].title);
        EXPECT_EQ(w->visible, cases[i].visible);
        EXPECT_EQ(w->minimised, cases[i].minimised);
        EXPECT_EQ(windows.window(handles[i]), w) << "read alone it is the same window";
    }
    // Closing the windows here keeps them from outliving the test; one pass over the messages then
    // deals with all the requests.
    for (auto h : handles) {
        EXPECT_TRUE(windows.post_close(h));
    }
    backend().handle_window_messages();
}

TEST_F(TopWindowsFacility, CloseRequestTakesTheWindowAwayAndAGoneWindowRefusesIt) {
    TopWindows& windows = machine().top_windows();
    const std::uint64_t handle = backend().open_window("Fechar " + token_, true);
    const std::uint64_t other = backend().open_window("Fica " + token_, true);
    ASSERT_TRUE(windows.window(handle).has_value());

    EXPECT_TRUE(windows.post_close(handle));
    backend().handle_window_messages();
    EXPECT_FALSE(windows.window(handle).has_value());
    EXPECT_FALSE(listed(windows, handle).has_value());
    EXPECT_TRUE(listed(windows, other).has_value()) << "only the window asked was closed";
    EXPECT_FALSE(windows.post_close(handle)) << "a window that is gone takes no request";
    // Zero names no window, so it reads as nothing and its request is refused.
    EXPECT_FALSE(windows.window(0).has_value());
    EXPECT_FALSE(windows.post_close(0));

    EXPECT_TRUE(windows.post_close(other));
    backend().handle_window_messages();
}

}  // namespace
}  // namespace velqora::conformance
