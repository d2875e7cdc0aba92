#pragma once
// The launcher of hidden elevated Windows PowerShell helpers, one at a time per launcher object:
// it starts a helper through the consent prompt, records it with the helper tracking, waits for
// it (30 s, polled every 500 ms) and collects its exit code. A helper that outlives the wait keeps
// the launcher busy until a later call collects it.
//
// DNSCache holds the helper, the lock and the wait, and offers the DNS client cache flush;
// CapturePermissions adds the tracked launch that the writers use, and the capture-preparation
// check. Every writer follows the same order: build its request, take lock(), refuse when
// has_running_helper(), call _launch, release the lock; on 0 it reads the state back itself.
//
// Exit codes of the helpers: 0 done; 20 any failure inside the script; 21 the state differs from
// the expected one (or the machine is managed, or the user or task does not match); 22 to 24
// have their own meanings in a few writers; 1 the launcher ended the helper itself.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services {

// A local user's security identifier: "S-1-5-21-", three groups of 1 to 12 digits each ending in
// "-", and a last group of 1 to 12 digits.
inline constexpr const char* SID_PATTERN = R"(S-1-5-21-[0-9]{1,12}-[0-9]{1,12}-[0-9]{1,12}-[0-9]{1,12})";
bool is_local_user_sid(std::string_view sid);

inline constexpr double HELPER_WAIT_SECONDS = 30.0;
inline constexpr std::uint32_t HELPER_POLL_MS = 500;
inline constexpr double DNS_FLUSH_SPACING_SECONDS = 30.0;
inline constexpr double DNS_DIRECT_TIMEOUT_SECONDS = 10.0;
inline constexpr std::uint32_t TERMINATED_BY_LAUNCHER = 1;

// The fixed DNS client cache flush ("dns_cache.flush").
platform::ScriptRequest dns_flush_request();

class DNSCache {
public:
    DNSCache(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking);
    virtual ~DNSCache();
    DNSCache(const DNSCache&) = delete;
    DNSCache& operator=(const DNSCache&) = delete;

    // Re-entrant; callers hold it around the test for a running helper and the launch.
    std::recursive_mutex& lock() { return lock_; }
    // A helper is held and still runs (a finished one is collected and unregistered here).
    bool has_running_helper();

    // Flushes the DNS client cache: `consent` must be exactly true; at most once per 30 s (a
    // failed attempt counts); first directly, then elevated when that fails. DNS servers,
    // addresses and gateway are never touched.
    Json flush(const Json& consent);

    // Waits at most `timeout_ms` for the held helper: its exit code once it ended (then it is
    // collected and unregistered), nothing while it runs or when none is held.
    std::optional<std::uint32_t> _poll(std::uint32_t timeout_ms = 0);

    // Starts `powershell` elevated with `request` in the executable's folder, without helper
    // tracking, and waits for it; returns when it ended with 0. No error here carries `uncertain`
    // except the wait failures of _poll.
    void _elevated(const std::string& powershell, const platform::ScriptRequest& request = dns_flush_request());

protected:
    // Refuses a new launch while the held helper still runs; collects a finished one.
    void refuse_if_busy();

    platform::Platform& platform_;
    platform::ElevatedScripts& elevated_;
    WriterTracking& tracking_;
    std::recursive_mutex lock_;
    std::unique_ptr<platform::ElevatedProcess> handle_;  // the running or finished-uncollected helper
    std::optional<WriterToken> token_;                   // its tracking record, when it has one

private:
    double last_flush_;
};

class CapturePermissions : public DNSCache {
public:
    using DNSCache::DNSCache;

    // Starts `powershell` elevated and hidden with `request`, records it with the helper
    // tracking, waits up to 30 s and returns its exit code. AdjustmentError when the prompt was
    // declined or Windows did not start it; with `uncertain` when Windows gave no handle, when
    // the wait ran out (the helper keeps running and the launcher stays busy), when the wait
    // failed, and when the helper could not be recorded (it is then ended with exit code 1, but it
    // may already have changed the machine).
    std::uint32_t _launch(const std::string& powershell, const platform::ScriptRequest& request);

    // Confirms that frame capture can run; changes nothing.
    Json prepare(const Json& consent);
};

}  // namespace velqora::services
