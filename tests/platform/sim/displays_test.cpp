// The simulated displays: the image's adapters, monitors and modes, the driver's test and the
// dynamic change, the remote-session metrics, and the faults by device.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/platform/displays.hpp"
#include "velqora/platform/sim/sim_displays.hpp"

namespace velqora::platform::sim::testing {
namespace {

// The same device name in two encodings: the UTF-8 one builds fault targets and looks up recorded
// state, the UTF-16 one goes to the Displays calls. Both must spell one device, or an armed fault
// would miss the call it is aimed at.
const std::string PRIMARY = "\\\\.\\DISPLAY1";
const std::u16string PRIMARY_UNITS = u"\\\\.\\DISPLAY1";

// Stops at the first NUL, or at the end of the array when there is none, so a completely filled
// name is still read within its bounds.
template <std::size_t N>
std::string text(const std::array<char16_t, N>& units) {
    std::u16string s;
    for (char16_t c : units) {
        if (c == u'\0') break;
        s.push_back(c);
    }
    return unicode::utf8_from_utf16_replacing(s);
}

// Tests drive the machine from two sides: displays_ makes the calls a program would make, while
// machine_ arms faults and shows the recorded state afterwards.
class DisplaysTest : public SimTest {
protected:
    void SetUp() override {
        machine_ = open();
        displays_ = &machine_->displays();
    }
    void arm(const std::string& kind, const std::string& op = "", Json value = Json()) {
        Fault f;
        f.kind = kind;
        f.target = std::string(DISPLAY_FAULT_PREFIX) + PRIMARY;
        f.op = op;
        f.value = std::move(value);
        machine_->arm_fault(f);
    }
    // This is a real read, so it can take an armed read fault. A refused read marks the test as
    // failed but does not stop it.
    DisplayMode current() {
        DisplayMode m;
        EXPECT_TRUE(displays_->settings(PRIMARY_UNITS, display::CURRENT_SETTINGS, m));
        return m;
    }
    // Starts from current(), so building a request also spends one read of the device. Only the
    // frequency is flagged as a field to change; the other members just carry the present values.
    DisplayMode with_rate(std::uint32_t hz) {
        DisplayMode m = current();
        m.frequency = hz;
        m.fields = display::FIELD_FREQUENCY;
        return m;
    }

    std::unique_ptr<SimPlatform> machine_;
    // Borrowed from machine_ and valid only while that object lives.
    Displays* displays_ = nullptr;
};

TEST_F(DisplaysTest, ListsAdaptersMonitorsAndModesOfTheImage) {
    ASSERT_TRUE(displays_->available());
    DisplayDevice adapter;
    // An empty device name walks the adapters; an adapter's own name, further down, walks its
    // monitors.
    ASSERT_TRUE(displays_->device(u"", 0, adapter));
    EXPECT_EQ(text(adapter.name), PRIMARY);
    EXPECT_EQ(text(adapter.description), "NVIDIA GeForce RTX 4070 SUPER");
    EXPECT_EQ(adapter.state_flags, display::ATTACHED_TO_DESKTOP | display::PRIMARY_DEVICE);
    EXPECT_NE(text(adapter.id).find("VEN_10DE"), std::string::npos);
    ASSERT_TRUE(displays_->device(u"", 1, adapter));
    EXPECT_EQ(adapter.state_flags, display::ATTACHED_TO_DESKTOP);
    EXPECT_FALSE(displays_->device(u"", 2, adapter));

    DisplayDevice monitor;
    ASSERT_TRUE(displays_->device(PRIMARY_UNITS, 0, monitor));
    EXPECT_EQ(text(monitor.description), "LG ULTRAGEAR 27GP850");
    EXPECT_EQ(monitor.state_flags & display::MONITOR_ACTIVE, display::MONITOR_ACTIVE);
    EXPECT_FALSE(displays_->device(PRIMARY_UNITS, 1, monitor));

    // The count ends at the first refused index: with ten modes, 0 to 9 answer and 10 does not.
    std::uint32_t count = 0;
    DisplayMode mode;
    while (displays_->settings(PRIMARY_UNITS, count, mode)) ++count;
    EXPECT_EQ(count, 10u);
    const DisplayMode now = current();
    EXPECT_EQ(now.width, 2560u);
    EXPECT_EQ(now.bits_per_pixel, 32u);
    EXPECT_EQ(now.frequency, 165u);
    EXPECT_EQ(now.driver_extra, 0u);
    EXPECT_FALSE(displays_->settings(u"\\\\.\\DISPLAY9", display::CURRENT_SETTINGS, mode));
}

TEST_F(DisplaysTest, TheDriverTestsChangesAndRefusesUnlistedModes) {
    struct Case {
        const char* what;
        std::uint32_t hz;
        std::uint32_t flags;
        std::int32_t code;
        std::uint32_t rate_after;
    };
    // The order matters, since all rows share one machine: only the last moves the rate, from 165
    // to 120. Run earlier, it would make the 165 expected by the others wrong.
    const std::vector<Case> cases = {
        {"a listed rate, tested only", 144, display::CHANGE_TEST, display::CHANGE_SUCCESSFUL, 165},
        {"an unlisted rate, tested", 75, display::CHANGE_TEST, display::CHANGE_BADMODE, 165},
        {"an unlisted rate, changed", 75, 0, display::CHANGE_BADMODE, 165},
        {"a listed rate, changed", 120, 0, display::CHANGE_SUCCESSFUL, 120},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(displays_->change(PRIMARY_UNITS, with_rate(c.hz), c.flags), c.code) << c.what;
        EXPECT_EQ(display_rate(*machine_, PRIMARY), c.rate_after) << c.what;
    }
    // Four calls leave one record: neither a successful test nor a refused change is listed.
    const auto changes = display_changes(*machine_);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["refresh_hz"], 120);
    EXPECT_EQ(changes[0]["width"], 2560);
}

TEST_F(DisplaysTest, FaultsRefuseReadsAndChangesOrMoveTheRate) {
    arm("fail_read");
    DisplayMode mode;
    EXPECT_FALSE(displays_->settings(PRIMARY_UNITS, display::CURRENT_SETTINGS, mode));
    EXPECT_EQ(current().frequency, 165u);

    // The tested change passes and leaves the fault armed; the real one takes it. As 144 is a
    // listed rate, the refusal can only come from the fault.
    arm("fail_write", "change");
    EXPECT_EQ(displays_->change(PRIMARY_UNITS, with_rate(144), display::CHANGE_TEST), display::CHANGE_SUCCESSFUL);
    EXPECT_EQ(displays_->change(PRIMARY_UNITS, with_rate(144), 0), display::CHANGE_BADMODE);
    EXPECT_EQ(display_rate(*machine_, PRIMARY), 165u);

    // The read that fires the fault still answers 165; the new rate shows from the next read on.
    arm("change_after_read", "", 100);
    EXPECT_EQ(current().frequency, 165u);
    EXPECT_EQ(current().frequency, 100u);
}

TEST_F(DisplaysTest, RemoteMetricsComeFromTheDisplaysSection) {
    struct Case {
        const char* what;
        Json session;
        // Empty when the call itself fails, which must stay distinct from the answer 0.
        std::optional<std::int32_t> answer;
    };
    const std::vector<Case> cases = {
        {"a local console", false, 0},
        {"a remote session", true, 1},
        {"a call that fails", "sim", std::nullopt},
    };
    for (const auto& c : cases) {
        machine_->update_state([&](Json& state) {
            state["remote_session"] = c.session;
            return true;
        });
        EXPECT_EQ(machine_->system_info().system_metric(display::REMOTE_SESSION_METRIC), c.answer) << c.what;
        // Stays 0 even in the row where the session metric fails, so the two answers do not depend
        // on each other.
        EXPECT_EQ(machine_->system_info().system_metric(display::REMOTE_CONTROL_METRIC), 0) << c.what;
    }
}

}  // namespace
}  // namespace velqora::platform::sim::testing
