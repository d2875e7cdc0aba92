/*
 * Seconds come from the performance counter divided by the frequency stored at construction; UTC
 * comes from FILETIME ticks moved to the Unix epoch.
 */
#include <windows.h>

#include "velqora/platform/win32/win32_platform.hpp"
#include "velqora/platform/win32/win32_text.hpp"

namespace velqora::platform::win32 {

Win32Clock::Win32Clock() {
    LARGE_INTEGER f;
    if (QueryPerformanceFrequency(&f) && f.QuadPart > 0) frequency_ = f.QuadPart;
}

double Win32Clock::monotonic() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    // Split to keep the precision of large counter values.
    const std::int64_t whole = c.QuadPart / frequency_;
    // At 10,000,000 counts a second, 25,000,000 counts give whole 2 and rest 5,000,000, so 2.5
    // seconds.
    const std::int64_t rest = c.QuadPart % frequency_;
    return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(frequency_);
}

std::chrono::system_clock::time_point Win32Clock::utc_now() {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    const auto ticks = static_cast<std::int64_t>(filetime_value(ft));
    // FILETIME counts 100 ns ticks, so 10,000,000 past the epoch are one second.
    const std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>> since_unix(ticks - UNIX_EPOCH_AS_FILETIME);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_unix));
}

}  // namespace velqora::platform::win32
