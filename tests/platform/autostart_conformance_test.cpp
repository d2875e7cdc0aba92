// What start with Windows and the user-folder lookups rely on: the current user's Run key keeps
// a start command exactly, with its type, and the user's folders come from the system.
#include <algorithm>
#include <cctype>
#include <set>

#include "conformance.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

// Relative to a hive; the tests pass Hive::hkcu beside it, so the key is the current user's.
constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Works on the real Run key under a value name of its own, held in value_ and removed after each
// test whatever its outcome.
class StartWithWindows : public Conformance {
protected:
    void SetUp() override {
        Conformance::SetUp();
        // Never the program's own "Velqora" value: a machine running this suite may have one.
        value_ = "VelqoraConformance-" + token_;
    }
    // Also runs when an ASSERT has left the test body early, so no start command stays behind. The
    // status is dropped because the round-trip test has already removed the value. It comes before
    // the base tear-down, while the registry is still at hand.
    void TearDown() override {
        (void)reg().remove_value(Hive::hkcu, RegView::key64, RUN_KEY, value_);  // clean-up
        Conformance::TearDown();
    }
    std::string value_;
};

TEST_F(StartWithWindows, TheRunValueRoundTripsAndDeletesCleanly) {
    // One command without quotes, one quoted because of the space in its path, and one with
    // letters outside ASCII, which would show a loss in text conversion.
    const std::vector<std::string> commands = {
        "C:\\Apps\\Velqora\\Velqora.exe --background",
        "\"C:\\Program Files\\Velqora\\Velqora.exe\" --background",
        "\"C:\\Usuários\\Ação Jogos\\Velqora.exe\" --background",
    };
    for (const auto& command : commands) {
        // Each pass overwrites the value of the pass before under the same name, so one removal
        // after the loop is enough.
        ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, RUN_KEY, value_, RegValue::sz(command)), RegStatus::ok);
        const RegRead read = reg().get(Hive::hkcu, RegView::key64, RUN_KEY, value_);
        ASSERT_EQ(read.status, RegStatus::ok) << command;
        // The type is checked apart from the text, since an expandable value could hold the very
        // same characters.
        EXPECT_EQ(read.value.type, RegType::sz) << command;
        EXPECT_EQ(read.value.text, command);
    }
    ASSERT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, RUN_KEY, value_), RegStatus::ok);
    EXPECT_EQ(reg().get(Hive::hkcu, RegView::key64, RUN_KEY, value_).status, RegStatus::value_missing);
    // Deleting what is already gone is told apart from a failure.
    EXPECT_EQ(reg().remove_value(Hive::hkcu, RegView::key64, RUN_KEY, value_), RegStatus::value_missing);
}

TEST_F(StartWithWindows, AnExpandableValueKeepsItsTypeAndText) {
    // A hand-made entry of another type must be seen as such, never expanded into a plain text.
    const std::string text = "%LOCALAPPDATA%\\Velqora\\Velqora.exe --background";
    ASSERT_EQ(reg().set(Hive::hkcu, RegView::key64, RUN_KEY, value_, RegValue::expand_sz(text)), RegStatus::ok);
    const RegRead read = reg().get(Hive::hkcu, RegView::key64, RUN_KEY, value_);
    ASSERT_EQ(read.status, RegStatus::ok);
    EXPECT_EQ(read.value.type, RegType::expand_sz);
    // The percent signs must still be there; a read that expanded the variable would give a folder
    // of the current user and fail.
    EXPECT_EQ(read.value.text, text);
}

using UserFolders = Conformance;

// Brings two spellings of one folder to the same text for comparison: "C:/Windows" and
// "c:\windows" both give "c:\windows".
std::string folded(std::string s) {
    std::replace(s.begin(), s.end(), '/', '\\');
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST_F(UserFolders, TheFourUserFoldersAreDistinctAbsoluteAndOutsideWindows) {
    const auto windows = fs().known_folder(KnownFolder::windows);
    // An assertion, because the loop dereferences this folder for every comparison.
    ASSERT_TRUE(windows.has_value());
    std::set<std::string> seen;
    for (const auto& [folder, name] : std::vector<std::pair<KnownFolder, const char*>>{
             {KnownFolder::documents, "Documents"},
             {KnownFolder::saved_games, "SavedGames"},
             {KnownFolder::desktop, "Desktop"},
             {KnownFolder::downloads, "Downloads"}}) {
        const auto p = fs().known_folder(folder);
        ASSERT_TRUE(p.has_value()) << name;
        EXPECT_TRUE(path::is_windows_absolute(*p)) << name << ": " << *p;
        EXPECT_FALSE(p->back() == '\\' || p->back() == '/') << name << ": " << *p;
        // rfind from position 0 is a prefix test. The added backslash keeps it to whole folder
        // names, so C:\Windows.old\Documents does not count as inside C:\Windows.
        EXPECT_NE(folded(*p).rfind(folded(*windows) + "\\", 0), 0u) << name << " inside the Windows folder: " << *p;
        // insert reports false for a text already in the set, which catches two lookups that
        // answer with one folder, even in different case.
        EXPECT_TRUE(seen.insert(folded(*p)).second) << name << " repeats " << *p;
    }
}

TEST_F(UserFolders, TheyDoNotFollowTheEnvironment) {
    // The Windows folder is asked for too, because SystemRoot and windir are among the variables
    // changed below.
    const std::vector<KnownFolder> folders = {KnownFolder::documents, KnownFolder::saved_games, KnownFolder::desktop,
                                              KnownFolder::downloads, KnownFolder::windows};
    std::vector<std::optional<std::string>> before;
    for (auto f : folders) before.push_back(fs().known_folder(f));
    const std::vector<std::string> names = {"USERPROFILE", "HOMEPATH", "SystemRoot", "windir"};
    std::vector<std::optional<std::string>> saved;
    for (const auto& name : names) {
        // Read before it is overwritten. The optional keeps a variable that was unset apart from
        // one that was empty.
        saved.push_back(machine().environment().get(name));
        backend().set_environment(name, "C:\\Elsewhere");
    }
    std::vector<std::optional<std::string>> after;
    for (auto f : folders) after.push_back(fs().known_folder(f));
    // The old values go back before the comparison, and no assertion stands in between, so a
    // failure here cannot leave C:\Elsewhere to later tests.
    for (std::size_t i = 0; i < names.size(); ++i) backend().set_environment(names[i], saved[i]);
    // Compares the optionals as well as the texts: a folder that appears or vanishes with the
    // changed environment fails too.
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velqora::conformance
