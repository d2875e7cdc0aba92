// The crash watcher with real processes on one simulated machine: a window process (this test
// program started again) applies a change and starts the watcher (the built Velqora-Recovery,
// started detached by the machine's launch script); the test ends the window process the way the
// Task Manager does and looks at what the watcher left. Waits are for outcomes, within generous
// bounds.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "bridge_harness.hpp"
#include "sim_test_support.hpp"
#include "velqora/bridge/session_guard.hpp"
#include "velqora/platform/sim/sim_boot.hpp"
#include "velqora/services/diagnostics/diagnosis.hpp"
#include "velqora/state/settings.hpp"

// The process's own environment, which start_window copies for the child because execve takes a
// complete list.
extern char** environ;

namespace velqora::session_guard {
namespace {

namespace fs = std::filesystem;
using testing::BridgeHarness;

constexpr const char* CHILD_VARIABLE = "VELQORA_GUARD_WINDOW";
const std::string SAVER(services::diagnosis::GUID_POWER_SAVER);
const std::string HIGH(services::diagnosis::GUID_HIGH_PERFORMANCE);
const std::string INSTALL = "C:\\Program Files\\Velqora";

// Polls every 100 ms on a clock that cannot be set back. The condition is tried once more after
// the deadline, so an outcome that arrives during the last sleep still counts.
bool eventually(const std::function<bool()>& condition, double seconds = 90.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return condition();
}

// A process that is gone or only waits to be reaped.
bool ended(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the process exists. Any error but ESRCH,
    // such as a missing permission, means that it does.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain one, so the last ')' is sought. In "42 (a) b) Z 1" the letter two places after it is
    // Z, a process that waits to be reaped.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The update service of an update exit: an installer waits, and arming answers a gate file.
class WaitingInstaller final : public ExitUpdates {
public:
    explicit WaitingInstaller(std::string gate) : gate_(std::move(gate)) {}
    bool installer_waiting() override { return true; }
    std::optional<std::string> launch_after_exit() override { return gate_; }
    void disarm(const std::string&) override {}

private:
    std::string gate_;
};

// The window process: builds the bridge on the machine, applies what it is asked to, begins its
// session and says "READY <watcher pid>"; then waits to be killed, or ends after an authorised
// exit ("exit", "update-exit": through the exit requests) or an orderly shutdown record when
// asked.
TEST(GuardWindowChild, Run) {
    const char* config_text = std::getenv(CHILD_VARIABLE);
    if (!config_text) GTEST_SKIP() << "runs only as the window process of the watcher tests";
    const Json config = Json::parse(config_text);
    // Opens the same machine directory as the test, so the plan changed here is the one the test
    // reads and the watcher restores.
    auto machine = platform::sim::SimPlatform::open(config["machine"].get<std::string>());
    const std::string data = config["data"];
    SettingsStore settings(*machine, platform::path::join(data, "settings.json"));
    BridgeOptions options;
    options.data_dir = data;
    const std::string end = config.value("end", "");
    if (end == "update-exit") options.exit_updates = std::make_shared<WaitingInstaller>(platform::path::join(data, "gate.bin"));
    DesktopAPI api(*machine, settings, options);
    // Applied before the session begins and before READY is printed, so the test can check the
    // plan as soon as start_window returns.
    if (config.value("apply", false)) (void)api.power().apply(api.power().preview(Json(SAVER)));
    GuardOptions guard_options;
    guard_options.executable = INSTALL + "\\Velqora.exe";
    guard_options.program_dir = INSTALL;
    // Points the watcher at the same data folder and simulated machine as this process; without
    // these values it could not find the session's record.
    guard_options.environment = Json{{"VELQORA_DATA_DIR", data}, {"VELQORA_SIM_DIR", config["machine"]}};
    if (!config.value("watcher", true)) {
        guard_options.launch = [](const std::vector<std::string>&, const std::string&, const Json&) { return 0u; };
    }
    SessionGuard guard(api, guard_options);
    guard.begin();
    // Recorded before READY, so when the test kills the window the orderly end is already written.
    if (end == "shutdown") guard.shutdown(true);
    // std::endl flushes the line into the pipe. Left in the buffer, it would never reach the test,
    // which waits for it before going on.
    std::cout << "READY " << guard.watcher_pid().value_or(0) << " " << guard.token() << std::endl;
    if (end == "exit" || end == "update-exit") {
        // The exit takes two requests: the first returns an identifier and the second must hand it
        // back. The guard closes the session's record only after both.
        const Json prepared = api.call("prepare_exit", Json::array());
        const Json exited = api.call("exit_app", Json::array({prepared["data"]["id"], true}));
        if (exited["data"].value("closed", false) != true) std::cout << "NOT CLOSED " << exited.dump() << std::endl;
        guard.finish();
        std::cout << "FINISHED" << std::endl;
        // Ends the process at once, without destructors or the rest of the test run, so nothing
        // touches the machine after finish().
        std::_Exit(0);
    }
    for (;;) ::pause();
}

class WatcherProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        recovery = fs::path(VELQORA_BINARY_DIR) / "Velqora-Recovery";
        if (!fs::exists(recovery)) GTEST_SKIP() << "the program is not built: " << recovery;
        h.sim().fs().create_directories(INSTALL);
        // The installation's helper copy, standing on the simulated drive.
        fs::create_symlink(recovery, fs::path(h.sim().host_path(INSTALL)) / "Velqora-Recovery.exe");
    }
    void TearDown() override {
        if (window > 0) {
            ::kill(window, SIGKILL);
            ::waitpid(window, nullptr, 0);
        }
        // The bounds matter because kill() reads small numbers specially: 0 means the caller's own
        // process group and -1 every process it may signal, while 1 is the system's first process.
        // A watcher that was never started is reported as 0.
        if (watcher > 1 && !ended(watcher)) ::kill(watcher, SIGKILL);
    }

    // Starts the window process and waits for its READY line.
    void start_window(Json config) {
        config["machine"] = h.sim().machine_dir();
        config["data"] = h.data_dir();
        // out[1] becomes the child's standard output and out[0] stays with the test, which reads
        // the READY line from it.
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const std::string exe = fs::read_symlink("/proc/self/exe").string();
        const std::string variable = std::string(CHILD_VARIABLE) + "=" + config.dump();
        std::vector<std::string> env_strings;
        for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
        env_strings.push_back(variable);
        // These pointers refer to the strings in env_strings, so that list must be complete before
        // they are taken. Preparing everything ahead of fork leaves the child only the redirection
        // and execve.
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::string filter = "--gtest_filter=GuardWindowChild.Run";
        char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
        window = ::fork();
        ASSERT_GE(window, 0);
        if (window == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buffer[512];
        // A read may stop in the middle of the line, for example at "READY 12", so the loop also
        // waits for the newline after it. A child that ends early closes the pipe and breaks the
        // loop.
        while (text.find("READY ") == std::string::npos || text.find('\n', text.find("READY ")) == std::string::npos) {
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        // For an authorised exit the reading goes on to FINISHED, which the child prints after
        // guard.finish(), so the record is settled when this returns.
        if (config.value("end", "") == "exit") {
            while (text.find("FINISHED") == std::string::npos) {
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n <= 0) break;
                text.append(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(out[0]);
        const auto at = text.find("READY ");
        ASSERT_NE(at, std::string::npos) << text;
        // Skips the six characters of "READY ". From "READY 4321 abc" the watcher would be 4321
        // and the token "abc".
        std::istringstream line(text.substr(at + 6));
        line >> watcher >> token;
        ASSERT_TRUE(valid_token(token)) << text;
    }
    void kill_window() {
        ASSERT_GT(window, 0);
        ::kill(window, SIGKILL);
        ::waitpid(window, nullptr, 0);
        // Tells TearDown that there is no window left to kill, so a process number already given
        // back is not signalled.
        window = -1;
    }
    std::optional<Json> record() { return read_record(h.sim(), h.data_dir(), RECORD_FILE); }
    std::string state_of_record() {
        // A failed read becomes a text instead of an exception, so a poll that meets the record at
        // a bad moment simply tries again.
        try {
            const auto r = record();
            return r ? r->value("state", "") : "(none)";
        } catch (const std::exception&) {
            return "(unreadable)";
        }
    }
    std::string active_plan() { return h.sim().read_state()["power"].value("active_plan", ""); }
    void set_plan(const std::string& guid) {
        h.sim().update_state([&](Json& s) {
            s["power"]["active_plan"] = guid;
            return true;
        });
    }
    // The next start of the window in this test's process.
    DesktopAPI& next_start(std::optional<SessionGuard>& guard) {
        // The guard lives in the caller's optional because it has to outlast this function. Its
        // launch only answers 1 and starts nothing, so no second watcher interferes, while begin()
        // deals with what the previous session left.
        DesktopAPI& api = h.build(false);
        GuardOptions o;
        o.executable = INSTALL + "\\Velqora.exe";
        o.program_dir = INSTALL;
        o.launch = [](const std::vector<std::string>&, const std::string&, const Json&) { return 1u; };
        guard.emplace(api, std::move(o));
        guard->begin();
        return api;
    }

    BridgeHarness h;
    fs::path recovery;
    pid_t window = -1;
    pid_t watcher = -1;
    std::string token;
};

TEST_F(WatcherProcessTest, AKilledWindowIsRestoredAndTheNextStartShowsTheNotice) {
    const std::string original = active_plan();
    // Were the power saver plan already active, neither the change nor its restoration could be
    // seen.
    ASSERT_NE(original, SAVER);
    start_window(Json{{"apply", true}});
    ASSERT_GT(watcher, 1);
    EXPECT_EQ(active_plan(), SAVER);
    EXPECT_FALSE(ended(watcher));  // the watcher waits while the window lives
    kill_window();
    ASSERT_TRUE(eventually([&] { return state_of_record() == STATE_RESTORED; })) << state_of_record();
    EXPECT_TRUE(eventually([&] { return ended(watcher); }));
    EXPECT_EQ(active_plan(), original);
    // Read before the next start, which hands the notice over and deletes its file; the copy is
    // then compared with what the bridge received.
    const auto left = read_record(h.sim(), h.data_dir(), NOTICE_FILE);
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["message"], RESTORED_ALL);
    EXPECT_EQ((*left)["restored"], true);
    EXPECT_LE((*left)["results"].size(), NOTICE_ROWS);
    EXPECT_EQ((*record())["token"], token);
    // The next start hands the notice to the bridge and deletes the file.
    std::optional<SessionGuard> guard;
    DesktopAPI& api = next_start(guard);
    EXPECT_EQ(api.recovery_notice(), left);
    EXPECT_FALSE(h.data_file_exists(NOTICE_FILE));
    EXPECT_TRUE(api.power().pending().is_null());
}

TEST_F(WatcherProcessTest, AnOrderlyShutdownRecordIsNotRestored) {
    start_window(Json{{"apply", true}, {"end", "shutdown"}});
    kill_window();
    // The checks below are about things that must not happen, so they mean something only once the
    // watcher has ended.
    EXPECT_TRUE(eventually([&] { return ended(watcher); }));
    EXPECT_EQ(state_of_record(), STATE_SHUTDOWN);
    EXPECT_EQ(active_plan(), SAVER);
    EXPECT_FALSE(h.data_file_exists(NOTICE_FILE));
}

TEST_F(WatcherProcessTest, AnAuthorisedExitLeavesAnOrderlyRecordAndTheNextStartAnnouncesNothing) {
    const std::string original = active_plan();
    start_window(Json{{"apply", true}, {"end", "exit"}});
    ::waitpid(window, nullptr, 0);
    // The window ended by itself and was reaped above, so TearDown must not signal its number.
    window = -1;
    EXPECT_TRUE(eventually([&] { return ended(watcher); }));
    EXPECT_EQ(state_of_record(), STATE_EXITED);
    EXPECT_EQ((*record())["token"], token);
    EXPECT_EQ(active_plan(), original) << "the exit restored it";
    EXPECT_FALSE(h.data_file_exists(NOTICE_FILE));
    std::optional<SessionGuard> guard;
    DesktopAPI& api = next_start(guard);
    EXPECT_FALSE(api.recovery_notice());
    EXPECT_FALSE(api.preserve_after_crash());
    EXPECT_FALSE(api.previous_recovered());
    EXPECT_TRUE(api.recover_previous_session().empty());
}

TEST_F(WatcherProcessTest, AnUpdateExitResumesAfterTheUpdateAtTheNextStart) {
    // The user asked for restoration on exit; the update keeps the lasting changes all the same.
    h.write_settings({{"keep_adjustments", 0}});
    start_window(Json{{"apply", true}, {"end", "update-exit"}});
    ::waitpid(window, nullptr, 0);
    window = -1;
    EXPECT_TRUE(eventually([&] { return ended(watcher); }));
    EXPECT_EQ(state_of_record(), STATE_EXITED);
    ASSERT_TRUE(h.data_file_exists("update_resume.json"));
    EXPECT_EQ(active_plan(), SAVER) << "a lasting change waits for the new version";
    // The window process wrote the marker on the machine's real clock; the next start here runs
    // on the test's own, a moment later.
    Json marker = Json::parse(*h.read_data_file("update_resume.json"));
    marker["at"] = h.unix_now();
    h.write_data_file("update_resume.json", marker.dump());
    std::optional<SessionGuard> guard;
    DesktopAPI& api = next_start(guard);
    EXPECT_TRUE(api.resume_after_update());
    EXPECT_FALSE(api.recovery_notice());
    EXPECT_FALSE(api.preserve_after_crash());
    EXPECT_FALSE(api.previous_recovered());
    EXPECT_TRUE(api.recover_previous_session().empty());
    // Unlike after a plain exit, the plan stays changed and its record stays pending, so it can
    // still be restored later.
    EXPECT_EQ(active_plan(), SAVER);
    EXPECT_FALSE(api.power().pending().is_null());
}

TEST_F(WatcherProcessTest, AfterARestartTheChangesAreKeptWithTheMessage) {
    start_window(Json{{"apply", true}});
    // The restart comes before the kill, so that when the watcher notices the end of the window it
    // finds another boot and leaves the record active.
    platform::sim::reboot(h.sim(), std::chrono::system_clock::now() + std::chrono::hours(1));
    kill_window();
    EXPECT_TRUE(eventually([&] { return ended(watcher); }));
    EXPECT_EQ(state_of_record(), STATE_ACTIVE);
    EXPECT_EQ(active_plan(), SAVER);
    std::optional<SessionGuard> guard;
    DesktopAPI& api = next_start(guard);
    ASSERT_TRUE(api.recovery_notice());
    EXPECT_EQ((*api.recovery_notice())["message"], MESSAGE);
    EXPECT_EQ((*api.recovery_notice())["preserved"], true);
    EXPECT_EQ(active_plan(), SAVER);
}

TEST_F(WatcherProcessTest, ANewInstanceHoldingTheLockMakesTheWatcherLeave) {
    // The watcher is started here, so that its exit code can be read.
    start_window(Json{{"apply", true}, {"watcher", false}});
    // Read while the window lives: its process number and creation time become the watcher's
    // arguments, in the place of the guard that would have passed them.
    const Json r = *record();
    // The single-instance mutex a window process started meanwhile holds.
    const platform::MutexOpen instance = h.sim().mutexes().create("Local\\Velqora.Desktop.SingleInstance");
    // already_exists must be false: the test itself has to be the holder before the watcher
    // starts.
    ASSERT_TRUE(instance.handle && !instance.already_exists);
    platform::SpawnRequest request;
    request.executable = recovery.string();
    request.arguments = {ROLE_FLAG, std::to_string(r["pid"].get<std::int64_t>()),
                         services::format_created(r["created"].get<double>()), token};
    request.timeout_seconds = 90;
    platform::sim::testing::ScopedEnv data("VELQORA_DATA_DIR", h.data_dir());
    platform::sim::testing::ScopedEnv sim("VELQORA_SIM_DIR", h.sim().machine_dir());
    // run() blocks until the watcher exits, and the watcher waits for the window, so the kill has
    // to come from another thread, 300 ms later.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill_window();
    });
    const platform::SpawnResult result = h.sim().processes().run(request);
    // Joined before the ASSERT, which may leave the function: destroying a thread that is still
    // joinable would end the whole test program.
    killer.join();
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(state_of_record(), STATE_ACTIVE);
    EXPECT_EQ(active_plan(), SAVER);
}

TEST_F(WatcherProcessTest, RestorePendingIsRestoredAgainAtTheNextStartOfThisBoot) {
    start_window(Json{{"apply", true}});
    // Has to come before the kill, since the watcher acts as soon as the window is gone. The
    // active plan is then no longer the one that was applied, so the record ends as pending.
    set_plan(HIGH);  // changed behind the program's back: the restoration refuses it
    kill_window();
    ASSERT_TRUE(eventually([&] { return state_of_record() == STATE_PENDING; })) << state_of_record();
    EXPECT_TRUE(eventually([&] { return ended(watcher); }));
    const auto left = read_record(h.sim(), h.data_dir(), NOTICE_FILE);
    ASSERT_TRUE(left);
    EXPECT_EQ((*left)["remaining"], true);
    set_plan(SAVER);  // the user put it back
    std::optional<SessionGuard> guard;
    DesktopAPI& api = next_start(guard);
    ASSERT_TRUE(api.recovery_notice());
    // The notice now tells of a full restoration, though the watcher had left one with changes
    // remaining: the next start tried again and replaced it.
    EXPECT_EQ((*api.recovery_notice())["message"], RESTORED_ALL);
    EXPECT_NE(active_plan(), SAVER);
    EXPECT_TRUE(api.power().pending().is_null());
}

}  // namespace
}  // namespace velqora::session_guard
