// The start that the reopen task makes, through the entry's own reopening on a simulated machine:
// without an authorising marker it ends at once with 0 and opens nothing; an authorised one removes
// the task, uses the marker up and starts normally.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell_machine.hpp"
#include "velqora/app/app_main.hpp"
#include "velqora/platform/sim/sim_elevated_scripts.hpp"
#include "velqora/services/recovery/restart_resume.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {
namespace {

namespace resume = services::restart_resume;

constexpr const char* DATA = "C:\\VelqoraDados";
constexpr const char* EXE = "C:\\Program Files\\Velqora\\Velqora.exe";

// Runs whole program starts against one simulated machine. The fixture arms reopenings through its
// own resume_, while each start opens a separate platform object on the same directory, so the two
// meet only in what is stored there.
class ResumeEntryTest : public testing::ShellMachine {
protected:
    void SetUp() override {
        ShellMachine::SetUp();
        sim().fs().create_directories(DATA);
        put_file(EXE);
        // The tracking and the scripts come first because RestartResume is built from both; the
        // members are declared in the same order, so resume_ is also destroyed before them.
        tracking_ = std::make_unique<services::WriterTracking>(sim(), DATA);
        elevated_ = std::make_unique<platform::sim::SimElevatedScripts>(sim());
        resume_ = std::make_unique<resume::RestartResume>(sim(), *elevated_, *tracking_, EXE, DATA);

        // The data directory given to the start is the one resume_ uses, so both look at the same
        // marker file.
        ctx_.env = std::make_shared<platform::sim::testing::FixedEnvironment>(
            std::map<std::string, std::string>{{"VELQORA_DATA_DIR", DATA}, {"LOCALAPPDATA", temp_.path()}});
        ctx_.executable = EXE;
        ctx_.out = [](const std::string&) {};
        ctx_.err = [](const std::string&) {};
        ctx_.program_dir = "C:\\Program Files\\Velqora";
        // Every start opens the machine afresh, as another process would.
        ctx_.make_platform = [this](const platform::Environment&, const std::string&) -> std::unique_ptr<platform::Platform> {
            auto machine = platform::sim::SimPlatform::open(dir_.string());
            // The new machine takes its UTC time from the fixture's clock, so a marker's age is
            // measured on the same time line that now() used to write it.
            machine->set_manual_clock(1000.0, sim().clock().utc_now());
            return machine;
        };
        ctx_.message_box = [](app::BoxKind, const std::string&, const std::string&) {};
        ctx_.relaunch = [](const std::string&, const std::vector<std::string>&, const std::string&) {
            return services::elevation::RelaunchOutcome::refused;
        };
        ctx_.os_version = [] { return entry_os::OsVersion{true, 10, 0, 22631, "10.0.22631", "win32"}; };
        ctx_.start_logging = [](platform::Platform&, const platform::Environment&, const std::string&, const std::string&,
                                bool) {};
        ctx_.reconcile_start_with_windows = [](roles::RoleContext&, bool) {};
        // Stands in for the window: it counts the call, runs the helpers if there are any and
        // returns at once. A start that ends early also gives 0, so windows_ and not the exit code
        // tells the two apart.
        ctx_.window = [this](roles::RoleContext&, roles::WindowStart& start) {
            ++windows_;
            if (start.helpers) start.helpers();
            return 0;
        };
    }
    void TearDown() override {
        resume_.reset();
        ShellMachine::TearDown();
    }

    int run(const std::vector<std::string>& args) { return app::app_main(args, ctx_); }
    std::string marker_path() const { return std::string(DATA) + "\\" + resume::MARKER_FILE; }
    // Replaces the marker, including the one arm() left, so that a case is judged by its own value
    // alone.
    void put_marker(const Json& value) {
        if (exists(marker_path())) sim().fs().remove_nofollow(marker_path());
        put_file(marker_path(), jsonutil::dump_state(value));
    }
    // Reads the machine's state anew at each call, so it sees what a start changed through its own
    // platform object. Tasks are stored with a leading backslash before the name.
    bool task_exists(const std::string& name) {
        const Json state = sim().read_state();
        for (const auto& t : state["scheduled_tasks"]) {
            if (t.value("path", "") == "\\" + name) return true;
        }
        return false;
    }
    double now() { return std::chrono::duration<double>(sim().clock().utc_now().time_since_epoch()).count(); }

    app::EntryContext ctx_;
    int windows_ = 0;
    std::unique_ptr<services::WriterTracking> tracking_;
    std::unique_ptr<platform::sim::SimElevatedScripts> elevated_;
    std::unique_ptr<resume::RestartResume> resume_;
};

TEST_F(ResumeEntryTest, AStartNotAuthorisedByTheMarkerEndsWithoutAWindow) {
    const std::string name = resume_->arm();
    struct Case {
        const char* why;
        Json marker;
    };
    // The expired, revoked and oversized markers carry the right task name, so each fails for its
    // own reason. The first is at least 86,400 seconds old when read. The padding alone is
    // MAX_MARKER_BYTES long, so the surrounding JSON takes the file over the limit. The last name
    // is well formed, with 32 hex digits, but is not the one passed on the command line.
    const std::vector<Case> cases = {
        {"older than a day", Json{{"name", name}, {"at", now() - 86400}}},
        {"revoked", Json{{"name", name}, {"at", now()}, {"revoked", true}}},
        {"a bad name", Json{{"name", "VelqoraResume-1"}, {"at", now()}}},
        {"over 4,096 bytes", Json{{"name", name}, {"at", now()}, {"pad", std::string(resume::MAX_MARKER_BYTES, 'x')}}},
        {"naming another task", Json{{"name", "Velqora-Retomar-00112233445566778899aabbccddeeff"}, {"at", now()}}},
    };
    for (const auto& c : cases) {
        put_marker(c.marker);
        EXPECT_EQ(run({"--resume-task", name}), 0) << c.why;
        EXPECT_EQ(windows_, 0) << c.why;
        EXPECT_TRUE(task_exists(name)) << c.why << ": nothing is removed by a start that is not honoured";
        EXPECT_TRUE(exists(marker_path())) << c.why;
    }
    // The refused starts left the marker in place, so it has to be removed by hand to reach the
    // case without one.
    sim().fs().remove_nofollow(marker_path());
    EXPECT_EQ(run({"--resume-task", resume::PLACEHOLDER_TASK}), 0) << "no marker at all";
    EXPECT_EQ(windows_, 0);
}

TEST_F(ResumeEntryTest, AnAuthorisedStartRemovesTheTaskUsesTheMarkerUpAndGoesOn) {
    const std::string name = resume_->arm();
    EXPECT_EQ(run({"--resume-task", name}), 0);
    EXPECT_EQ(windows_, 1);
    EXPECT_FALSE(task_exists(name));
    EXPECT_FALSE(exists(marker_path()));
    // Asked through the fixture's own object, which finds the marker used up by the start; a
    // second start with the same name would not be honoured.
    EXPECT_FALSE(resume_->authorized(name)) << "one reopening only";
}

TEST_F(ResumeEntryTest, ABackgroundStartGivesWayWhileAReopeningWaitsAndANormalStartCancelsIt) {
    const std::string name = resume_->arm();
    // The background start has to run first: the normal start below removes the task and the
    // marker, and would leave it nothing to give way to.
    EXPECT_EQ(run({"--background"}), 0);
    EXPECT_EQ(windows_, 0);
    EXPECT_TRUE(task_exists(name));

    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(windows_, 1);
    EXPECT_FALSE(task_exists(name)) << "every normal start removes an armed reopening";
    EXPECT_FALSE(exists(marker_path()));
}

}  // namespace
}  // namespace velqora
