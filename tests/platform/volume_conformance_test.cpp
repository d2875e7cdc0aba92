// The figures of the guide's quick diagnostic: physical memory, and the space of the volume that
// holds a folder of ours, as the system gives them.
#include <cmath>
#include <optional>
#include <string>

#include "conformance.hpp"
#include "velqora/platform/metrics.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using QuickFigures = Conformance;

TEST_F(QuickFigures, MemoryInUseAddsUp) {
    const auto memory = machine().metrics().memory();
    ASSERT_TRUE(memory.has_value());
    EXPECT_GT(memory->total, 0u);
    EXPECT_LE(memory->available, memory->total);
    const double in_use = static_cast<double>(memory->total - memory->available) / static_cast<double>(memory->total);
    EXPECT_NEAR(memory->percent, std::round(in_use * 1000.0) / 10.0, 0.05);
    EXPECT_GE(memory->percent, 0.0);
    EXPECT_LE(memory->percent, 100.0);
}

TEST_F(QuickFigures, TheSpaceOfTheVolumeUnderOurFolder) {
    const std::string folder = at("");
    ASSERT_GE(folder.size(), 3u);
    ASSERT_EQ(folder[1], ':') << folder;
    const std::string root = folder.substr(0, 2) + "\\";
    const auto usage = machine().metrics().disk_usage(root);
    ASSERT_TRUE(usage.has_value()) << root;
    EXPECT_GT(usage->total, 0u);
    EXPECT_LE(usage->free, usage->total);
    EXPECT_EQ(usage->used + usage->free, usage->total);
    EXPECT_FALSE(machine().metrics().disk_usage("Q:\\sem-volume\\").has_value());
}

}  // namespace
}  // namespace velqora::conformance
