#pragma once
// The states of the Windows choices and the rules the session journal decides with: which
// snapshots are well formed, the target of an original, when a state found later may be written
// back and when a read-back counts as the original, and which foreign values block a choice. Also
// the separate consent for switching System Protection off, one window for the whole process.
//
// Snapshots, exactly these members: a registry row {"values": [one item per field]}, each null or
// a recognised integer (true is not 1); a services row {"services": [{"name", "start", "delayed",
// "running"}]} over the installed services of the row in catalogue order; the tasks row {"tasks":
// [{"name", "enabled", "hash"}]}; the feature {"enabled", "removed"}. Refused rows have none.
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/snapshot_adapter.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::windows_choices {

inline constexpr const char* INVALID_ORIGINAL = "Estado original inválido.";
inline constexpr const char* INVALID_CONSENT = "Confirmação da Proteção do Sistema inválida.";
inline constexpr double CONSENT_SECONDS = 300;

// The telemetry tasks of telemetry_tasks, in this order.
inline constexpr std::array<std::string_view, 4> TASKS = {
    "\\Microsoft\\Windows\\Application Experience\\Microsoft Compatibility Appraiser",
    "\\Microsoft\\Windows\\Customer Experience Improvement Program\\Consolidator",
    "\\Microsoft\\Windows\\Customer Experience Improvement Program\\KernelCeipTask",
    "\\Microsoft\\Windows\\Customer Experience Improvement Program\\UsbCeip",
};

// Their value is 0 to show the icon; 1 and absence both hide it, and Explorer turns one into
// the other by itself.
inline constexpr std::array<std::string_view, 4> DESKTOP_ICON_KEYS = {"desktop_this_pc", "desktop_network",
                                                                      "desktop_user_files", "desktop_control_panel"};

// Never throws; false for keys outside the catalogue and for the refused rows.
bool valid(std::string_view key, const Json& value);
// The target of a valid original; AdjustmentError(INVALID_ORIGINAL) otherwise.
Json goal(std::string_view key, const Json& before);

// `current` mixes `before` and `after` item by item over the same names (all three valid).
bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after);
// May `current` be written back to `before`: a partial match, or a desktop icon whose absent
// value Explorer turned into an explicit hide (or the reverse) after the icon was shown.
bool restore_matches(std::string_view key, const Json& current, const Json& before, const Json& after);
// Does a read-back count as the original (the same desktop-icon equivalence).
bool restored_matches(std::string_view key, const Json& current, const Json& original);
// Whether a value someone else set blocks the choice: for the IPv6 rows anything but absent, 0
// or the target; for policy and template rows any present value other than the target.
bool policy_conflict(std::string_view key, const Json& before);

// The System Protection consent, on the monotonic clock: true opens it for CONSENT_SECONDS from
// `now` (a new call restarts it), false closes it; anything else is refused (INVALID_CONSENT).
class RestoreConsent {
public:
    void authorize(const Json& consent, double now);
    bool open(double now) const;

private:
    mutable std::mutex lock_;
    double until_ = 0;  // 0: closed
};
// The process's one consent.
RestoreConsent& restore_consent();
// Opens (exactly true, for CONSENT_SECONDS on the platform's monotonic clock) or closes (exactly
// false) that consent; anything else is refused (INVALID_CONSENT).
void authorize_restore_disable(platform::Platform& platform, const Json& consent);

// ---- the adapter ----

inline constexpr const char* QUERY_SCRIPT = "windows_choices.query";
inline constexpr const char* WRITE_SCRIPT = "windows_choices.write";
inline constexpr double QUERY_TIMEOUT_S = 15.0;
inline constexpr double WRITE_TIMEOUT_S = 30.0;
// A larger service-stop journal is not read: it needs a look in Restauração first.
inline constexpr std::size_t SERVICE_JOURNAL_MAX_BYTES = 32768;
// The service-stop journals of the game session, in the data folder.
inline constexpr std::array<const char*, 3> SERVICE_JOURNALS = {"game_services.json", "profile_services.json",
                                                                "automatic_services.json"};

// The functions every services, tasks and feature script starts with: ServiceState (a service's
// name, start, delayed and running, "transient" for any status but Running and Stopped, "type"
// for a Start or DelayedAutoStart that is not a DWORD), TaskHash (SHA-256 of the definition
// without its Settings/Enabled element, so only a changed definition changes it), Scheduler,
// SameChoice and ReadChoice (which throws ServiceBusy, Printing, transient, missing or
// unsupported).
extern const std::string_view PS_HELPERS;

// What a query reads of one key: its kind, the names (the row's services, TASKS, or those of a
// guiding snapshot in its order) and whether every one of them must be there (a guided read).
Json query_meta(std::string_view key, const Json* snapshot);
// One script for the keys of `metas`: a row {"key", "snapshot"} or {"key", "error": ServiceBusy,
// Printing, transient, missing or other} per key, as one JSON list.
platform::ScriptRequest query_request(const Json& metas);
// The compare-and-change of one services, tasks or feature key: read again, equal to `expected`
// (SameChoice) or "Changed"; never stops a service that cannot stop, has running dependents or
// (Spooler) a print job, never changes a task whose definition changed or the feature while a
// restart is pending; prints true. AdjustmentError for snapshots that are not valid.
platform::ScriptRequest write_request(std::string_view key, const Json& expected, const Json& target);

// Reads, checks and writes the Windows choices for the session backend. Registry rows are read
// and written directly (a denied HKLM write falls back to the elevated compare-and-set helper on
// the caller's launcher); services, tasks and the feature through one script each.
class WindowsChoices : public SnapshotAdapter {
public:
    // The service-stop journals are read from `tracking`'s data folder.
    WindowsChoices(platform::Platform& platform, WriterTracking& tracking);

    bool owns(std::string_view key) const override;
    bool valid(std::string_view key, const Json& snapshot) const override { return windows_choices::valid(key, snapshot); }
    Json goal(std::string_view key, const Json& before) const override { return windows_choices::goal(key, before); }

    // Its ten preconditions in order; the first that fails refuses.
    void check(std::string_view key, const compatibility::WindowsContext& context) override;
    void check(std::string_view key);
    // The current, valid snapshot; with `snapshot`, the same services and tasks, all required.
    Json read(std::string_view key, const Json* snapshot) override;
    // Consent, service-stop guard, guided read, then the direct write or the script, the
    // read-back and, for a desktop icon, the shell's refresh.
    void write(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher) override;
    // Switching System Protection off needs its consent open; the journal asks before recording.
    void admit(std::string_view key, const Json& before, const Json& target) override;

    bool partial_matches(std::string_view key, const Json& current, const Json& before,
                         const Json& after) const override {
        return windows_choices::partial_matches(key, current, before, after);
    }
    bool restore_matches(std::string_view key, const Json& current, const Json& before,
                         const Json& after) const override {
        return windows_choices::restore_matches(key, current, before, after);
    }
    bool restored_matches(std::string_view key, const Json& current, const Json& original) const override {
        return windows_choices::restored_matches(key, current, original);
    }
    bool policy_conflict(std::string_view key, const Json& before) override {
        return windows_choices::policy_conflict(key, before);
    }

    // One analysis on the calling thread: the nine native choices come from one query and the
    // service-stop journals are read once. Scopes nest; guided reads never use them.
    std::unique_ptr<AnalysisCache> analysis_snapshot() override;

    // The services a temporary stop still holds (records not "restored" in the three journals).
    std::set<std::string> temporary_service_owners();
    // Whether the row's app (office365, visualstudio, edge) is installed in a supported version;
    // the browser check's own refusal passes through for edge.
    bool _installed(const std::string& app);
    void authorize_restore_disable(const Json& consent) { windows_choices::authorize_restore_disable(platform_, consent); }

private:
    Json read_registry(std::string_view key);
    Json read_native(std::string_view key, const Json* snapshot);
    void write_registry(std::string_view key, const Json& expected, const Json& target, CapturePermissions& launcher);
    void refresh_desktop();

    platform::Platform& platform_;
    WriterTracking& tracking_;
};

}  // namespace velqora::services::windows_choices
