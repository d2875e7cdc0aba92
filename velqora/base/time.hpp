#pragma once
#include <chrono>
#include <string>

namespace velqora {

// `time` in UTC as ISO-8601: date, "T", the time of day with a six-digit fraction of a second
// (left out when the microseconds are zero) and the offset "+00:00".
std::string utc_stamp(std::chrono::system_clock::time_point time);

}  // namespace velqora
