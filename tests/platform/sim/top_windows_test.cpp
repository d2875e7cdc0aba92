// The simulated top-level windows: the images' windows at the machine's process ids, what a
// program does with a close request (ends, stays, goes to the tray), the recorded requests and
// the faults of the listing and of the post.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_children.hpp"
#include "velqora/platform/sim/sim_top_windows.hpp"
#include "velqora/platform/top_windows.hpp"

namespace velqora::platform::sim::testing {
namespace {

// Opens the "gaming-desktop" image as a simulated machine, works on its windows through
// top_windows(), and then checks the outcome in the machine's own state. A close goes in through
// post_close(), and the evidence comes back from window(), the process list and the requests
// recorded in read_state(). Handles and process ids are fixed by the image, with ids written as
// offsets from SIMULATED_PID_BASE. Tests with several cases open a new machine in its own folder
// for each, so that one close cannot affect the next.
constexpr std::uint32_t CHROME = SIMULATED_PID_BASE + 17020;

// Reads the state anew on each call, so a call after a close or a termination sees its effect. An
// entry without a pid counts as 0 and so matches no real id.
bool has_process(SimPlatform& machine, std::uint32_t pid) {
    const Json state = machine.read_state();
    return std::any_of(state["processes"].begin(), state["processes"].end(),
                       [&](const Json& p) { return p.value("pid", std::uint64_t{0}) == pid; });
}

TEST_F(SimTest, TheImagesWindowsBelongToTheMachinesProcesses) {
    auto machine = open("gaming-desktop");
    const auto windows = machine->top_windows().list();
    // An empty list would let the loop below pass without checking a single window.
    ASSERT_FALSE(windows.empty());
    for (const auto& w : windows) {
        EXPECT_TRUE(has_process(*machine, w.pid)) << w.title << " has no process " << w.pid;
    }
    const auto chrome = machine->top_windows().window(462098);
    ASSERT_TRUE(chrome.has_value());
    EXPECT_EQ(chrome->pid, CHROME);
    EXPECT_EQ(chrome->title, "Mapas de CS2 - Google Chrome");
    EXPECT_TRUE(chrome->visible);
    EXPECT_FALSE(chrome->minimised);
    const auto steam = machine->top_windows().window(327954);
    ASSERT_TRUE(steam.has_value());
    EXPECT_FALSE(steam->visible) << "Steam keeps its window in the tray";
}

TEST_F(SimTest, AProgramAnswersACloseRequestAsItsWindowSays) {
    struct Case {
        const char* what;
        std::uint64_t handle;
        std::uint32_t pid;
        // The window and its process are judged apart: a program may lose a window, or hide it,
        // and keep running.
        bool window_goes;
        bool process_ends;
    };
    const Case cases[] = {
        {"exit, with another window left", 462098, CHROME, true, false},
        {"stay (asks to save)", 327954, SIMULATED_PID_BASE + 9820, false, false},
        {"hide (to the tray)", 131602, SIMULATED_PID_BASE + 11560, true, false},
    };
    int folder = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // ++folder gives case1, case2 and case3, so each request list starts empty and must hold
        // exactly one entry after the post.
        auto machine = SimPlatform::open(temp_.path() + "/case" + std::to_string(++folder), "gaming-desktop");
        TopWindows& windows = machine->top_windows();
        // True means that the request was taken, not that the window closed: the "stay" case also
        // returns true.
        ASSERT_TRUE(windows.post_close(c.handle));
        EXPECT_EQ(!windows.window(c.handle).has_value(), c.window_goes);
        EXPECT_EQ(!has_process(*machine, c.pid), c.process_ends);
        const Json requests = machine->read_state()[WINDOW_CLOSE_REQUESTS];
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0], (Json{{"handle", c.handle}, {"pid", c.pid}}));
    }
    // Chrome ends once its last window is closed.
    auto machine = open("gaming-desktop");
    ASSERT_TRUE(machine->top_windows().post_close(462098));
    // 462354 is Chrome's other window, the one that kept the process alive in the first case
    // above.
    ASSERT_TRUE(machine->top_windows().post_close(462354));
    EXPECT_FALSE(has_process(*machine, CHROME));
    EXPECT_FALSE(machine->top_windows().post_close(462354)) << "a window that is gone takes no request";
}

// Counter-Strike 2 writes its whole video file as it closes on a request, and only then: a request
// its window ignores, or an end through Task Manager, leaves the file as it was.
TEST_F(SimTest, AGameSavesItsSettingsFileOnlyWhenItClosesNormally) {
    constexpr const char* VIDEO = "C:\\Program Files (x86)\\Steam\\userdata\\84456202\\730\\local\\cfg\\cs2_video.txt";
    constexpr std::uint64_t CS2_WINDOW = 199186;
    constexpr std::uint32_t CS2 = SIMULATED_PID_BASE + 14388;
    // Binary mode keeps tabs and line ends as stored, so the comparisons below are byte for byte;
    // a file that cannot be opened reads as empty.
    const auto read = [](SimPlatform& machine) {
        std::ifstream in(machine.host_path(VIDEO), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        const char* what;
        std::function<void(SimPlatform&)> end;
        bool saved;
    };
    const std::vector<Case> cases = {
        {"its window closed on request", [](SimPlatform& m) { ASSERT_TRUE(m.top_windows().post_close(CS2_WINDOW)); }, true},
        {"a request the window ignores",
         [](SimPlatform& m) {
             m.update_state([](Json& state) {
                 for (auto& w : state["top_windows"]) {
                     if (w["handle"] == CS2_WINDOW) w["on_close"] = "stay";
                 }
                 return true;
             });
             ASSERT_TRUE(m.top_windows().post_close(CS2_WINDOW));
         },
         false},
        {"ended through Task Manager",
         [](SimPlatform& m) {
             // The creation time goes with the pid so that the two together name this process,
             // since a pid alone can be reused.
             const auto identity = m.processes().identity(CS2);
             ASSERT_TRUE(identity.has_value());
             (void)m.processes().terminate(CS2, identity->creation_time, 1.0);
             ASSERT_FALSE(has_process(m, CS2));
         },
         false},
    };
    int folder = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto machine = SimPlatform::open(temp_.path() + "/saves" + std::to_string(++folder), "gaming-desktop");
        const std::string before = read(*machine);
        // The setting must be absent beforehand; otherwise finding it afterwards would not show
        // that closing wrote it.
        ASSERT_EQ(before.find("setting.msaa_samples"), std::string::npos) << "the image holds a stub";
        c.end(*machine);
        const std::string after = read(*machine);
        if (c.saved) {
            EXPECT_FALSE(has_process(*machine, CS2));
            EXPECT_NE(after.find("\t\"setting.msaa_samples\"\t\t\"4\"\n"), std::string::npos) << after;
        } else {
            EXPECT_EQ(after, before);
        }
    }
}

TEST_F(SimTest, TheListingAndTheCloseRequestFailOnTheirFaults) {
    auto machine = open("gaming-desktop");
    Fault listing;
    listing.kind = "fail_read";
    listing.target = "windows:enumerate";
    // An armed fault is used up by the first matching call: this list() throws and the next one
    // succeeds.
    machine->arm_fault(listing);
    EXPECT_THROW((void)machine->top_windows().list(), TopWindowsError);
    EXPECT_FALSE(machine->top_windows().list().empty()) << "the fault fired once";

    Fault post;
    post.kind = "fail_write";
    post.target = "windows:close";
    machine->arm_fault(post);
    // Unlike the listing, a failed post is reported by its return value and not by an exception.
    EXPECT_FALSE(machine->top_windows().post_close(462098));
    EXPECT_TRUE(machine->top_windows().window(462098).has_value()) << "nothing was posted";
    EXPECT_FALSE(machine->read_state().contains(WINDOW_CLOSE_REQUESTS));
}

}  // namespace
}  // namespace velqora::platform::sim::testing
