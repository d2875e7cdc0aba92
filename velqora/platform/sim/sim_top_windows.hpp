#pragma once
// The simulated machine's top-level windows. The state's "top_windows" list holds one entry per
// window in enumeration order: "handle" (a whole number above 0, unique), "pid" (the owner; an
// image writes Windows ids, which the machine lists at SIMULATED_PID_BASE + id like the process
// table), "title", "visible", "minimised" and "on_close", what the program does with a close
// request:
//   "exit"  (the default) the window goes, and its process of the table ends once it has no
//           window left;
//   "stay"  nothing changes (the program asks to save first, or ignores the request);
//   "hide"  the window goes and its process keeps running (a program that stays in the tray).
// Every request posted is appended to the state's "window_close_requests" list ({"handle",
// "pid"}, the last MAX_CLOSE_REQUESTS kept). Faults:
//   fail_read  "windows:enumerate"  the next listing fails (TopWindowsError)
//   fail_write "windows:close"      the next close request is refused (nothing is posted)
#include <cstddef>

namespace velqora::platform::sim {

inline constexpr const char* TOP_WINDOWS_SECTION = "top_windows";
inline constexpr const char* WINDOW_CLOSE_REQUESTS = "window_close_requests";
inline constexpr std::size_t MAX_CLOSE_REQUESTS = 64;

}  // namespace velqora::platform::sim
