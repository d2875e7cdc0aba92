// The command runner, the registry reads, process identity and termination, the system facts and
// the elevated start, on the machine under test: real Windows tools under Wine, their simulated
// stand-ins on the simulated machine.
#include <cstdint>

#include "conformance.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/code_pages.hpp"
#include "velqora/services/shell/compatibility.hpp"
#include "velqora/services/cleanup/process_identity.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "velqora/platform/win32/win32_text.hpp"
#endif

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
namespace winutil = services::winutil;
using Args = std::vector<std::string>;

// Runs real or simulated processes and checks what the services report about them: output, exit
// codes, timeouts, identity and termination. Runner wraps run_command with a tracker and the
// console's encoding, for tests that start system tools. Tests that need a live child use
// run_child_mode instead and hook on_started, which gets the process id while the child runs; what
// the hook learns is kept in locals and checked once the child has ended. The remaining tests
// compare registry reads, command-line splitting and system facts with values known in advance.
class Runner : public Conformance {
protected:
    // Each call builds a new tracker over the same data folder, so successive runs in one test
    // share what is on disk but no object.
    services::WriterTracking tracking() { return services::WriterTracking(machine(), at("data")); }
    // The timeout is in seconds. A tool that ends by itself gives a CommandResult, whatever its
    // exit code; one that is refused, absent or too slow makes run throw.
    winutil::CommandResult run(const Args& argv, double timeout = 60) {
        auto t = tracking();
        return winutil::run_command(machine(), t, argv, timeout, winutil::console_encoding(machine()));
    }
    std::string cmd() { return winutil::system32_exe(machine(), "cmd.exe"); }
};

TEST_F(Runner, AWindowsToolRunsByItsSystemPath) {
    const std::string system32 = winutil::system32_directory(machine());
    EXPECT_TRUE(backend().same_path(winutil::system32_exe(machine(), "cmd.exe"), path::join(system32, "cmd.exe")));
    EXPECT_TRUE(path::is_windows_absolute(winutil::powershell_exe(machine())));
    const auto r = run({cmd(), "/c", "echo", "velqora-ok"});
    EXPECT_EQ(r.exit_code, 0);
    // The line end written by echo must come through as CR LF: output is decoded from the
    // console's code page but neither trimmed nor normalised.
    EXPECT_EQ(r.output, "velqora-ok\r\n");
    // A nonzero exit code is an ordinary result here, not an exception.
    EXPECT_EQ(run({cmd(), "/c", "exit", "/b", "7"}).exit_code, 7);
}

TEST_F(Runner, NothingOutsideTheFixedPlacesIsStarted) {
    const std::string copy = at("cmd.exe");
    write_file(copy, "not a program");
    // Three ways to miss the fixed places: the right file name in another folder, a bare name that
    // would need a path search, and a path that leads back to the real cmd.exe through "..". The
    // last shows that the path is judged as written, not by where it ends up.
    for (const Args& argv : {Args{copy, "/c", "echo", "x"}, Args{"cmd.exe", "/c", "echo", "x"},
                             Args{path::join(winutil::system32_directory(machine()), "..\\System32\\cmd.exe")}}) {
        try {
            (void)run(argv);
            ADD_FAILURE() << argv[0] << " was started";
        } catch (const FsError& e) {
            // The refusal differs from the not_found below: invalid_path means the place is not
            // allowed, not_found that the place is fine but holds no such tool.
            EXPECT_EQ(e.code(), FsErrc::invalid_path);
        }
    }
    try {
        (void)run({winutil::system32_exe(machine(), "velqora-no-such-tool.exe")});
        ADD_FAILURE() << "a missing tool ran";
    } catch (const FsError& e) {
        EXPECT_EQ(e.code(), FsErrc::not_found) << e.what();
    }
}

TEST_F(Runner, AToolPastItsTimeOutIsKilledAndReaped) {
    try {
        (void)run({cmd(), "/c", "for", "/l", "%i", "in", "(1,0,2)", "do", "@rem"}, 1.0);
        FAIL() << "an endless loop ended by itself";
    } catch (const winutil::CommandTimeout& e) {
        ASSERT_NE(e.pid(), 0u);
        // The identity is asked for as soon as the exception arrives, so run_command must have
        // waited for the killed process to be gone before throwing.
        EXPECT_FALSE(machine().processes().identity(e.pid()).has_value()) << "the tool still runs";
    }
}

TEST_F(Runner, RegistryReadsSeeOnlyThe64BitViewOfTheMachineHive) {
    const std::string key = "Software\\VelqoraConformance\\" + token_;
    remember_machine_key(key);
    auto& r = reg();
    ASSERT_EQ(r.set(Hive::hklm, RegView::key64, key, "Text", RegValue::sz("ação")), RegStatus::ok);
    ASSERT_EQ(r.set(Hive::hklm, RegView::key64, key, "Number", RegValue::dword(42)), RegStatus::ok);
    ASSERT_EQ(r.set(Hive::hklm, RegView::key64, key, "List", RegValue::multi_sz({"a", "b"})), RegStatus::ok);
    // This value exists only in the 32-bit view; reg_get must answer nullopt for it below and not
    // fall back to that view.
    ASSERT_EQ(r.set(Hive::hklm, RegView::key32, key, "Only32", RegValue::sz("x")), RegStatus::ok);
    // The keys are created out of alphabetical order, while reg_subkeys is expected to give Alpha,
    // beta, gamma.
    for (const char* sub : {"beta", "Alpha", "gamma"}) {
        ASSERT_EQ(r.create_key(Hive::hklm, RegView::key64, key + "\\" + sub), RegStatus::ok);
    }
    EXPECT_EQ(winutil::reg_get(machine(), key, "Text"), RegValue::sz("ação"));
    EXPECT_EQ(winutil::reg_get(machine(), key, "Number"), RegValue::dword(42));
    EXPECT_EQ(winutil::reg_get(machine(), key, "List"), RegValue::multi_sz({"a", "b"}));
    EXPECT_EQ(winutil::reg_get(machine(), key, "Only32"), std::nullopt);
    // Unlike RegStatus, reg_get does not tell absences apart: a value in the other view, a missing
    // value and a missing key all come back as nullopt.
    EXPECT_EQ(winutil::reg_get(machine(), key, "Missing"), std::nullopt);
    EXPECT_EQ(winutil::reg_get(machine(), key + "\\Missing", "Text"), std::nullopt);
    EXPECT_EQ(winutil::reg_subkeys(machine(), key), (Args{"Alpha", "beta", "gamma"}));
    EXPECT_TRUE(winutil::reg_subkeys(machine(), key + "\\Missing").empty());
    // What the system says about itself is there to read.
    EXPECT_TRUE(winutil::reg_get(machine(), "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuild").has_value());
}

// Raw command lines and what CommandLineToArgvW makes of them (program name first).
struct SplitCase {
    std::string line;
    Args args;
};

// Backslashes count only before a quote: three and a quote give one backslash and a literal quote
// (a\"b), four and a quote give two and open a quoted part. The program name has no such escapes,
// so "C:\dir\" ends at its second quote and x starts a new argument. Inside quotes a doubled quote
// gives one quote and also ends the quoted part, which is why """a b""" splits at its space into
// "a and b".
const SplitCase SPLIT_CASES[] = {
    {"prog a b", {"prog", "a", "b"}},
    {"prog  a\t\tb  ", {"prog", "a", "b"}},
    {"\"C:\\Program Files\\Velqora\\Velqora.exe\" --background", {"C:\\Program Files\\Velqora\\Velqora.exe", "--background"}},
    {"\"C:\\dir\\\"x a", {"C:\\dir\\", "x", "a"}},
    {"p \"a b\" c", {"p", "a b", "c"}},
    {"p a\\\\\\\"b", {"p", "a\\\"b"}},
    {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},
    {"p a\\b c\\\\", {"p", "a\\b", "c\\\\"}},
    {"p \"\"", {"p", ""}},
    {"p \"\" \"\"", {"p", "", ""}},
    {"p \"a\"\"b\"", {"p", "a\"b"}},
    {"p \"\"\"", {"p", "\""}},
    {"p \"\"\"\"", {"p", "\""}},
    {"p \"\"\"a b\"\"\"", {"p", "\"a", "b\""}},
    {"p \"unterminated arg", {"p", "unterminated arg"}},
    {"p a\"b c\"d", {"p", "ab cd"}},
    {"p ação \"日本 😀\"", {"p", "ação", "日本 😀"}},
};

TEST(CommandLineSplit, PortableSplitterMatchesTheSystemOne) {
    for (const auto& c : SPLIT_CASES) {
        // The table is checked against the portable splitter on every platform; on Windows the
        // system function is held to the same table, so a wrong expectation cannot hide.
        EXPECT_EQ(services::split_command_line(c.line), c.args) << c.line;
#ifdef _WIN32
        auto wide = platform::win32::to_wide(c.line);
        ASSERT_TRUE(wide.has_value());
        int count = 0;
        wchar_t** list = CommandLineToArgvW(wide->c_str(), &count);
        ASSERT_NE(list, nullptr);
        Args system;
        for (int i = 0; i < count; ++i) system.push_back(platform::win32::to_utf8(list[i]));
        // CommandLineToArgvW returns the array and its strings as one block, so a single LocalFree
        // releases everything, and the strings have to be converted before it.
        LocalFree(list);
        EXPECT_EQ(system, c.args) << "CommandLineToArgvW of " << c.line;
#endif
    }
}

class IdentityArgs : public Runner, public ::testing::WithParamInterface<Args> {};

TEST_P(IdentityArgs, ProcessIdentitySplitsTheCommandLineAsTheChildItselfDoes) {
    const std::string release = at("release");
    // The extra arguments go after the three that steer the child. The release path is passed
    // through child_view, since the child may need another form of it than the test uses.
    Args mode = {"args-hold", backend().locator(), backend().child_view(release)};
    const auto& extra = GetParam();
    mode.insert(mode.end(), extra.begin(), extra.end());
    std::optional<services::ProcessFacts> facts;
    const SpawnResult r = run_child_mode(mode, [&](SpawnRequest& req) {
        req.on_started = [&](std::uint32_t pid) {
            // The identity is read before the release file is written, because the process may be
            // gone soon after that.
            facts = services::process_identity(machine(), pid);
            write_file(release, "go");
        };
    });
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(facts.has_value());
    EXPECT_TRUE(facts->complete());
    const Json report = jsonutil::parse(r.out);
    // The child reports the arguments it received itself, so the command line read from outside
    // and split here is compared with the child's own view, not with what the test meant to send.
    EXPECT_EQ(facts->arguments, report.at("system").get<Args>());
    EXPECT_TRUE(backend().same_path(facts->exe, backend().self_executable())) << facts->exe;
    EXPECT_EQ(facts->name, path::file_name(facts->exe));
    EXPECT_FALSE(facts->user.empty());
    EXPECT_GT(facts->created, 1.5e9);
}

// The sets hold what quoting gets wrong most easily: no extra arguments, an empty one, inner
// quotes and non-ASCII text. "C:\Program Files\Velqora\" has a space and ends in a backslash, so
// when quoted that backslash must be doubled or it would escape the closing quote.
INSTANTIATE_TEST_SUITE_P(Quoting, IdentityArgs,
                         ::testing::Values(Args{}, Args{"two words", ""}, Args{"say \"hi\"", "trailing\\"},
                                           Args{"C:\\Program Files\\Velqora\\", "a\\\\\\\"b"},
                                           Args{"ação 日本 😀", "--driver-worker"}));

TEST_F(Runner, OwnIdentityIsOneReadingForEveryone) {
    const auto own = services::own_identity(machine());
    // The process looks itself up by its id, as any other process would, and the two routes have
    // to agree on path, user and arguments.
    const auto again = services::process_identity(machine(), own.pid);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->exe, own.exe);
    EXPECT_EQ(again->user, own.user);
    EXPECT_EQ(again->arguments, own.arguments);
    // The creation time passed on as text gives the same record file name.
    const auto created = services::parse_created(services::format_created(own.created));
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(services::WriterTracking::file_for(own.pid, *created), services::WriterTracking::file_for(own.pid, own.created));
}

TEST_F(Runner, TerminateEndsOnlyTheProcessItWasAskedFor) {
    // Both start as failed, an outcome the test never expects, so a hook that did not run or left
    // early cannot pass.
    TerminateOutcome wrong = TerminateOutcome::failed;
    TerminateOutcome right = TerminateOutcome::failed;
    const SpawnResult r = run_child_mode({"sleep", "120"}, [&](SpawnRequest& req) {
        // The child would sleep for 120 seconds and the run allows 60, so an end without timed_out
        // shows that terminate did the work.
        req.timeout_seconds = 60;
        req.on_started = [&](std::uint32_t pid) {
            const auto id = machine().processes().identity(pid);
            ASSERT_TRUE(id.has_value());
            // A process id can be reused, so the creation time is part of the identity: one unit
            // off must give other_process and leave the child alive. This call has to come first,
            // as the next one ends the child.
            wrong = machine().processes().terminate(pid, id->creation_time + 1, 5);
            right = machine().processes().terminate(pid, id->creation_time, 10);
        };
    });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(wrong, TerminateOutcome::other_process) << "a process with another creation time was hit";
    EXPECT_EQ(right, TerminateOutcome::ended);
    EXPECT_FALSE(r.timed_out) << "the child was not ended";
    // Once the process has ended, the answer is gone, even though the creation time given here is
    // made up.
    EXPECT_EQ(machine().processes().terminate(r.pid, 1, 1), TerminateOutcome::gone);
}

// An exception from on_started means the caller could not accept the child. The run must then end
// the child, pass the same exception on and leave on_finished uncalled.
TEST_F(Runner, ARefusedChildIsEndedAndTheRefusalPassesOn) {
    std::uint32_t child = 0;
    bool finished = false;
    EXPECT_THROW(run_child_mode({"sleep", "120"},
                                [&](SpawnRequest& req) {
                                    req.timeout_seconds = 60;
                                    req.on_started = [&](std::uint32_t pid) {
                                        child = pid;
                                        throw std::runtime_error("not recorded");
                                    };
                                    req.on_finished = [&](std::uint32_t) { finished = true; };
                                }),
                 std::runtime_error);
    // A nonzero id proves that the hook ran; without it the identity check below would say nothing
    // about the child.
    ASSERT_NE(child, 0u);
    EXPECT_FALSE(machine().processes().identity(child).has_value()) << "the refused child runs on";
    EXPECT_FALSE(finished);
}

TEST_F(Runner, SystemFactsDescribeAClientWindows) {
    auto& system = machine().system_info();
    ASSERT_TRUE(system.is_windows());
    const auto kernel = system.kernel_build();
    const auto reported = system.reported_build();
    // Either source may be absent, but not both. The context below takes the kernel's build first
    // and the reported one only when the kernel gives none.
    ASSERT_TRUE(kernel || reported) << "no build at all";
    EXPECT_EQ(system.architecture(), "AMD64");
    EXPECT_EQ(system.product_type(), 1u);
    EXPECT_NE(system.oem_code_page(), 0u);
    const JoinInformation join = system.join_information();
    // The join status means something only when the query itself succeeded, so its range is
    // checked just for result 0.
    if (join.result == 0) {
        EXPECT_GE(join.status, 1u);
        EXPECT_LE(join.status, 3u);
    }
    const auto ctx = services::compatibility::windows_context(machine());
    EXPECT_EQ(ctx.build, static_cast<std::int64_t>(kernel ? *kernel : *reported));
    // supported must be true exactly when a Windows family was found for the build, so neither can
    // be set without the other.
    EXPECT_EQ(ctx.supported, ctx.family.has_value());
    EXPECT_EQ(ctx.architecture, "AMD64");
    // Decoding of the console's code page agrees with the built-in tables.
    const std::string oem = "\x80\x87\xc6\xe3";  // Ç ç ã Ò in 850
    if (system.oem_code_page() == 850) {
        const auto mine = platform::decode_code_page(850, oem);
        const auto theirs = system.decode(850, oem);
        // The system may have no decoder to offer for the page; then there is nothing to compare
        // and the check is passed over.
        if (theirs) {
            EXPECT_EQ(*theirs, *mine);
        }
    }
}

#ifdef _WIN32
TEST_F(Runner, ElevatedStartHandsTheArgumentsOverExactly) {
    // Wine has no consent prompt: "runas" starts the program at once, which shows the quoting.
    const std::string report = at("relaunch.json");
    // The first four entries steer the started copy, and the last five are the ones under test.
    // The comparison below therefore starts at begin() + 4.
    const Args args = {"--conformance-child", "record-args", backend().locator(), report, "two words", "",
                       "say \"hi\"", "trail\\", "ação"};
    // Not the scratch folder: the started copy's working folder stays in use until it has ended.
    const std::string folder = path::parent(scratch_);
    const RelaunchResult r = machine().processes().relaunch_elevated(backend().self_executable(), args, folder);
    if (r.status == RelaunchStatus::failed) GTEST_SKIP() << "this machine cannot start elevated: error " << r.error;
    ASSERT_EQ(r.status, RelaunchStatus::accepted);
    // accepted says only that the start was taken, and the copy runs on its own, so the test waits
    // for its report before reading it.
    ASSERT_TRUE(wait_for_file(fs(), report)) << "the elevated copy never started";
    const Json got = jsonutil::parse(fs().read_file(report, 1 << 20));
    EXPECT_EQ(got.at("system").get<Args>(), Args(args.begin() + 4, args.end()));
    EXPECT_TRUE(backend().same_path(got.at("cwd").get<std::string>(), folder)) << got.dump();
}
#endif

}  // namespace
}  // namespace velqora::conformance
