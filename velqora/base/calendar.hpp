#pragma once
// Calendar fields of a moment, without any system's own call for it: the UTC fields are worked
// out here, the local ones come from the C library's time zone under one lock (its result buffer
// is shared by the whole process).
#include <chrono>
#include <ctime>
#include <string>

namespace velqora::calendar {

// Fields of `t` in UTC (tm_isdst 0).
std::tm utc_fields(std::time_t t);
// Fields of `t` in the local time zone, as localtime gives them.
std::tm local_fields(std::time_t t);

// `time` in UTC as ISO-8601: date, "T", the time of day with a six-digit fraction of a second
// (left out when the microseconds are zero; anything below a microsecond is cut) and "+00:00".
std::string utc_stamp(std::chrono::system_clock::time_point time);

}  // namespace velqora::calendar
