#pragma once
// A crash-point sweep for journalled operations. A dry run lists every checkpoint the operation
// passes (journal steps, the atomic writer's "storage.before_replace", anything a lower layer
// adds); then, once per point, a fresh machine is arranged, the operation runs in a child process
// that the simulated machine ends at that point (its "crash_at" fault), and the next start -
// a new machine object and new services on the same machine folder - recovers and is checked.
//
//   CrashSweep sweep;
//   sweep.arrange = [](SimPlatform& m) { ... the state before the operation ... };
//   sweep.operation = [](SimPlatform& m) { Service(m, path).apply(...); };
//   sweep.recover = [](SimPlatform& m, const CrashPoint&) { Service(m, path).restore(); };
//   sweep.check = [](SimPlatform& m, const CrashPoint&) { EXPECT_EQ(value(m), original); };
//   const auto points = sweep_crash_points(sweep);
//
// A journal joins by describing its operation this way; the points come from the code itself,
// so a new step between two saves is swept without touching the test.
#include <functional>
#include <string>
#include <vector>

#include "velqora/platform/sim/sim_platform.hpp"

namespace velqora::testing {

struct CrashPoint {
    std::string checkpoint;  // the name the operation passed to Platform::checkpoint
    int passes = 0;          // how many times it had passed that name before
    // "power.switched", or "storage.before_replace#2" for a later pass.
    std::string label() const;
};

struct CrashSweep {
    std::string image = "gaming-desktop";
    // Runs on every machine object the sweep opens (first start and next start): a clock set by
    // hand, tools of the test.
    std::function<void(platform::sim::SimPlatform&)> on_open;
    // The state before the operation, on a fresh machine (once for the dry run, once per point).
    std::function<void(platform::sim::SimPlatform&)> arrange;
    // The journalled operation, with its own service objects; it must finish on an unfaulted run.
    std::function<void(platform::sim::SimPlatform&)> operation;
    // The next start's recovery, on what the ended process left.
    std::function<void(platform::sim::SimPlatform&, const CrashPoint&)> recover;
    // After the recovery: the original value is back, or the journal says exactly what is applied.
    std::function<void(platform::sim::SimPlatform&, const CrashPoint&)> check;
};

// The dry run, then every point in the order passed; returns the points.
std::vector<CrashPoint> sweep_crash_points(const CrashSweep& sweep);

// The labels of `points`, for a test that also names what it expects to be swept.
std::vector<std::string> labels(const std::vector<CrashPoint>& points);

}  // namespace velqora::testing
