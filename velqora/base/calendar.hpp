#pragma once
// Calendar fields of a moment, without any system's own call for it: the UTC fields are worked
// out here, the local ones come from the C library's time zone under one lock (its result buffer
// is shared by the whole process).
#include <ctime>

namespace velqora::calendar {

// Fields of `t` in UTC (tm_isdst 0).
std::tm utc_fields(std::time_t t);
// Fields of `t` in the local time zone, as localtime gives them.
std::tm local_fields(std::time_t t);

}  // namespace velqora::calendar
