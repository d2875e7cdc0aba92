/*
 * Runs the operation once undisturbed to learn its checkpoints, then once more per checkpoint in a
 * process that ends there. Each run gets a temporary folder of its own. Within one point only that
 * folder links the ended run to the recovery, because the machine object is opened anew.
 */
#include "crash_sweep.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "sim_test_support.hpp"

namespace velqora::testing {

namespace {

using platform::sim::Fault;
using platform::sim::SimPlatform;

// The exit code of a process the simulated machine ends at a checkpoint.
constexpr int CRASH_EXIT_CODE = 86;

std::unique_ptr<SimPlatform> open_machine(const CrashSweep& sweep, const std::string& folder) {
    auto machine = SimPlatform::open(folder, sweep.image);
    if (sweep.on_open) sweep.on_open(*machine);
    return machine;
}

}  // namespace

std::string CrashPoint::label() const {
    return passes == 0 ? checkpoint : checkpoint + "#" + std::to_string(passes);
}

std::vector<std::string> labels(const std::vector<CrashPoint>& points) {
    std::vector<std::string> out;
    for (const auto& p : points) out.push_back(p.label());
    return out;
}

std::vector<CrashPoint> sweep_crash_points(const CrashSweep& sweep) {
    std::vector<CrashPoint> points;
    {
        platform::sim::testing::TempDir dir;
        auto machine = open_machine(sweep, dir.path() + "/machine");
        if (sweep.arrange) sweep.arrange(*machine);
        // Arranging may pass checkpoints too; only those from this index on belong to the
        // operation.
        const std::size_t before = machine->passed_checkpoints().size();
        sweep.operation(*machine);
        const auto passed = machine->passed_checkpoints();
        // Counts the earlier passes of each name: passing a, b, a gives the labels "a", "b" and
        // "a#1".
        std::map<std::string, int> seen;
        for (std::size_t i = before; i < passed.size(); ++i) points.push_back({passed[i], seen[passed[i]]++});
    }
    EXPECT_FALSE(points.empty()) << "the operation passed no checkpoint";

    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The fast style forks the child without running the test binary again, so it inherits the
    // arranged machine and its armed fault. The flag is global, so the old style is put back after
    // the loop.
    GTEST_FLAG_SET(death_test_style, "fast");
    for (const auto& point : points) {
        SCOPED_TRACE("ended at " + point.label());
        platform::sim::testing::TempDir dir;
        const std::string folder = dir.path() + "/machine";
        {
            auto machine = open_machine(sweep, folder);
            if (sweep.arrange) sweep.arrange(*machine);
            machine->arm_fault(Fault{"crash_at", point.checkpoint, {}, Json(point.passes), 1, {}});
            // The operation runs in the child alone; this process sees its effects through the
            // machine folder.
            EXPECT_EXIT(sweep.operation(*machine), ::testing::ExitedWithCode(CRASH_EXIT_CODE), "");
        }
        auto next = open_machine(sweep, folder);
        EXPECT_TRUE(next->armed_faults().empty()) << "the process did not end at " << point.label();
        next->clear_faults();
        sweep.recover(*next, point);
        sweep.check(*next, point);
    }
    GTEST_FLAG_SET(death_test_style, style);
    return points;
}

}  // namespace velqora::testing
