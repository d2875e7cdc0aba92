// The simulated machine's side of the guide and the shortcuts: what its shell opens by its
// default action, and the memory and volume readings that a fault makes unknown once.
#include <gtest/gtest.h>

#include <string>

#include "sim_test_support.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/shell.hpp"
#include "velqora/platform/sim/sim_shell.hpp"

namespace velqora::platform::sim::testing {
namespace {

using Openings = SimTest;

// Drives a simulated machine through its shell and its metrics, and checks both the returned
// results and what the machine remembers. The shell test builds the expected launch record beside
// the calls and compares the two at the end, so a refused location must leave no entry. The
// metrics test first proves that the values are there, arms failures built by read_fault, then
// reads twice more to see them fail and come back.
Fault read_fault(const std::string& target) {
    Fault f;
    f.kind = "fail_read";
    f.target = target;
    return f;
}

TEST_F(Openings, LocationsArePagesAddressesOrFoldersAndEachOpeningIsRecorded) {
    auto machine = open();
    Shell& shell = machine->shell();
    // Has to exist before the loop: this folder is expected to open, while C:\Dados\sumiu, which
    // the test never creates, gives result 2.
    machine->fs().create_directories("C:\\Dados\\logs");
    struct Case {
        const char* location;
        bool started;
    };
    const Case cases[] = {
        {"ms-settings:display", true},
        {"https://example.com/guia", true},
        {"C:\\Dados\\logs", true},
        {"C:\\Dados\\sumiu", false},
        {"http://example.com/", false},
        {"control.exe", false},
    };
    Json expected = Json::array();
    for (const auto& c : cases) {
        const Shell::Outcome outcome = shell.open_location(c.location);
        EXPECT_EQ(outcome.started(), c.started) << c.location;
        if (c.started) {
            expected.push_back(Json{{"how", "location"}, {"verb", ""}, {"file", c.location}, {"parameters", ""},
                                    {"directory", ""}, {"arguments", Json::array()}});
        } else {
            EXPECT_EQ(outcome.result, 2) << c.location;
        }
    }
    EXPECT_EQ(SimShell::launches(*machine), expected);
}

TEST_F(Openings, AFailingReadMakesMemoryOrAVolumeUnknownOnce) {
    auto machine = open();
    Metrics& metrics = machine->metrics();
    ASSERT_TRUE(metrics.memory().has_value());
    ASSERT_TRUE(metrics.disk_usage("C:\\").has_value());
    machine->arm_fault(read_fault("metrics:memory"));
    machine->arm_fault(read_fault("metrics:disk_usage:C:\\"));
    // Read while both faults are still armed: if the match ignored the volume, D: would use up the
    // fault meant for C: here.
    EXPECT_TRUE(metrics.disk_usage("D:\\").has_value()) << "another volume reads on";
    EXPECT_FALSE(metrics.memory().has_value());
    EXPECT_FALSE(metrics.disk_usage("C:\\").has_value());
    EXPECT_TRUE(metrics.memory().has_value());
    EXPECT_TRUE(metrics.disk_usage("C:\\").has_value());
}

}  // namespace
}  // namespace velqora::platform::sim::testing
