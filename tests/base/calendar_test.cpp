// The journal stamp's text of a moment in UTC.
#include "velqora/base/calendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace velqora::calendar {
namespace {

TEST(UtcStamp, IsoTextWithMicrosecondsWhenThereAreAny) {
    using namespace std::chrono;
    struct Case {
        system_clock::time_point time;
        const char* text;
    };
    const system_clock::time_point epoch;
    // 1709164799 and 1709251199 are 86400 apart and fall on 28 and 29 February 2024, so a missing
    // leap day would show. Half a second before the epoch belongs to the second that starts at
    // 23:59:59, with .500000 added: the split goes towards the past, as the fraction must not be
    // negative.
    const std::vector<Case> cases = {
        {epoch + seconds(1724770800), "2024-08-27T15:00:00+00:00"},
        {epoch + seconds(1724770800) + microseconds(250000), "2024-08-27T15:00:00.250000+00:00"},
        {epoch + seconds(1724770800) + microseconds(1), "2024-08-27T15:00:00.000001+00:00"},
        {epoch + seconds(1709164799), "2024-02-28T23:59:59+00:00"},
        {epoch + seconds(1709251199), "2024-02-29T23:59:59+00:00"},
        {epoch, "1970-01-01T00:00:00+00:00"},
        {epoch - microseconds(500000), "1969-12-31T23:59:59.500000+00:00"},
        // Below a microsecond is cut, not rounded.
        {epoch + seconds(86400) + nanoseconds(999), "1970-01-02T00:00:00+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(utc_stamp(c.time), c.text);
}

}  // namespace
}  // namespace velqora::calendar
