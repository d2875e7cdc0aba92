// The power-source reading: the system's status fields decoded one by one, the battery facility
// as the fallback, and "unknown" whenever neither answers.
#include "velqora/services/tuning/power_status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace velqora::services::power_status {
namespace {

using platform::BatteryReading;
using platform::SystemPowerStatus;

// This one value means that no time was reported. The table below pins both sides of it: NO_TIME
// comes out empty, while NO_TIME - 1 comes back as an ordinary 4294967294 seconds, so large values
// must not be cut off in general.
constexpr std::uint32_t NO_TIME = 0xFFFFFFFFu;

// Plays both power sources, each of which can answer, give nothing (an empty optional, as at the
// start) or throw. The counters go up before the throw, so a failed attempt counts as a call too,
// and the tests use them to see which source was asked.
class FakePower : public platform::Power {
public:
    std::optional<SystemPowerStatus> status;
    std::optional<BatteryReading> facility;
    bool status_throws = false;
    bool facility_throws = false;
    int status_calls = 0;
    int facility_calls = 0;

    std::optional<SystemPowerStatus> system_power_status() override {
        ++status_calls;
        if (status_throws) throw std::runtime_error("kernel32 missing");
        return status;
    }
    std::optional<BatteryReading> battery() override {
        ++facility_calls;
        if (facility_throws) throw std::runtime_error("no battery support");
        return facility;
    }
};

// Arguments follow the order of the tables: mains, battery flag, percent, seconds. The first three
// share one type, so swapped values would still compile.
SystemPowerStatus reported(std::uint8_t ac, std::uint8_t flag, std::uint8_t percent, std::uint32_t seconds) {
    SystemPowerStatus s;
    s.ac_line_status = ac;
    s.battery_flag = flag;
    s.battery_life_percent = percent;
    s.battery_life_time = seconds;
    return s;
}

struct StatusCase {
    const char* name;
    SystemPowerStatus status;
    const char* battery_state;
    std::optional<bool> plugged;
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> seconds;
};

// Charge survives only from 0 to 100, so 101 and 255 both come out empty. Time survives only with
// a battery present and the mains known to be off: 5000 s on mains and 900 s with the mains state
// unread are dropped. 128 | 8 is still absent and loses its 50 % and 1200 s. Flag 255 contains bit
// 128 as well, so it has to be told apart from it, or an unknown battery would be called absent.
TEST(PowerStatus, SystemCallFieldsAreDecodedAsWindowsDefinesThem) {
    const StatusCase cases[] = {
        {"desktop without battery", reported(1, 128, 255, NO_TIME), "absent", true, std::nullopt, std::nullopt},
        {"desktop reporting a charge anyway", reported(1, 128 | 8, 50, 1200), "absent", true, std::nullopt, std::nullopt},
        {"laptop on battery", reported(0, 0, 42, 3600), "present", false, 42, 3600},
        {"laptop on battery, charge high", reported(0, 1, 100, 7200), "present", false, 100, 7200},
        {"laptop on mains reports a time", reported(1, 8, 80, 5000), "present", true, 80, std::nullopt},
        {"battery flag unknown is never absent", reported(1, 255, 255, NO_TIME), "unknown", true, std::nullopt,
         std::nullopt},
        {"battery flag unknown drops charge and time", reported(0, 255, 42, 3600), "unknown", false, std::nullopt,
         std::nullopt},
        {"percent not reported", reported(0, 0, 255, 3600), "present", false, std::nullopt, 3600},
        {"percent above 100", reported(0, 0, 101, 3600), "present", false, std::nullopt, 3600},
        {"mains state not reported", reported(255, 2, 30, 900), "present", std::nullopt, 30, std::nullopt},
        {"mains state out of range", reported(7, 0, 30, 900), "present", std::nullopt, 30, std::nullopt},
        {"time not reported on battery", reported(0, 0, 42, NO_TIME), "present", false, 42, std::nullopt},
        {"largest reported time", reported(0, 4, 3, NO_TIME - 1), "present", false, 3, NO_TIME - 1},
        {"zero left", reported(0, 4, 0, 0), "present", false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePower power;
        power.status = c.status;
        // If the facility were used to fill gaps, the rows without a percent would show 10 and
        // those without a time 60.
        power.facility = BatteryReading{10.0, false, 60};
        const PowerStatus r = power_status(power);
        EXPECT_EQ(r.battery_state, c.battery_state);
        EXPECT_EQ(r.plugged, c.plugged);
        EXPECT_EQ(r.percent, c.percent);
        EXPECT_EQ(r.seconds, c.seconds);
        // Holds also for the rows that decode to "unknown": a system call that answers is final,
        // whatever its fields say.
        EXPECT_EQ(power.facility_calls, 0) << "a working system call is the only reading";
    }
}

struct FacilityCase {
    const char* name;
    BatteryReading reading;
    std::optional<bool> plugged;
    std::optional<std::int64_t> percent;
    std::optional<std::int64_t> seconds;
};

// The system status stays empty here, so the results come from the facility, and the battery
// counts as present even when its percent is unusable. Percent becomes a whole number with halves
// going to the even side: 42.5 gives 42, 43.5 gives 44, 42.5000001 gives 43. NaN, 180 and -3 give
// none. Of the times, 0 is kept as a reading while -1 and -2 come out empty.
TEST(PowerStatus, BatteryFacilityStandsInWhenTheSystemCallGivesNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const FacilityCase cases[] = {
        {"on battery", {42.0, false, 3600}, false, 42, 3600},
        {"on mains, unlimited time", {99.0, true, -2}, true, 99, std::nullopt},
        {"plug state unknown", {64.2, std::nullopt, -1}, std::nullopt, 64, std::nullopt},
        {"half rounds to even (down)", {42.5, false, 0}, false, 42, 0},
        {"half rounds to even (up)", {43.5, false, 10}, false, 44, 10},
        {"just above half", {42.5000001, false, 10}, false, 43, 10},
        {"not a number", {nan, false, 10}, false, std::nullopt, 10},
        {"out of range", {180.0, true, -1}, true, std::nullopt, std::nullopt},
        {"negative", {-3.0, true, -1}, true, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePower power;
        power.facility = c.reading;
        const PowerStatus r = power_status(power);
        EXPECT_EQ(r.battery_state, "present");
        EXPECT_EQ(r.plugged, c.plugged);
        EXPECT_EQ(r.percent, c.percent);
        EXPECT_EQ(r.seconds, c.seconds);
        EXPECT_EQ(power.status_calls, 1);
        EXPECT_EQ(power.facility_calls, 1);
    }
}

TEST(PowerStatus, NothingAnsweringGivesUnknownAndNeverFails) {
    struct Case {
        const char* name;
        bool status_throws;
        bool facility_throws;
        std::optional<BatteryReading> facility;
    };
    const Case cases[] = {
        {"call fails, no battery", false, false, std::nullopt},
        {"call missing, no battery", true, false, std::nullopt},
        {"call fails, facility unsupported", false, true, std::nullopt},
        {"both fail", true, true, BatteryReading{50.0, true, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePower power;
        power.status_throws = c.status_throws;
        power.facility_throws = c.facility_throws;
        // In the last case this reading is set but not handed out, since the fake throws first;
        // its 50 % must not show up.
        power.facility = c.facility;
        // Declared out here because ASSERT_NO_THROW puts its statement in a block of its own, and
        // the checks after it need the result.
        PowerStatus r;
        ASSERT_NO_THROW(r = power_status(power));
        EXPECT_EQ(r.battery_state, "unknown");
        EXPECT_EQ(r.plugged, std::nullopt);
        EXPECT_EQ(r.percent, std::nullopt);
        EXPECT_EQ(r.seconds, std::nullopt);
    }
}

TEST(PowerStatus, FailingSystemCallFallsBackToTheFacility) {
    FakePower power;
    // A throw has to count the same as an empty answer, or a machine without the call would lose
    // its battery reading.
    power.status_throws = true;
    power.facility = BatteryReading{57.0, false, 8460};
    const PowerStatus r = power_status(power);
    EXPECT_EQ(r.battery_state, "present");
    EXPECT_EQ(r.plugged, false);
    EXPECT_EQ(r.percent, 57);
    EXPECT_EQ(r.seconds, 8460);
}

TEST(PowerStatus, EveryCallReadsAgain) {
    FakePower power;
    power.status = reported(1, 128, 255, NO_TIME);
    EXPECT_EQ(power_status(power).plugged, true);
    // Changed on the same object between two calls: a remembered first answer would keep plugged
    // true.
    power.status = reported(0, 0, 42, 3600);
    EXPECT_EQ(power_status(power).plugged, false);
    EXPECT_EQ(power.status_calls, 2);
}

TEST(PowerStatus, JsonFormKeepsFieldOrderAndNulls) {
    PowerStatus on_battery{"present", false, 42, 3600};
    // Compared as text, so the order of the keys counts: sorted by name, percent would come before
    // plugged.
    EXPECT_EQ(to_json(on_battery).dump(), R"({"battery_state":"present","plugged":false,"percent":42,"seconds":3600})");
    EXPECT_EQ(to_json(PowerStatus{}).dump(), R"({"battery_state":"unknown","plugged":null,"percent":null,"seconds":null})");
    const Json desktop = to_json(PowerStatus{"absent", true, std::nullopt, std::nullopt});
    EXPECT_TRUE(desktop["plugged"].is_boolean()) << "plugged is a boolean, never 1";
    EXPECT_TRUE(desktop["percent"].is_null());
}

}  // namespace
}  // namespace velqora::services::power_status
