#pragma once
// The exit restoration report: one short text telling the user whether everything the exit
// restored was confirmed, and a bounded list of what still needs review, kept as
// last_exit_restore.json beside settings.json so the next start (and the support report) can show
// the last exit's outcome. It holds no original values, no credentials and no commands.
#include <cstddef>
#include <optional>
#include <string>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::exit_restore_report {

inline constexpr const char* REPORT_FILE = "last_exit_restore.json";
inline constexpr std::size_t MAX_REPORT_BYTES = 131072;
inline constexpr std::size_t MAX_STORED_ISSUES = 60;
inline constexpr std::size_t MAX_MESSAGE_CHARACTERS = 8000;
inline constexpr std::size_t MAX_ISSUE_FIELD_CHARACTERS = 420;
inline constexpr std::size_t MAX_TITLE_CHARACTERS = 120;
inline constexpr std::size_t MAX_STATUS_CHARACTERS = 30;
// Issues spelled out in the message; the rest are only counted.
inline constexpr std::size_t SHOWN_ISSUES = 5;
inline constexpr std::size_t SHOWN_MESSAGE_CHARACTERS = 260;

// Whether a row's status means restored and confirmed ("done", "already").
bool succeeded(const Json& status);

// `value` as one line of text: nothing, empty or false give empty text; NUL removed, every run of
// white space one blank, ends trimmed, then cut to `limit` characters.
std::string clean(const Json& value, std::size_t limit);

// The report of an exit restoration from its result rows and the pending snapshot taken after
// it (nothing when taking it failed). `at` is the UTC stamp of now.
Json build_report(const Json& results, const std::optional<Json>& snapshot, bool uncertain, bool unresolved,
                  const std::string& at);

// Atomic write of the report.
void save_report(platform::Platform& platform, const std::string& path, const Json& report);

// The stored report, or nothing when it is missing, too large, unreadable or not a report.
std::optional<Json> read_report(platform::Platform& platform, const std::string& path);

}  // namespace velqora::services::exit_restore_report
