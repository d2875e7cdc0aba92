// Processes: own identity and helper programs are real, the rest of the machine is simulated.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "sim_test_support.hpp"
#include "velqora/platform/sim/sim_children.hpp"

namespace velqora::platform::sim::testing {
namespace {

class ProcessesTest : public SimTest {
protected:
    void SetUp() override { machine_ = open(); }
    Processes& procs() { return machine_->processes(); }
    std::unique_ptr<SimPlatform> machine_;
};

// Whether a process is gone or only waits to be reaped by someone else.
bool not_running(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    // The stat file vanishes with its process, so a failed read counts as gone.
    if (!std::getline(in, stat)) return true;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last ')' is the fixed point. In "1234 (sh) Z 1" it is at index 8 and the state letter at 10.
    // A line without it counts as still running.
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X');
}

TEST_F(ProcessesTest, OwnIdentityIsReal) {
    EXPECT_EQ(procs().own_pid(), static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(procs().own_executable(), std::filesystem::read_symlink("/proc/self/exe").string());
    const std::uint64_t created = procs().own_creation_time();
    EXPECT_EQ(created, procs().own_creation_time());  // stable, so it tells this process apart
    // FILETIME of a moment after 2020 and not in the future.
    const std::uint64_t year_2020 = 132223104000000000ull;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // FILETIME counts steps of 100 ns from 1601: the constant is the distance to 1970, and one
    // microsecond is ten steps. One second after 1970 is 116444736010000000.
    const std::uint64_t now_ft =
        116444736000000000ull + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 10;
    EXPECT_GT(created, year_2020);
    EXPECT_LE(created, now_ft);

    const auto me = procs().identity(procs().own_pid());
    ASSERT_TRUE(me.has_value());
    EXPECT_EQ(me->creation_time, created);
    EXPECT_EQ(me->image_path, procs().own_executable());
    EXPECT_EQ(me->user, "DESKTOP-7Q4M2KJ\\Lucas");
    EXPECT_NE(me->arguments.find("velqora_sim_tests"), std::string::npos);
}

TEST_F(ProcessesTest, TheImagesProcessTableComesFirst) {
    // The image's Windows ids, listed above every id a Linux process can have.
    const auto system = procs().identity(SIMULATED_PID_BASE + 4);
    ASSERT_TRUE(system.has_value());
    EXPECT_EQ(system->user, "NT AUTHORITY\\SYSTEM");
    const auto game = procs().identity(SIMULATED_PID_BASE + 14388);
    ASSERT_TRUE(game.has_value());
    EXPECT_NE(game->image_path.find("cs2.exe"), std::string::npos);
    EXPECT_EQ(game->user, "DESKTOP-7Q4M2KJ\\Lucas");
    EXPECT_GT(game->creation_time, system->creation_time);
    EXPECT_FALSE(procs().identity(4000000000u).has_value());

    machine_->put_process(Json{{"pid", 4000000000u}, {"name", "late.exe"}, {"image_path", "C:\\late.exe"},
                               {"user", "DESKTOP-7Q4M2KJ\\Lucas"}, {"creation_time", 133690000000000000ull}});
    EXPECT_EQ(procs().identity(4000000000u)->image_path, "C:\\late.exe");
    machine_->put_process(Json{{"pid", 4000000000u}, {"name", "late.exe"}, {"image_path", "C:\\again.exe"}});
    EXPECT_EQ(procs().identity(4000000000u)->image_path, "C:\\again.exe");
    machine_->remove_process(4000000000u);
    EXPECT_FALSE(procs().identity(4000000000u).has_value());
    EXPECT_THROW(machine_->put_process(Json{{"name", "nopid.exe"}}), InternalError);
}

TEST_F(ProcessesTest, SimulatedIdsLieWhereNoLinuxProcessCanBe) {
    std::uint64_t pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    ASSERT_GT(pid_max, 0u);
    // Linux hands out ids below pid_max, so a base equal to it is already high enough.
    EXPECT_GE(SIMULATED_PID_BASE, pid_max);
    std::size_t listed = 0;
    const Json state = machine_->read_state();
    for (const auto& p : state["processes"]) {
        for (const char* member : {"pid", "parent_pid"}) {
            const auto id = p.value(member, 0ull);
            // A missing member is read as 0, and 0 is passed over as no id.
            if (id != 0) {
                EXPECT_GE(id, SIMULATED_PID_BASE) << p["name"] << " " << member;
            }
        }
        ++listed;
    }
    // Without this count the loop would also pass on an empty process table.
    EXPECT_GT(listed, 10u);
    // A simulated tool while it runs, and a real child of this program.
    machine_->add_tool("idtool.exe", [](SimContext&, const SpawnRequest&) {
        SpawnResult out;
        out.exit_code = 0;
        return out;
    });
    SpawnRequest tool;
    tool.executable = "C:\\Windows\\System32\\idtool.exe";
    const SpawnResult simulated = procs().run(tool);
    ASSERT_TRUE(simulated.started);
    EXPECT_GE(simulated.pid, SIMULATED_PID_BASE);
    SpawnRequest real;
    real.executable = "/bin/true";
    const SpawnResult child = procs().run(real);
    ASSERT_TRUE(child.started) << child.error;
    EXPECT_LT(child.pid, SIMULATED_PID_BASE);
}

TEST_F(ProcessesTest, ElevationComesFromTheMachineNeverFromTheLinuxUser) {
    EXPECT_TRUE(procs().is_elevated());
    machine_->set_elevated(false);
    EXPECT_FALSE(procs().is_elevated());
    // Another process of the run sees the same token.
    EXPECT_FALSE(open()->processes().is_elevated());
}

TEST_F(ProcessesTest, RunFeedsInputAndCollectsBothOutputs) {
    SpawnRequest r;
    r.executable = "/bin/sh";
    // cat ends only at the end of its input, so the run has to close that input after feeding it;
    // otherwise the echo and exit 3 are never reached.
    r.arguments = {"-c", "cat; echo problem >&2; exit 3"};
    r.stdin_data = "linha de entrada\n";
    std::vector<std::uint32_t> started, finished;
    r.on_started = [&](std::uint32_t pid) { started.push_back(pid); };
    r.on_finished = [&](std::uint32_t pid) { finished.push_back(pid); };
    const SpawnResult res = procs().run(r);
    ASSERT_TRUE(res.started) << res.error;
    EXPECT_FALSE(res.timed_out);
    EXPECT_EQ(res.exit_code, 3);
    EXPECT_EQ(res.out, "linha de entrada\n");
    EXPECT_EQ(res.err, "problem\n");
    EXPECT_EQ(started, std::vector<std::uint32_t>{res.pid});
    EXPECT_EQ(finished, std::vector<std::uint32_t>{res.pid});
    // Reaped: nothing is left to wait for.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(res.pid), nullptr, WNOHANG), -1);
}

TEST_F(ProcessesTest, LargeInputAndOutputDoNotDeadlock) {
    SpawnRequest r;
    r.executable = "/bin/cat";
    // 3 MiB is far more than a pipe holds by default. cat writes back while it still reads, so a
    // run that sent all the input before collecting output would leave both sides blocked.
    r.stdin_data = std::string(3u << 20, 'x');
    const SpawnResult res = procs().run(r);
    ASSERT_TRUE(res.started);
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.out.size(), r.stdin_data.size());
}

TEST_F(ProcessesTest, OutputIsBoundedAndTheRestDrained) {
    SpawnRequest r;
    r.executable = "/bin/sh";
    r.arguments = {"-c", "head -c 1000000 /dev/zero; head -c 5000 /dev/zero >&2"};
    // The limit holds for each stream by itself: 1000000 bytes of output and 5000 of errors both
    // come back as 1000. The surplus has to be read and dropped, or the child would block on a
    // full pipe and never reach its end.
    r.max_output_bytes = 1000;
    const SpawnResult res = procs().run(r);
    EXPECT_EQ(res.exit_code, 0);
    EXPECT_EQ(res.out.size(), 1000u);
    EXPECT_EQ(res.err.size(), 1000u);
}

TEST_F(ProcessesTest, AChildThatStopsReadingDoesNotEndThisProgram) {
    SpawnRequest r;
    r.executable = "/bin/true";
    // /bin/true exits without reading, so the 8 MiB cannot all be delivered and a write meets a
    // closed pipe. That raises SIGPIPE, whose default action would end the test program itself.
    r.stdin_data = std::string(8u << 20, 'x');
    const SpawnResult res = procs().run(r);
    EXPECT_TRUE(res.started);
    EXPECT_EQ(res.exit_code, 0);
}

TEST_F(ProcessesTest, TimeOutKillsAndReapsTheWholeGroup) {
    SpawnRequest r;
    r.executable = "/bin/sh";
    // The shell starts a background sleep, prints its id and waits, which makes a grandchild that
    // killing the shell alone would leave running.
    r.arguments = {"-c", "sleep 60 & echo $!; wait"};
    r.timeout_seconds = 0.3;
    std::uint32_t child = 0;
    r.on_started = [&](std::uint32_t pid) { child = pid; };
    const SpawnResult res = procs().run(r);
    EXPECT_TRUE(res.started);
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.exit_code, -1);
    EXPECT_EQ(res.pid, child);
    EXPECT_EQ(::waitpid(static_cast<pid_t>(child), nullptr, WNOHANG), -1);  // no zombie of ours
    const std::uint32_t grandchild = static_cast<std::uint32_t>(std::stoul(res.out));
    // SIGKILL to the group is delivered at once; the orphan's reaping belongs to its new parent.
    for (int i = 0; i < 1000 && !not_running(grandchild); ++i) ::usleep(1000);
    EXPECT_TRUE(not_running(grandchild));
}

TEST_F(ProcessesTest, AChildWritingWithoutPauseStillTimesOut) {
    SpawnRequest r;
    r.executable = "/usr/bin/yes";
    r.timeout_seconds = 0.2;
    // The pipe keeps filling here, so the deadline must be checked between reads and not just when
    // the output falls silent.
    r.max_output_bytes = 4096;
    const SpawnResult res = procs().run(r);
    EXPECT_TRUE(res.timed_out);
    EXPECT_EQ(res.out.size(), 4096u);
    // A time-out that is no number at all ends the child at once instead of never.
    r.timeout_seconds = std::numeric_limits<double>::quiet_NaN();
    // Ordered comparisons with NaN are false, so a plain test for elapsed time reaching the limit
    // would never fire.
    EXPECT_TRUE(procs().run(r).timed_out);
}

TEST_F(ProcessesTest, NothingIsLookedUpOrStartedThroughAShell) {
    SpawnRequest r;
    r.executable = "sh";
    EXPECT_FALSE(procs().run(r).started);
    r.executable = "/no/such/program";
    const SpawnResult missing = procs().run(r);
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.error.empty());
    r.executable = "/bin/echo";
    r.arguments = {"$HOME", "a b", ";", "|"};
    // A shell would have expanded $HOME and split the line at ; and |, but echo gets the four
    // arguments as they are.
    EXPECT_EQ(procs().run(r).out, "$HOME a b ; |\n");
}

TEST_F(ProcessesTest, WorkingDirectoryIsHonoured) {
    SpawnRequest r;
    r.executable = "/bin/pwd";
    r.working_directory = temp_.path();
    EXPECT_EQ(procs().run(r).out, std::filesystem::canonical(temp_.path()).string() + "\n");
    // A folder of the simulated drive is where the helper runs.
    r.working_directory = "c:\\users\\lucas\\documents";
    EXPECT_EQ(procs().run(r).out,
              std::filesystem::canonical(machine_->host_path("C:\\Users\\Lucas\\Documents")).string() + "\n");
    r.working_directory = "C:\\Nowhere";
    const SpawnResult missing = procs().run(r);
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("C:\\Nowhere"), std::string::npos);
}

TEST_F(ProcessesTest, ChildrenOfThisProgramAreRealProcesses) {
    SpawnRequest r;
    r.executable = "/bin/cat";  // waits for its input, so it is alive when started
    r.stdin_data = "x";
    std::optional<ProcessIdentity> seen;
    // The identity is taken inside the callback because the child has ended and been reaped by the
    // time run() returns.
    r.on_started = [&](std::uint32_t pid) { seen = procs().identity(pid); };
    const SpawnResult res = procs().run(r);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->pid, res.pid);
    // Only the file name is compared, since /bin may be a link and the image path then shows
    // another folder.
    EXPECT_EQ(std::filesystem::path(seen->image_path).filename(), "cat");
    EXPECT_EQ(seen->user, "DESKTOP-7Q4M2KJ\\Lucas");
    // Subtracting 1 turns "later than" into "not earlier than", so a child whose time equals this
    // program's still passes.
    EXPECT_GT(seen->creation_time, procs().own_creation_time() - 1);
}

TEST_F(ProcessesTest, WindowsProgramsAreSimulatedTools) {
    SpawnRequest r;
    r.executable = "C:\\Windows\\System32\\velqoratool.exe";
    const SpawnResult unknown = procs().run(r);
    EXPECT_FALSE(unknown.started);
    EXPECT_NE(unknown.error.find("not found"), std::string::npos);

    std::string seen_args;
    // Registered in mixed case and run in lower case, so the lookup must ignore case. seen_args is
    // captured by reference and grows with each call, which is why it is checked before the second
    // run.
    machine_->add_tool("VelqoraTool.exe", [&](SimContext& ctx, const SpawnRequest& req) {
        for (const auto& a : req.arguments) seen_args += a + ";";
        SpawnResult out;
        out.exit_code = 0;
        out.out = ctx.machine.read_state()["windows"]["computer_name"].get<std::string>() + "\r\n";
        return out;
    });
    r.arguments = {"/list", "x y"};
    std::vector<std::uint32_t> started, finished;
    r.on_started = [&](std::uint32_t pid) { started.push_back(pid); };
    r.on_finished = [&](std::uint32_t pid) { finished.push_back(pid); };
    const SpawnResult a = procs().run(r);
    ASSERT_TRUE(a.started);
    EXPECT_EQ(a.out, "DESKTOP-7Q4M2KJ\r\n");
    EXPECT_EQ(seen_args, "/list;x y;");
    EXPECT_EQ(started, finished);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], a.pid);
    // Windows process ids are multiples of four, and the simulated ones keep to that.
    EXPECT_EQ(a.pid % 4, 0u);
    const SpawnResult b = procs().run(r);
    EXPECT_NE(a.pid, b.pid);

    // A tool that throws ends like a program that failed.
    machine_->add_tool("broken.exe", [](SimContext&, const SpawnRequest&) -> SpawnResult {
        throw std::runtime_error("boom");
    });
    r.executable = "C:\\Windows\\System32\\broken.exe";
    const SpawnResult broken = procs().run(r);
    EXPECT_TRUE(broken.started);
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.err, "boom");
    // Tools belong to the machine object that added them.
    r.executable = "C:\\Windows\\System32\\velqoratool.exe";
    EXPECT_FALSE(open()->processes().run(r).started);
}

TEST(ToolTable, FindsByFileNameWithoutRegardToCase) {
    ToolTable table;
    table.add("PowerCfg.exe", [](SimContext&, const SpawnRequest&) { return SpawnResult{}; });
    EXPECT_NE(table.find("powercfg.exe"), nullptr);
    EXPECT_NE(table.find("POWERCFG.EXE"), nullptr);
    // The extension belongs to the name: the lookup does not add .exe.
    EXPECT_EQ(table.find("powercfg"), nullptr);
}

}  // namespace
}  // namespace velqora::platform::sim::testing
