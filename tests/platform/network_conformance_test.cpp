// The network interfaces as the system lists them (whole or cut, loopback among them, counters
// that never go back) and System32's ping toward loopback read by the program's own parser when
// the tool prints the Windows layout. Only 127.0.0.1 is ever pinged.
#include <algorithm>

#include "conformance.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/services/shell/winutil.hpp"
#include "velqora/services/tuning/network_analysis.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;
using NetworkReadings = Conformance;

TEST_F(NetworkReadings, InterfacesAreListedWholeOrCutWithLoopbackCounters) {
    Metrics& metrics = machine().metrics();
    // The bound of 4096 stands for the full listing, and the check that nothing was cut makes
    // `all` the reference count for the one-entry listing further down.
    const auto all = metrics.interfaces(4096);
    ASSERT_TRUE(all.has_value());
    EXPECT_FALSE(all->truncated);
    const auto loopback = std::find_if(all->entries.begin(), all->entries.end(),
                                       [](const InterfaceReading& r) { return r.loopback; });
    ASSERT_NE(loopback, all->entries.end()) << "the loopback interface is listed";
    EXPECT_FALSE(loopback->name.empty());
    for (const auto& r : all->entries) {
        // An interface may report no link speed at all, but a speed that is reported must not be
        // zero.
        if (r.link_mbps) {
            EXPECT_GT(*r.link_mbps, 0u) << r.name;
        }
    }

    const auto again = metrics.interfaces(4096);
    ASSERT_TRUE(again.has_value());
    // The name is compared as well as the loopback flag, so the counters set side by side belong
    // to one interface even where several loopbacks are listed.
    const auto later = std::find_if(again->entries.begin(), again->entries.end(),
                                    [&](const InterfaceReading& r) { return r.loopback && r.name == loopback->name; });
    ASSERT_NE(later, again->entries.end());
    // Equal counters pass, since nothing needs to travel over loopback between the two listings.
    EXPECT_GE(later->received_bytes, loopback->received_bytes) << "counters never go back";
    EXPECT_GE(later->sent_bytes, loopback->sent_bytes);

    const auto one = metrics.interfaces(1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->entries.size(), std::min<std::size_t>(1, all->entries.size()));
    // Truncated means that something was left out, not that the bound was reached: with one
    // interface a bound of 1 gives one entry and false, with three it gives one entry and true.
    EXPECT_EQ(one->truncated, all->entries.size() > 1);
}

TEST_F(NetworkReadings, LoopbackPingIsReadWhenTheToolPrintsTheWindowsLayout) {
    SpawnRequest request;
    request.executable = services::winutil::system32_exe(machine(), "PING.EXE");
    // The count of 2 given here is what the sent and samples checks at the end expect, so they
    // must change together.
    request.arguments = {"/n", "2", "/w", "1000", "127.0.0.1"};
    request.timeout_seconds = 30;
    const SpawnResult r = machine().processes().run(request);
    if (!r.started || r.timed_out) GTEST_SKIP() << "no ping on this machine: " << r.error;
    const std::string out =
        services::winutil::decode(machine(), r.out, services::winutil::console_encoding(machine()));
    // Output without these letters in either case is skipped rather than failed, because the
    // parser is only held to the Windows layout.
    if (out.find("TTL") == std::string::npos && out.find("ttl") == std::string::npos) {
        GTEST_SKIP() << "this ping does not print the Windows layout:\n" << out;
    }
    const Json report = services::network_analysis::parse_ping(out);
    EXPECT_EQ(report["measured"], true) << out;
    EXPECT_EQ(report["samples"], 2) << out;
    EXPECT_EQ(report["sent"], 2) << out;
    EXPECT_EQ(report["loss_percent"], 0.0) << out;
}

}  // namespace
}  // namespace velqora::conformance
