#pragma once
// The backend of the session experiment journals: for every catalogue key it checks the
// preconditions, reads the current state as a snapshot, and writes a new state with
// compare-and-set and read-back. It answers the AC power indices of a plan (powercfg) and the
// machine-wide registry values (an elevated compare-and-set helper through its own launcher)
// itself, and hands every other key to the snapshot adapter that owns it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/recovery/network_dns.hpp"
#include "velqora/services/recovery/nic_preferences.hpp"
#include "velqora/services/recovery/session_tweaks.hpp"
#include "velqora/services/recovery/snapshot_adapter.hpp"
#include "velqora/services/shell/writer_tracking.hpp"
#include "velqora/services/tuning/machine_experiments.hpp"
#include "velqora/services/tuning/power_adjustment.hpp"
#include "velqora/services/tuning/windows_choices.hpp"

namespace velqora::services::session_backend {

inline constexpr const char* REGISTRY_WRITE_SCRIPT = "session_tweaks.registry_write";
inline constexpr const char* SYSTEM_DISK_SCRIPT = "session_tweaks.system_disk";

// The elevated compare-and-set of one registry row: every field must still hold its `expected`
// value (exit 21 otherwise, also for a value of another kind), then each gets its `target`
// (null deletes it). Path, names and kind come from the catalogue row; the values are checked
// snapshots. The data travels in the helper's one literal.
platform::ScriptRequest registry_write_request(std::string_view key, const Json& expected, const Json& target);
// The same helper for DWORD values of another table's row under HKLM: `names` in field order,
// `expected` and `target` their values (null: absent), already checked by the caller.
platform::ScriptRequest registry_values_request(const std::string& path, const std::vector<std::string>& names,
                                                const Json& expected, const Json& target);
// The system drive's disk: its bus type and the media types of the physical disks that share its
// unique id.
platform::ScriptRequest system_disk_request();
// Whether that answer confirms a solid-state disk: NVMe on the bus, or exactly one matching
// physical disk that is an SSD (names or their numbers, as Windows PowerShell prints either).
bool solid_state(const Json& answer);

// Every "0x" with exactly eight hexadecimal digits and a word boundary after them, in order.
std::vector<std::uint32_t> hex_indices(std::string_view text);
// The text after `setting` (a GUID, any case) up to the next GUID or the end; empty when the
// setting is not there.
std::string_view setting_text(std::string_view listing, std::string_view setting);

class Native : public session_tweaks::ExperimentBackend {
public:
    // Its own launcher (one elevated helper at a time for this backend), powercfg through
    // WindowsPower, and the DNS, Windows-choice, network adapter and machine-experiment adapters. Helpers are recorded in `tracking`.
    Native(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking);
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;

    // One analysis on the calling thread: the active plan and one "/qh" listing of it are read
    // once for the whole scope. Scopes nest (an inner one starts empty; the outer one comes back
    // when it ends). Outside a scope every power read asks powercfg afresh.
    class AnalysisScope {
    public:
        explicit AnalysisScope(const Native& native);
        ~AnalysisScope();
        AnalysisScope(const AnalysisScope&) = delete;
        AnalysisScope& operator=(const AnalysisScope&) = delete;

        struct Cache {
            std::optional<std::string> current;
            std::optional<std::string> settings;
        };

    private:
        Cache cache_;
    };
    AnalysisScope analysis_snapshot() const { return AnalysisScope(*this); }
    // The plan cache and the adapters' caches of one analysis, for the journal.
    std::shared_ptr<void> analysis_scope() override;

    // Refuses (AdjustmentError) when the experiment may not run on this machine now.
    void check(std::string_view key) override;
    // The current snapshot; with `snapshot`, the plan, device or object it names is read.
    Json read(std::string_view key, const Json* snapshot = nullptr) override;
    // Writes `target` only while the state still equals `expected`; confirms by read-back.
    void write(std::string_view key, const Json& expected, const Json& target) override;
    // The owning adapter's own consent for the apply.
    void admit(std::string_view key, const Json& before, const Json& target) override;

    // The owning adapter's decisions; the defaults for the backend's own keys.
    bool partial_matches(std::string_view key, const Json& current, const Json& before, const Json& after) override;
    bool restore_matches(std::string_view key, const Json& current, const Json& before, const Json& after) override;
    bool restored_matches(std::string_view key, const Json& current, const Json& original) override;
    bool policy_conflict(std::string_view key, const Json& before) override;

    CapturePermissions& launcher() { return launcher_; }
    machine_experiments::NativeExperiments& experiments() { return experiments_; }
    network_dns::NetworkDns& dns() { return dns_; }
    nic_preferences::NicPreferences& nic() { return nic_; }
    windows_choices::WindowsChoices& choices() { return choices_; }

private:
    // The adapter that owns `key`; null for the backend's own keys and for keys of adapters this
    // build does not have.
    SnapshotAdapter* adapter_for(std::string_view key);
    Json read_power(std::string_view key, const session_tweaks::PowerRow& row, const Json* snapshot);
    Json read_registry(std::string_view key, const session_tweaks::RegistryRow& row);
    std::vector<std::uint32_t> indices(const std::string& plan, const session_tweaks::PowerRow& row, bool guided);
    void check_solid_state();

    platform::Platform& platform_;
    WriterTracking& tracking_;
    CapturePermissions launcher_;
    power_adjustment::WindowsPower power_;
    machine_experiments::NativeExperiments experiments_;
    network_dns::NetworkDns dns_;
    nic_preferences::NicPreferences nic_;
    windows_choices::WindowsChoices choices_;
};

}  // namespace velqora::services::session_backend
