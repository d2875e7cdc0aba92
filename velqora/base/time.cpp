/*
 * Turns a system clock time into a UTC text stamp by splitting it into a calendar day and the time
 * since midnight.
 */
#include "velqora/base/time.hpp"

#include <cstdio>

namespace velqora {

std::string utc_stamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    // Rounding down instead of toward zero keeps times before 1970 right: one microsecond before
    // the epoch falls on 1969-12-31 and leaves 23:59:59.999999, not a negative time of day.
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> clock{micros - day};
    const auto fraction = clock.subseconds().count();
    char text[64];
    if (fraction == 0) {
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d+00:00", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
    } else {
        // Padding to six digits keeps the place value: 5000 microseconds print as .005000.
        std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld+00:00", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()), static_cast<long long>(fraction));
    }
    return text;
}

}  // namespace velqora
