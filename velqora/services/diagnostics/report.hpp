#pragma once
// The plain-text support report the user can copy when reporting a problem during testing: the
// build label and version, the date, a short hardware and state summary, and empty feedback
// fields. None of its lines names the user or the computer.
#include <chrono>
#include <ctime>
#include <string>

#include "velqora/services/diagnostics/diagnosis.hpp"

namespace velqora::services::report {

// Lines joined by a single line feed, none after the last. `state` may be null; `local_moment`
// is the local time the report is dated with.
std::string build_support_report(const diagnosis::StaticInfo& info, const diagnosis::SystemState* state,
                                 const std::tm& local_moment);
// Dated with `moment` in local time.
std::string build_support_report(const diagnosis::StaticInfo& info, const diagnosis::SystemState* state,
                                 std::chrono::system_clock::time_point moment);
// Dated now.
std::string build_support_report(const diagnosis::StaticInfo& info, const diagnosis::SystemState* state);

// The fields of a kept inventory (StaticInfo's fields as to_json writes them) as far as the
// report shows them; a member missing or of another kind counts as unavailable.
diagnosis::StaticInfo report_fields(const Json& info);

}  // namespace velqora::services::report
