/*
 * Turns Windows command lines back into argument lists and creation times into Unix seconds, then
 * checks both inside the identity read for a process. The splitter is held first to fixed lines
 * and then to random lists quoted by the simulator, so quoting followed by splitting must give
 * back the same list. Times go from a FILETIME count to a double, to text and back without losing
 * a bit. The identity test builds on both, with one process placed on the simulated machine and
 * with the test's own process.
 */
#include "velqora/services/cleanup/process_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "runner_machine.hpp"
#include "velqora/platform/sim/text.hpp"

namespace velqora::testing {
namespace {

using services::split_command_line;
using Args = std::vector<std::string>;

TEST(CommandLineSplit, FollowsTheSystemSplitterRules) {
    struct Case {
        std::string line;
        Args args;
    };
    const Case cases[] = {
        {"", {}},
        {"prog", {"prog"}},
        {"prog a b", {"prog", "a", "b"}},
        {"prog  a\t\tb  ", {"prog", "a", "b"}},
        {"\"C:\\Program Files\\Velqora\\Velqora.exe\" --background", {"C:\\Program Files\\Velqora\\Velqora.exe", "--background"}},
        // The program name knows no escapes, and ends at its closing quote.
        {"\"C:\\dir\\\"x a", {"C:\\dir\\", "x", "a"}},
        {"\"unterminated program", {"unterminated program"}},
        {"p \"a b\" c", {"p", "a b", "c"}},
        {"p a\\\\\\\"b", {"p", "a\\\"b"}},
        {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},
        {"p a\\b c\\\\", {"p", "a\\b", "c\\\\"}},
        {"p \"\"", {"p", ""}},
        {"p \"\" \"\"", {"p", "", ""}},
        {"p \"a\"\"b\"", {"p", "a\"b"}},
        {"p \"\"\"", {"p", "\""}},
        {"p \"\"\"a b\"\"\"", {"p", "\"a", "b\""}},
        {"p \"unterminated arg", {"p", "unterminated arg"}},
        {"p a\"b c\"d", {"p", "ab cd"}},
        {"p ação \"日本 😀\"", {"p", "ação", "日本 😀"}},
        {"p new\nline", {"p", "new\nline"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.args) << c.line;
}

TEST(CommandLineSplit, RecoversEveryArgumentListTheWindowsQuotingBuilds) {
    // Pieces that exercise quoting: blanks, quotes, backslash runs before quotes and at the end.
    const std::vector<std::string> pieces = {"a", " ", "\t", "\"", "\\", "\\\\", "x y", "ç", "", "\\\"", "-", "%"};
    // The fixed seed gives the same 2000 lists on every run, so a failure can be repeated.
    std::mt19937 rng(20240826);
    for (int round = 0; round < 2000; ++round) {
        // The program name stays fixed: it knows no escapes, so a quote inside it could not be
        // brought back.
        Args argv = {"C:\\Program Files\\Velqora\\Velqora.exe"};
        const int count = static_cast<int>(rng() % 5);
        for (int i = 0; i < count; ++i) {
            std::string arg;
            // Zero parts, or the empty piece, give an empty argument, which survives only if the
            // quoting writes it as a pair of quotes.
            const int parts = static_cast<int>(rng() % 5);
            for (int k = 0; k < parts; ++k) arg += pieces[rng() % pieces.size()];
            argv.push_back(arg);
        }
        ASSERT_EQ(split_command_line(platform::sim::windows_command_line(argv)), argv)
            << platform::sim::windows_command_line(argv);
    }
}

TEST(CreationTime, SecondsSinceTheUnixEpochReadBackExactly) {
    // Zero stands for no time and gives 0.0; the plain formula would give a negative number, since
    // a FILETIME counts from 1601.
    EXPECT_EQ(services::created_seconds(0), 0.0);
    EXPECT_EQ(services::created_seconds(116444736000000000ull), 0.0);
    // (133691768770000000 - 116444736000000000) / 10000000 = 1724703277, as a FILETIME counts
    // steps of 100 ns.
    EXPECT_EQ(services::created_seconds(133691768770000000ull), 1724703277.0);
    EXPECT_EQ(services::format_created(1724703277.0), "1724703277.0");
    std::mt19937_64 rng(7);
    for (int i = 0; i < 1000; ++i) {
        // The offset is below 5e16 steps, so the times reach up to 5e9 seconds after 1970, with
        // fractions.
        const std::uint64_t ft = 116444736000000000ull + rng() % 50000000000000000ull;
        const double s = services::created_seconds(ft);
        const auto back = services::parse_created(services::format_created(s));
        ASSERT_TRUE(back.has_value());
        // Exact equality is meant: the text must carry enough digits to restore the same double.
        EXPECT_EQ(*back, s) << services::format_created(s);
    }
    // The C library's number parser would take several of these, skipping the leading blank,
    // reading hex, inf and nan, or stopping before the trailing characters. parse_created must
    // refuse them whole.
    for (const char* bad : {"", " 1.5", "1.5 ", "0x10", "inf", "nan", "1,5", "abc", "1.5e"}) {
        EXPECT_FALSE(services::parse_created(bad).has_value()) << bad;
    }
}

class IdentityTest : public RunnerMachine {};

TEST_F(IdentityTest, ProcessesOfTheMachineAndThisOneAreIdentified) {
    machine().put_process(listed(5100, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe",
                                 "powershell.exe -NoProfile \"-Command\" \"a b\""));
    const auto helper = services::process_identity(machine(), 5100);
    ASSERT_TRUE(helper.has_value());
    EXPECT_EQ(helper->name, "powershell.exe");
    EXPECT_EQ(helper->created, services::created_seconds(SOME_FILETIME));
    EXPECT_EQ(helper->creation_filetime, SOME_FILETIME);
    EXPECT_EQ(helper->user, "DESKTOP-7Q4M2KJ\\Lucas");
    EXPECT_EQ(helper->arguments, (Args{"powershell.exe", "-NoProfile", "-Command", "a b"}));
    EXPECT_TRUE(helper->complete());
    // No process has this id, so there is no identity at all, unlike the incomplete one of process
    // 4 below.
    EXPECT_FALSE(services::process_identity(machine(), 5104).has_value());

    // The system's own processes keep some facts to themselves.
    const auto system = services::process_identity(machine(), 4);
    ASSERT_TRUE(system.has_value());
    EXPECT_FALSE(system->complete());

    const auto self = services::own_identity(machine());
    // The process id is the real one of the running test, while the user comes from the simulated
    // machine.
    EXPECT_EQ(self.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(self.creation_filetime, machine().processes().own_creation_time());
    // 1.6e9 seconds lies in September 2020, a floor that shows a real start time was read and not
    // 0.0.
    EXPECT_GT(self.created, 1.6e9);
    EXPECT_FALSE(self.arguments.empty());
    EXPECT_EQ(self.user, "DESKTOP-7Q4M2KJ\\Lucas");
}

}  // namespace
}  // namespace velqora::testing
