#pragma once
#include <chrono>

namespace velqora::platform {

// Time is injected: a monotonic clock for time-outs and ages, UTC for record stamps.
class Clock {
public:
    virtual ~Clock() = default;
    // Seconds on a monotonic clock with an arbitrary origin.
    virtual double monotonic() = 0;
    // Wall-clock time in UTC.
    virtual std::chrono::system_clock::time_point utc_now() = 0;
};

}  // namespace velqora::platform
