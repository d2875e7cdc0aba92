// Processes: own identity, spawn with pipes and time-out, and exact command-line arguments.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "conformance.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using ProcessRuns = Conformance;

// A FILETIME counts steps of 100 nanoseconds. One second of them is the tolerance when creation
// times are compared below.
constexpr std::uint64_t FILETIME_PER_SECOND = 10'000'000;

// Turns the machine's clock into a FILETIME: microseconds since 1970 times 10 gives 100-nanosecond
// steps, and the constant adds the span from 1601 to 1970. One second after the Unix epoch is
// 1000000 microseconds, so the result is 116444736010000000.
std::uint64_t filetime_now(Platform& p) {
    const auto since_unix =
        std::chrono::duration_cast<std::chrono::microseconds>(p.clock().utc_now().time_since_epoch()).count();
    return static_cast<std::uint64_t>(since_unix) * 10 + 116444736000000000ull;
}

// The smaller value is taken from the larger because an unsigned difference would otherwise wrap:
// 3 and 5 give 2 in either order.
std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Repeats a to z, so the byte at index 26 is an 'a' again. A shorter pattern is a prefix of each
// longer one, which lets the bounded-output test compare what was kept with pattern(1000).
std::string pattern(std::size_t n) {
    std::string s;
    s.reserve(n);
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
    return s;
}

TEST_F(ProcessRuns, OwnIdentityIsStableAndMatchesTheProcessTable) {
    auto& p = machine().processes();
    const std::uint32_t pid = p.own_pid();
    ASSERT_NE(pid, 0u);
    const std::uint64_t created = p.own_creation_time();
    EXPECT_EQ(p.own_creation_time(), created);
    EXPECT_GT(created, 0u);
    EXPECT_LE(created, filetime_now(machine()) + FILETIME_PER_SECOND) << "created in the future";

    const auto self = p.identity(pid);
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, pid);
    // The process's own answer and the process table may differ by up to a second, whereas two
    // lookups in the table must agree exactly.
    EXPECT_LE(distance(self->creation_time, created), FILETIME_PER_SECOND);
    // The backend decides whether two paths name the same file, since their spelling may differ
    // between the two sources.
    EXPECT_TRUE(backend().same_path(self->image_path, p.own_executable()))
        << self->image_path << " vs " << p.own_executable();
    EXPECT_FALSE(p.own_executable().empty());
    EXPECT_FALSE(self->user.empty());
    // Asking twice names the same process.
    const auto again = p.identity(pid);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->creation_time, self->creation_time);
}

struct ExitCase {
    int code;
    std::string input;
};

class ProcessExit : public Conformance, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ProcessExit, PipesCarryRawBytesBothWaysAndTheExitCodeComesBack) {
    const ExitCase& c = GetParam();
    // The checks below rest on the child's stdio mode: it copies its input to standard output,
    // reports the number of bytes it read on standard error and ends with the code it was given.
    const SpawnResult r = run_child_mode({"stdio", std::to_string(c.code)},
                                         [&](SpawnRequest& req) { req.stdin_data = c.input; });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.code);
    EXPECT_EQ(r.out, c.input);
    EXPECT_EQ(r.err, "stderr:" + std::to_string(c.input.size()) + "\n");
    EXPECT_NE(r.pid, 0u);
}

// The binary case passes its length of 11 because a string built from the bare literal would end
// at the zero byte. It then expects "stderr:11", which fails if a pipe drops the zero byte or
// changes the CRLF.
INSTANTIATE_TEST_SUITE_P(Cases, ProcessExit,
                         ::testing::Values(ExitCase{0, ""}, ExitCase{1, "hello\n"},
                                           ExitCase{3, std::string("bin\0ary\r\n\xff\x80", 11)},
                                           ExitCase{255, "ação ✓\r\n"}));

TEST_F(ProcessRuns, LargeStreamsDoNotDeadlock) {
    // The child echoes while it reads, to both outputs: the parent must feed and drain at once.
    const std::string input = pattern(3u << 20);
    const SpawnResult r = run_child_mode({"echo-stream"}, [&](SpawnRequest& req) { req.stdin_data = input; });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), input.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both strings of 3145728 bytes.
    EXPECT_TRUE(r.out == input);
    EXPECT_TRUE(r.err == input);
}

TEST_F(ProcessRuns, OutputBeyondTheBoundIsDroppedWhileTheChildRunsOn) {
    const SpawnResult r = run_child_mode({"flood", "200000"}, [](SpawnRequest& req) { req.max_output_bytes = 1000; });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_FALSE(r.timed_out) << "the child blocked on a pipe nobody read";
    EXPECT_EQ(r.exit_code, 0);
    // The bound holds for each stream separately, and what is kept is the beginning: 1000 bytes of
    // output and another 1000 of errors.
    EXPECT_EQ(r.out, pattern(1000));
    EXPECT_EQ(r.err, pattern(1000));
}

TEST_F(ProcessRuns, TimeOutKillsAndReapsTheChild) {
    std::uint32_t started = 0;
    std::uint32_t finished = 0;
    int calls = 0;
    const SpawnResult r = run_child_mode({"sleep", "120"}, [&](SpawnRequest& req) {
        // The limit is far below the child's 120 seconds of sleep, so the run can only end in time
        // by killing it.
        req.timeout_seconds = 1.0;
        req.on_started = [&](std::uint32_t pid) {
            started = pid;
            ++calls;
        };
        req.on_finished = [&](std::uint32_t pid) {
            finished = pid;
            // A start adds 1 and a finish adds 10, so one of each gives 11. A missing finish
            // leaves 1, and a second start gives 12.
            calls += 10;
        };
    });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(calls, 11) << "each callback exactly once";
    EXPECT_EQ(started, r.pid);
    EXPECT_EQ(finished, r.pid);
    // The run must not return before the child has left the process table, so the lookup comes
    // straight after it without waiting.
    EXPECT_FALSE(machine().processes().identity(r.pid).has_value()) << "the killed child is still there";
}

TEST_F(ProcessRuns, FinishedChildIsGone) {
    std::vector<std::string> order;
    const SpawnResult r = run_child_mode({"stdio", "0"}, [&](SpawnRequest& req) {
        req.on_started = [&](std::uint32_t) { order.push_back("started"); };
        req.on_finished = [&](std::uint32_t) { order.push_back("finished"); };
    });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(order, (std::vector<std::string>{"started", "finished"}));
    EXPECT_FALSE(machine().processes().identity(r.pid).has_value());
}

TEST_F(ProcessRuns, StandardInputWaitsUntilTheStartWasAccountedFor) {
    // The child is up and reading before on_started returns; its input must still not be there.
    const std::string ready = at("ready");
    const std::string registered = at("registered");
    const std::string input = "{\"request\": 1}";
    // The two files form a handshake: the child's ready file lets on_started go on, and on_started
    // then writes the registered file. The "registered:" prefix in the output shows that the child
    // found that file once its input had arrived.
    const SpawnResult r =
        run_child_mode({"stdin-after-start", backend().locator(), ready, registered},
                       [&](SpawnRequest& req) {
                           req.stdin_data = input;
                           req.on_started = [&](std::uint32_t) {
                               // A failed ASSERT here leaves only the callback, not the test. The
                               // registered file is then not written, and the checks on the
                               // child's result still run.
                               ASSERT_TRUE(wait_for_file(fs(), ready)) << "the child never started";
                               write_file(registered, "yes");
                           };
                       });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "registered:" + input);
}

TEST_F(ProcessRuns, AChildThatCannotBeAccountedForIsKilledWithoutItsInput) {
    const std::string ready = at("ready");
    const std::string registered = at("registered");
    bool finished = false;
    std::uint32_t child = 0;
    // The exception thrown in on_started has to come out of the run itself, so there is no
    // SpawnResult to look at. The pid is therefore kept in `child` by the callback.
    EXPECT_THROW(
        (void)run_child_mode({"stdin-after-start", backend().locator(), ready, registered},
                             [&](SpawnRequest& req) {
                                 req.stdin_data = "never read";
                                 req.on_started = [&](std::uint32_t pid) {
                                     child = pid;
                                     // If the child never gets ready, the callback returns without
                                     // throwing. EXPECT_THROW then reports a failure, so the test
                                     // can't pass with a child that never came up.
                                     if (!wait_for_file(fs(), ready)) return;
                                     throw std::runtime_error("not recorded");
                                 };
                                 req.on_finished = [&](std::uint32_t) { finished = true; };
                             }),
        std::runtime_error);
    // A run refused in on_started doesn't call on_finished, unlike one that was timed out. Cleanup
    // that must follow a refusal can't be placed there.
    EXPECT_FALSE(finished);
    ASSERT_NE(child, 0u);
    EXPECT_FALSE(machine().processes().identity(child).has_value()) << "the refused child still runs";
}

TEST_F(ProcessRuns, ProgramsAreNeverSearchedFor) {
    SpawnRequest by_name;
    // This program does exist, but only its bare file name is given. A start would mean that some
    // folder had been searched for it.
    by_name.executable = path::file_name(backend().self_executable());
    by_name.timeout_seconds = 30;
    const SpawnResult r = machine().processes().run(by_name);
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.error.empty());

    SpawnRequest missing;
    // Here the path is complete and the file is absent. Both refusals come back as started ==
    // false with an error text, not as an exception.
    missing.executable = at("missing-program.exe");
    missing.timeout_seconds = 30;
    const SpawnResult m = machine().processes().run(missing);
    EXPECT_FALSE(m.started);
    EXPECT_FALSE(m.error.empty());
}

TEST_F(ProcessRuns, WorkingFolderIsTheOneAskedFor) {
    const SpawnResult r = run_child_mode({"cwd"}, [&](SpawnRequest& req) { req.working_directory = scratch_; });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0);
    // The child names its folder as it sees it, so the expected path goes through child_view
    // before the comparison.
    EXPECT_TRUE(backend().same_path(r.out, backend().child_view(scratch_))) << r.out;
}

TEST_F(ProcessRuns, AnotherProcessShowsItsWorkingFolderAndTheTokenUserOfThisOne) {
    // The folder above the scratch one: Wine may hold an ended process's folder open a moment.
    const std::string folder = path::parent(scratch_);
    // Launched rather than run, because the child must still be alive while its identity is read.
    std::unique_ptr<Launched> child =
        machine().processes().launch(backend().self_executable(), {CHILD_FLAG, "sleep", "60"}, folder);
    ASSERT_TRUE(child);
    auto& p = machine().processes();
    // A new process lays out its parameters once it runs; the bound only keeps a broken start
    // from hanging the suite.
    std::optional<ProcessIdentity> id;
    // At most 200 rounds of 25 milliseconds, about 5 seconds of waiting. The loop ends early once
    // the working folder is filled in, as an identity may be found before that.
    for (int i = 0; i < 200; ++i) {
        id = p.identity(child->pid());
        if (id && !id->working_directory.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(id.has_value());
    EXPECT_TRUE(backend().same_path(id->working_directory, backend().child_view(folder)))
        << id->working_directory << " vs " << backend().child_view(folder);
    const auto self = p.identity(p.own_pid());
    ASSERT_TRUE(self.has_value());
    EXPECT_TRUE(self->user_sid.starts_with("S-1-")) << self->user_sid;
    EXPECT_EQ(id->user_sid, self->user_sid) << "a child runs with its parent's token user";
    // The creation time goes along with the pid because the system can give a pid to a new process
    // once the old one has ended.
    EXPECT_EQ(p.terminate(child->pid(), id->creation_time, 10.0), TerminateOutcome::ended);
}

bool ascii(const std::vector<std::string>& args) {
    for (const auto& a : args) {
        // The bytes are read as unsigned char; where char is signed, a byte such as 0xC3 would be
        // negative and never reach 0x80.
        for (unsigned char c : a) {
            if (c >= 0x80) return false;
        }
    }
    return true;
}

class CommandLine : public Conformance, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(CommandLine, ArgumentsReachTheChildExactly) {
    const auto& args = GetParam();
    std::vector<std::string> mode = {"echo-args"};
    mode.insert(mode.end(), args.begin(), args.end());
    const SpawnResult r = run_child_mode(mode);
    ASSERT_TRUE(r.started) << r.error;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json report = jsonutil::parse(r.out);
    // The system's own splitter always; the C runtime's too where it can hold the text.
    EXPECT_EQ(report.at("system").get<std::vector<std::string>>(), args);
    if (ascii(args)) {
        EXPECT_EQ(report.at("argv").get<std::vector<std::string>>(), args);
    }
}

// Each vector is one whole command line. Backslashes need care only before a quote: an argument
// ending in "space\" has to be quoted, and its last backslash doubled, or it would escape the
// closing quote. Empty arguments must keep their place and number, and shell characters such as
// %PATH% and | must arrive as plain text.
INSTANTIATE_TEST_SUITE_P(
    Quoting, CommandLine,
    ::testing::Values(std::vector<std::string>{"plain"}, std::vector<std::string>{"two words"},
                      std::vector<std::string>{""}, std::vector<std::string>{"", "", "x", ""},
                      std::vector<std::string>{"say \"hi\""}, std::vector<std::string>{"\""},
                      std::vector<std::string>{"\"\""}, std::vector<std::string>{"\"quoted whole\""},
                      std::vector<std::string>{"trailing\\"}, std::vector<std::string>{"trailing space\\"},
                      std::vector<std::string>{"two\\\\"}, std::vector<std::string>{"C:\\Program Files\\Velqora\\"},
                      std::vector<std::string>{"\\\\server\\share\\"}, std::vector<std::string>{"back\\\"quote"},
                      std::vector<std::string>{"a\\\\\\\"b"}, std::vector<std::string>{"\\\"leading"},
                      std::vector<std::string>{"\\"}, std::vector<std::string>{"\\\\\\"},
                      std::vector<std::string>{"tab\there"}, std::vector<std::string>{"new\nline"},
                      std::vector<std::string>{" lead and trail "},
                      std::vector<std::string>{"%PATH%", "&", "|", "<x>", "^", "!x!", "$HOME", "`a`", ";"},
                      std::vector<std::string>{"ação 日本 😀", "ü"},
                      std::vector<std::string>{"--flag=value with space", "-x", "C:\\dir with space\\file.txt"},
                      std::vector<std::string>{"\\\"\\\"", "\"\\", "\\ \\"}));

}  // namespace
}  // namespace velqora::conformance
