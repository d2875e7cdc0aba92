// The power source: whatever the machine runs on, the system's answer stays within what Windows
// defines, and the reading every mains-gated change relies on agrees with it.
#include <cstdint>
#include <optional>

#include "conformance.hpp"
#include "velqora/platform/power.hpp"
#include "velqora/services/tuning/power_status.hpp"

namespace velqora::conformance {
namespace {

using namespace velqora::platform;

using PowerSource = Conformance;

TEST_F(PowerSource, SystemAnswerStaysWithinWhatWindowsDefines) {
    Power* const power = &machine().power();
    const auto status = power->system_power_status();
    if (!status) GTEST_SKIP() << "the machine gives no power status";
    const std::uint8_t ac = status->ac_line_status;
    // The cast to int makes a failure print the number; a std::uint8_t would be printed as a
    // character.
    EXPECT_TRUE(ac == 0 || ac == 1 || ac == 255) << int(ac);
    // The flags add up to 143. A battery flag of 9 (1 and 8) leaves nothing outside the mask and
    // passes, while 16 fails. 255 has bits outside the mask, so it is accepted by a comparison of
    // its own.
    const std::uint8_t known_flags = 1 | 2 | 4 | 8 | 128;
    EXPECT_TRUE(status->battery_flag == 255 || (status->battery_flag & ~known_flags) == 0) << int(status->battery_flag);
    EXPECT_TRUE(status->battery_life_percent <= 100 || status->battery_life_percent == 255)
        << int(status->battery_life_percent);
}

TEST_F(PowerSource, ReadingAgreesWithTheSystemAnswer) {
    Power* const power = &machine().power();
    const auto status = power->system_power_status();
    const services::power_status::PowerStatus reading = services::power_status::power_status(*power);
    // A missing status doesn't skip this test, because the checks after this block concern the
    // reading alone.
    if (status) {
        if (status->ac_line_status == 1) {
            EXPECT_EQ(reading.plugged, true);
        }
        // A line status other than 0 or 1 demands nothing of the plugged field here.
        if (status->ac_line_status == 0) {
            EXPECT_EQ(reading.plugged, false);
        }
        if (status->battery_flag == 255) {
            EXPECT_EQ(reading.battery_state, "unknown");
        }
    }
    // The rule runs one way: without a present battery there is no percentage, but a present
    // battery may still lack one.
    if (reading.battery_state != "present") {
        EXPECT_EQ(reading.percent, std::nullopt);
    }
    if (reading.seconds) {
        EXPECT_EQ(reading.battery_state, "present");
        EXPECT_GE(*reading.seconds, 0);
    }
    if (reading.percent) {
        EXPECT_GE(*reading.percent, 0);
        EXPECT_LE(*reading.percent, 100);
    }
}

}  // namespace
}  // namespace velqora::conformance
