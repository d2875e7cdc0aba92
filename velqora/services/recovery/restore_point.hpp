#pragma once
// Windows restore points: a point made or found within the last 24 hours, and the creation of a
// new one through a hidden elevated Windows PowerShell helper that proves Windows really made it.
//
// `recent` answers from memory while a verified point is known, else asks Windows (unelevated,
// 8 s) at most once per 30 s. `create` starts the helper through the consent prompt and waits up
// to 300 s for it; a helper that outlives the wait keeps `busy` true until it has ended, and the
// helper is not recorded with the helper tracking. Every failure is a RefusalError whose sentence
// says that no adjustment was released.
//
// Exit codes of the creation helper: 0 a new point with our description appeared; 20 the
// creation failed; 21 no new point appeared (Windows' own spacing of points); 22 the points could
// not be listed; 23 a point of the last 24 hours already exists.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/errors.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::restore_point {

inline constexpr double POINT_VALID_SECONDS = 86400.0;
inline constexpr double QUERY_SPACING_SECONDS = 30.0;
inline constexpr double QUERY_TIMEOUT_SECONDS = 8.0;
inline constexpr double CREATE_WAIT_SECONDS = 300.0;
inline constexpr std::uint32_t CREATE_POLL_MS = 500;

inline constexpr const char* RECENT_SCRIPT = "restore_point.recent";
inline constexpr const char* CREATE_SCRIPT = "restore_point.create";

// No new point was confirmed after the helper ran (its exit 21).
class RestorePointNotCreated : public RefusalError {
public:
    using RefusalError::RefusalError;
};

// "Velqora-" and 32 lower-case hexadecimal digits: the only description the helper accepts.
bool valid_description(std::string_view description);

// The unelevated query of the newest point of the last 24 hours: prints {"created": <Unix
// seconds>} or nothing.
platform::ScriptRequest recent_request();
// The elevated creation of a point with `description` (InternalError for any other form).
platform::ScriptRequest create_request(const std::string& description);

class RestorePoint {
public:
    RestorePoint(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking);
    ~RestorePoint();
    RestorePoint(const RestorePoint&) = delete;
    RestorePoint& operator=(const RestorePoint&) = delete;

    // {verified, existing, valid_seconds} for a point of the last 24 hours, or nothing (none,
    // any failure, not Windows, or less than 30 s since the last query to Windows).
    std::optional<Json> recent();
    // The creation helper still runs, or its end could not be confirmed. Never waits: while
    // create() holds the lock for its wait this answers true at once, so the close and exit
    // flows can ask at any moment.
    bool busy();
    // {created, verified, existing, valid_seconds, message}; RefusalError (RestorePointNotCreated
    // for exit 21) on every failure.
    Json create();

private:
    std::optional<Json> remembered(double now_unix) const;
    // Steps 3 to 7 of the query, whatever the spacing.
    std::optional<Json> ask_windows(double now_unix);
    std::optional<std::string> powershell();
    // The wait step: the exit code once the helper ended (then the handle is gone), nothing
    // while it runs; RefusalError when its end or its code cannot be confirmed (the handle stays).
    std::optional<std::uint32_t> collect(std::uint32_t timeout_ms);
    std::string new_description();
    double unix_now();

    platform::Platform& platform_;
    platform::ElevatedScripts& elevated_;
    WriterTracking& tracking_;
    std::recursive_mutex lock_;
    std::unique_ptr<platform::ElevatedProcess> handle_;
    // Read without the lock: a create() between its own busy check and its end, and a handle
    // held (set and cleared under the lock with handle_).
    std::atomic<bool> creating_{false};
    std::atomic<bool> outstanding_{false};
    double recent_until_ = 0;   // Unix seconds; 0 when no point is known
    double recent_checked_;     // monotonic; minus infinity before the first query
};

}  // namespace velqora::services::restore_point
