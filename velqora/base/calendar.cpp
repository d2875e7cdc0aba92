/*
 * Breaks a moment into calendar fields and writes it as a UTC timestamp. The UTC fields are pure
 * std::chrono arithmetic; the local ones are copied out while a mutex is held. The timestamp
 * separates the microseconds first, then takes its date and time from the UTC fields.
 */
#include "velqora/base/calendar.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>

namespace velqora::calendar {

std::tm utc_fields(std::time_t t) {
    using namespace std::chrono;
    const sys_seconds moment{seconds{static_cast<long long>(t)}};
    // Rounds down, not towards zero, so the clock is never negative: -1 becomes 1969-12-31 at
    // 23:59:59.
    const sys_days day = floor<days>(moment);
    const year_month_day date{day};
    const hh_mm_ss clock{moment - day};
    std::tm out{};
    out.tm_year = static_cast<int>(date.year()) - 1900;
    out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    out.tm_hour = static_cast<int>(clock.hours().count());
    out.tm_min = static_cast<int>(clock.minutes().count());
    out.tm_sec = static_cast<int>(clock.seconds().count());
    out.tm_wday = static_cast<int>(weekday{day}.c_encoding());
    out.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
    return out;
}

std::tm local_fields(std::time_t t) {
    // Guards only calls made through this function; the fields must be copied before it is
    // released.
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::tm out{};
    // A null result leaves every field zero.
    if (const std::tm* fields = std::localtime(&t)) out = *fields;
    return out;
}

std::string utc_stamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto micros = floor<microseconds>(time);
    // Rounding down keeps the fraction in 0..999999 before 1970 too: -0.25 s is second -1 plus
    // 750000 microseconds.
    const auto whole = floor<seconds>(micros);
    const std::tm tm = utc_fields(static_cast<std::time_t>(whole.time_since_epoch().count()));
    const auto fraction = static_cast<long long>((micros - whole).count());
    char text[64];
    if (fraction == 0) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, fraction);
    }
    return text;
}

}  // namespace velqora::calendar
