// Metrics: the system's processor times and commit charge within what Windows defines, the
// process list whole or cut, and a running child's own counters, parent and account as the
// system reports them.
#include <cstdint>
#include <optional>
#include <string>

#include "conformance.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/metrics.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using MetricsReadings = Conformance;

TEST_F(MetricsReadings, SystemTimesAndPerformanceInformation) {
    Metrics& metrics = machine().metrics();
    const auto first = metrics.cpu_times();
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(first->total, 0.0);
    EXPECT_GE(first->idle, 0.0);
    EXPECT_LE(first->idle + first->iowait, first->total);
    const auto second = metrics.cpu_times();
    ASSERT_TRUE(second.has_value());
    EXPECT_GE(second->total, first->total) << "the counters never go back";
    EXPECT_GE(second->idle, first->idle);

    const auto info = metrics.performance_info();
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->page_size, 0u);
    EXPECT_GT(info->commit_limit, 0u);
    EXPECT_GT(info->commit_total, 0u);
    EXPECT_LE(info->commit_total, info->commit_limit);
    // Wine leaves the peak at 0; where it is kept, it is at least the charge now.
    if (info->commit_peak != 0) {
        EXPECT_GE(info->commit_peak, info->commit_total);
    }

    const auto logical = metrics.logical_cores();
    const auto cores = metrics.per_core_times();
    if (logical) {
        EXPECT_LE(cores.size(), *logical);
    }
    for (const auto& core : cores) EXPECT_LE(core.idle, core.total);

    EXPECT_EQ(metrics.own_pid(), machine().processes().own_pid());
    const auto self = machine().processes().identity(machine().processes().own_pid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(metrics.process_user(metrics.own_pid()), self->user);
}

TEST_F(MetricsReadings, TheProcessListEndsWholeOrSaysItWasCut) {
    Metrics& metrics = machine().metrics();
    // A walk that reaches its end is no failure: it holds this process and was not cut.
    const auto all = metrics.processes(100000);
    EXPECT_FALSE(all.truncated);
    ASSERT_GE(all.entries.size(), 2u);
    bool self = false;
    for (const auto& e : all.entries) self = self || e.pid == metrics.own_pid();
    EXPECT_TRUE(self) << "this process is in the list";
    // One entry fewer than there are: cut, and says so.
    const auto cut = metrics.processes(1);
    EXPECT_TRUE(cut.truncated);
    EXPECT_EQ(cut.entries.size(), 1u);
}

TEST_F(MetricsReadings, AChildsTimesMemoryParentAndAccount) {
    Metrics& metrics = machine().metrics();
    const std::string name = unique_name("metrics");
    const std::string held = at("held.json");
    const std::string release = at("release");
    std::optional<ProcessCounters> counters;
    std::optional<ProcessEntry> listed;
    std::string user;
    Json child_view;
    std::uint32_t child_pid = 0;
    const SpawnResult r = run_child_mode(
        {"hold-mutex", backend().locator(), name, held, release}, [&](SpawnRequest& req) {
            req.timeout_seconds = 90;
            req.on_started = [&](std::uint32_t pid) {
                child_pid = pid;
                if (wait_for_file(fs(), held)) {
                    child_view = jsonutil::parse(fs().read_file(held, 4096));
                    counters = metrics.process_counters(pid);
                    user = metrics.process_user(pid);
                    for (const auto& e : metrics.processes(100000).entries) {
                        if (e.pid == pid) listed = e;
                    }
                }
                write_file(release, "go");
            };
        });
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(counters.has_value()) << "the child never said it was running: " << r.err;
    EXPECT_EQ(counters->status, ProcessRead::ok);
    EXPECT_EQ(counters->creation_time, child_view.at("creation_time").get<std::uint64_t>());
    EXPECT_GT(counters->rss, 0u);
    EXPECT_GE(counters->cpu_seconds, 0.0);
    ASSERT_TRUE(listed.has_value()) << "the child is not in the process list";
    EXPECT_EQ(listed->parent_pid, machine().processes().own_pid());
    EXPECT_EQ(user, metrics.process_user(metrics.own_pid()));

    // Ended, the id names no process that can be read as the child.
    const ProcessCounters after = metrics.process_counters(child_pid);
    EXPECT_TRUE(after.status != ProcessRead::ok || after.creation_time != counters->creation_time);
}

}  // namespace
}  // namespace velqora::conformance
