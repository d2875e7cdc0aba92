#include "velqora/base/calendar.hpp"

#include <chrono>
#include <mutex>

namespace velqora::calendar {

std::tm utc_fields(std::time_t t) {
    using namespace std::chrono;
    const sys_seconds moment{seconds{static_cast<long long>(t)}};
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
    static std::mutex lock;
    std::lock_guard guard(lock);
    std::tm out{};
    if (const std::tm* fields = std::localtime(&t)) out = *fields;
    return out;
}

}  // namespace velqora::calendar
