// The user's application windows and the memory assistant's review on the gaming desktop: which
// windows count, the fixed name tables, one row per executable, and the protected, capture and
// own processes that are never listed.
#include "velqora/services/cleanup/memory_assistance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "app_windows_machine.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/services/game_session/live_safety.hpp"

namespace velqora::testing {
namespace {

using namespace services::memory_assistance;

constexpr const char* CHROME_PATH = "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

TEST(MemoryAssistanceTables, ProtectedHoldsTheCaptureProgramsAndEveryNameIsLowerCase) {
    // The set drops duplicates, so its size counts distinct names; a name entered twice in place
    // of another would bring it below 39.
    const std::set<std::string_view> protected_names(PROTECTED.begin(), PROTECTED.end());
    EXPECT_EQ(protected_names.size(), 39u);
    // Every live-session process must be protected as well, so a name added to LIVE_PROCESSES
    // alone fails here.
    for (auto name : services::live_safety::LIVE_PROCESSES) EXPECT_TRUE(protected_names.contains(name)) << name;
    EXPECT_EQ(std::set<std::string_view>(GAMING_REVIEW.begin(), GAMING_REVIEW.end()).size(), 18u);
    for (const auto* table : {&protected_names}) {
        // Only the ASCII letters A to Z are looked for.
        for (auto name : *table) EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << name;
    }
    for (auto name : GAMING_REVIEW) EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) << name;
}

using ApplicationWindows = AppWindowsMachine;

TEST_F(ApplicationWindows, TitledWindowsAndTheHiddenOnesOfReviewAppsAreListed) {
    put_window(900001, CHROME, "");                               // untitled
    // A hidden window of a program outside the review apps stays off the list even though it has a
    // title.
    put_window(900002, machine_pid(12904), "Dica", false);        // hidden, VS Code is no review app
    WindowsApplications windows(machine());
    const auto listed = windows.windows();
    const auto has = [&](std::uint64_t handle) {
        // Each listed entry is a pair whose first member is the window handle.
        return std::any_of(listed.begin(), listed.end(), [&](const auto& w) { return w.first == handle; });
    };
    EXPECT_TRUE(has(CHROME_WINDOW));
    EXPECT_TRUE(has(CHROME_MINIMISED_WINDOW)) << "a minimised window is still a visible one";
    EXPECT_TRUE(has(327954)) << "Steam's hidden window: a review app's";
    EXPECT_FALSE(has(900001));
    EXPECT_FALSE(has(900002));
    // Being listed and being closable are separate answers: Steam's hidden window 327954 is listed
    // for the review yet can't be closed.
    EXPECT_TRUE(windows.can_close(CHROME_WINDOW));
    EXPECT_FALSE(windows.can_close(327954)) << "hidden";
    EXPECT_FALSE(windows.can_close(900001)) << "untitled";
    EXPECT_FALSE(windows.can_close(1)) << "gone";
}

TEST_F(ApplicationWindows, TheOptionsAddUntitledWindowsAndTheHiddenOnesOfGames) {
    EXPECT_EQ(std::set<std::string_view>(GAME_BACKGROUND.begin(), GAME_BACKGROUND.end()).size(), 22u);
    put_window(900001, CHROME, "");                                    // untitled, visible
    // The same game process owns a titled and an untitled hidden window, which lets the cases tell
    // the two options apart.
    put_window(900004, machine_pid(14388), "Counter-Strike 2", false);  // a game's hidden window
    put_window(900005, machine_pid(14388), "", false);                  // hidden and untitled
    struct Case {
        WindowOptions options;
        // Listed comes first in the pair, closable second. Closable without listed does not occur
        // in the cases.
        std::map<std::uint64_t, std::pair<bool, bool>> expected;  // window → listed, closable
    };
    // Untitled 900001 needs include_untitled and is never closable. Titled 900004 becomes listed
    // and closable with include_game_background. 900005 is both hidden and untitled, so it needs
    // both options and still can't be closed. Steam's 327954 answers the same under all four
    // combinations.
    const Case cases[] = {
        {{}, {{900001, {false, false}}, {900004, {false, false}}, {900005, {false, false}}, {327954, {true, false}}}},
        {{.include_game_background = true},
         {{900001, {false, false}}, {900004, {true, true}}, {900005, {false, false}}, {327954, {true, false}}}},
        {{.include_untitled = true},
         {{900001, {true, false}}, {900004, {false, false}}, {900005, {false, false}}, {327954, {true, false}}}},
        {{.include_game_background = true, .include_untitled = true},
         {{900001, {true, false}}, {900004, {true, true}}, {900005, {true, false}}, {327954, {true, false}}}},
    };
    for (const auto& c : cases) {
        // The options are given at construction, so each case builds its own reader over the same
        // windows.
        WindowsApplications windows(machine(), c.options);
        const auto listed = windows.windows();
        for (const auto& [handle, want] : c.expected) {
            const bool has =
                std::any_of(listed.begin(), listed.end(), [&](const auto& w) { return w.first == handle; });
            EXPECT_EQ(has, want.first) << handle << " game " << c.options.include_game_background << " untitled "
                                       << c.options.include_untitled;
            EXPECT_EQ(windows.can_close(handle), want.second) << handle;
        }
    }
}

TEST_F(ApplicationWindows, TitlesAreCutAndAChangedWindowTakesNoRequest) {
    // The title is 170 letters plus a suffix; the cut at 160 falls inside the letters, so the
    // suffix is lost as well.
    put_window(900003, CHROME, std::string(170, 'a') + " - Google Chrome");
    WindowsApplications windows(machine());
    EXPECT_EQ(windows.title(900003), std::string(160, 'a'));
    EXPECT_EQ(windows.title(CHROME_WINDOW), "Mapas de CS2 - Google Chrome");
    // A handle without a window gives an empty title, not an error.
    EXPECT_EQ(windows.title(1), "");
    try {
        // The caller passes the process it believes owns the window. Chrome's window with OBS's id
        // is a mismatch, as when a handle was reused after the scan, and is refused before any
        // close request is sent.
        windows.close(CHROME_WINDOW, OBS);
        ADD_FAILURE() << "closed a window for a process that does not own it";
    } catch (const RefusalError& e) {
        EXPECT_STREQ(e.what(), "A janela mudou. Analise a memória novamente.");
    }
    EXPECT_TRUE(close_requests().empty());

    platform::sim::Fault enumeration;
    enumeration.kind = "fail_read";
    enumeration.target = "windows:enumerate";
    machine().arm_fault(enumeration);
    // A failed enumeration has to raise. An empty list would read as "no application windows are
    // open".
    EXPECT_THROW((void)windows.windows(), WindowsUnconfirmed);
}

using MemoryReview = AppWindowsMachine;

TEST_F(MemoryReview, OneRowPerExecutableOfferedThroughItsFirstClosableProcess) {
    const std::uint32_t helper = machine_pid(17100);
    // A second chrome.exe, child of the first, holding 50 MiB and given no window.
    start_app(helper, CHROME_PATH, 0, {}, CHROME, 0, LUCAS, 50u << 20);
    MemoryAssistance memory(machine());
    const Json report = memory.scan();
    // Stays null when no row matches, which the assertion below turns into a failure that prints
    // the whole report.
    Json chrome;
    for (const auto& r : report["programs"]) {
        if (r["name"] == "chrome.exe") chrome = r;
    }
    ASSERT_TRUE(chrome.is_object()) << report.dump();
    EXPECT_EQ(chrome["process_count"], 2);
    // The row sums the memory of both processes: 641728512 + 52428800 = 694157312 bytes.
    EXPECT_EQ(chrome["rss"], 641728512u + (50u << 20));
    const Offer* offer = memory.offer(chrome["id"].get<std::string>());
    ASSERT_NE(offer, nullptr);
    // The helper has no window to close, so the offer behind the shared row points to the first
    // process and carries that one's two windows, the minimised one included.
    EXPECT_EQ(offer->pid, CHROME);
    EXPECT_EQ(offer->windows, (std::vector<std::uint64_t>{CHROME_WINDOW, CHROME_MINIMISED_WINDOW}));
    EXPECT_EQ(report["close_available"], true);
    EXPECT_EQ(report["close_review_pending"], false);
    EXPECT_EQ(report["used"], report["total"].get<std::uint64_t>() - report["available"].get<std::uint64_t>());
}

TEST_F(MemoryReview, ProtectedCaptureAndOwnProcessesAreNeverListed) {
    // A browser source that OBS started, and a process whose recorded parent id now names OBS
    // although OBS started long after it: a reused id, not its parent.
    start_app(machine_pid(18200), CHROME_PATH, 900010, "Fonte de navegador", OBS);
    // SOME_FILETIME is its creation time, earlier than OBS's own start. A parent can't be younger
    // than its child, so the recorded parent id must not make this Firefox count as part of OBS.
    start_app(machine_pid(18300), "C:\\Program Files\\Mozilla Firefox\\firefox.exe", 900011, "Firefox", OBS,
              SOME_FILETIME);
    MemoryAssistance memory(machine());
    const Json report = memory.scan();
    std::set<std::uint32_t> offered;
    std::set<std::string> names;
    // The exclusions have to hold in both lists of the report.
    for (const char* list : {"programs", "other_programs"}) {
        for (const auto& r : report[list]) {
            names.insert(r["name"].get<std::string>());
            // A row without a string id has no offer to look up. For the others offer must return
            // an entry, because its result is dereferenced at once.
            if (r["id"].is_string()) offered.insert(memory.offer(r["id"].get<std::string>())->pid);
        }
    }
    EXPECT_FALSE(names.contains("obs64.exe"));
    EXPECT_FALSE(names.contains("explorer.exe"));
    EXPECT_FALSE(names.contains("obs-browser-page.exe")) << "OBS's own helper";
    // Checked by process id: chrome.exe may still have a row of its own through the ordinary
    // browser, so the name would prove nothing.
    EXPECT_FALSE(offered.contains(machine_pid(18200))) << "started by OBS";
    EXPECT_TRUE(offered.contains(machine_pid(18300))) << "its parent's id was reused by OBS";
    EXPECT_FALSE(offered.contains(machine().processes().own_pid()));
}

}  // namespace
}  // namespace velqora::testing
