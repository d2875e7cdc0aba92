// Displays: the adapters attached to the desktop list a readable current mode among their modes,
// and the driver accepts a test of that very mode without changing anything.
#include <algorithm>
#include <string>
#include <vector>

#include "conformance.hpp"
#include "velqora/platform/displays.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

// The name is a fixed array ended by a null; if it is full and has none, find returns the end and
// the whole array is used.
std::u16string device_name(const DisplayDevice& d) {
    const auto end = std::find(d.name.begin(), d.name.end(), u'\0');
    return std::u16string(d.name.begin(), end);
}

TEST_F(Conformance, DisplaysListModesAndTestTheCurrentOne) {
    Displays& displays = machine().displays();
    ASSERT_TRUE(displays.available());
    std::vector<std::u16string> attached;
    DisplayDevice adapter;
    // An empty name lists the adapters themselves; the bound stops the loop after index 15 should
    // the listing not end.
    for (std::uint32_t i = 0; i < 16 && displays.device(u"", i, adapter); ++i) {
        if (adapter.state_flags & display::ATTACHED_TO_DESKTOP) attached.push_back(device_name(adapter));
    }
    if (attached.empty()) GTEST_SKIP() << "no display attached to this desktop";
    for (const auto& name : attached) {
        DisplayMode current;
        ASSERT_TRUE(displays.settings(name, display::CURRENT_SETTINGS, current));
        EXPECT_GT(current.width, 0u);
        EXPECT_GT(current.height, 0u);
        std::uint32_t modes = 0;
        bool listed = false;
        DisplayMode mode;
        // The running count doubles as the mode index, so modes ends as the number of modes read,
        // 4096 at most.
        while (modes < 4096 && displays.settings(name, modes, mode)) {
            listed = listed || (mode.width == current.width && mode.height == current.height &&
                                mode.bits_per_pixel == current.bits_per_pixel && mode.frequency == current.frequency);
            ++modes;
        }
        EXPECT_GT(modes, 0u);
        EXPECT_TRUE(listed);
        DisplayMode same = current;
        // Only the frequency is marked as given, so the test request concerns that field alone.
        same.fields = display::FIELD_FREQUENCY;
        EXPECT_EQ(displays.change(name, same, display::CHANGE_TEST), display::CHANGE_SUCCESSFUL);
        DisplayMode after;
        // The settings are read again to show that the test request left the frequency as it was.
        ASSERT_TRUE(displays.settings(name, display::CURRENT_SETTINGS, after));
        EXPECT_EQ(after.frequency, current.frequency);
    }
}

}  // namespace
}  // namespace velqora::conformance
