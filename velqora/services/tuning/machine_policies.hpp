#pragma once
// Machine policies: fixed DWORD policy values under HKEY_LOCAL_MACHINE (64-bit view) that the user
// may choose for every account of the PC, the fifteen own rows and the policy catalogue's. A row
// only ever moves between not configured (the value absent) and its one target; any other value is
// a policy set outside the program and is kept. Every write runs in a hidden elevated helper whose
// managed-machine prelude confirms again, after elevation, that the PC is neither domain-joined,
// nor Entra-joined, nor registered with a device-management service, and whose compare-and-set
// writes only while the value is still the one read before.
//
// This is a backend of the user-adjustment journal: the dispatcher sends support, read and write
// of these names here; the journal keeps the originals.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::machine_policies {

struct Policy {
    std::string name;
    std::string path;   // key path under HKLM
    std::string value;  // the DWORD value name
    std::int64_t target = 0;
    std::int64_t build = 0;           // minimum Windows build
    std::optional<std::string> only;  // the one family the row exists in
    Json values;                      // recognised stored values; null stands for absent
};

// The fifteen own rows, then the catalogue's, 81 in all.
const std::vector<Policy>& POLICIES();
const Policy* policy(std::string_view name);

struct Spec {
    std::string name;
    Json row;
};
// The rows as the journal, the dispatcher and the page see them, with the common ending.
const std::vector<Spec>& SPECS();

inline constexpr const char* COMMON_ENDING =
    " Afeta todas as contas deste PC. Aplicação e restauração pedem UAC; políticas existentes/gestão corporativa são "
    "preservadas.";

inline constexpr const char* SCRIPT_NAME = "machine_policies.compare_and_set";
inline constexpr const char* NOTEPAD_SCRIPT_NAME = "machine_policies.notepad_version";
inline constexpr double NOTEPAD_TIMEOUT_SECONDS = 8.0;
inline constexpr std::uint64_t MAX_APP_PRIVACY_BYTES = 1048576;

// The opening of every managed-machine script, exactly.
inline constexpr std::string_view OPENING = "$ErrorActionPreference='Stop'; try {";
// Where the compare-and-set body begins; the managed-machine prelude is everything before it.
inline constexpr std::string_view BODY_MARKER = "$key=$base.OpenSubKey(";

// Returns when every precondition of the row holds on this PC; AdjustmentError with the sentence of
// the first that does not. `applying` is false when the caller restores (only the Recall consent
// depends on it).
void support(platform::Platform& platform, const std::string& name, bool applying = true);
// Null for a missing key or value, else the stored number (always one of the row's values).
Json read(platform::Platform& platform, const std::string& name);

// The helper that moves one row from `expected` to `target` (each null or an integer): the
// managed-machine prelude and the compare-and-set body, the row's path, value name and both values
// in the data literal. Only absent to target and target to absent are built.
platform::ScriptRequest script_for(const std::string& name, const Json& expected, const Json& target);

// The managed-machine prelude as a script template (SCRIPT_DATA_PLACEHOLDER where the caller's
// data literal goes): the text that script_for builds for game_dvr_policy from absent to 0, cut
// right before BODY_MARKER. Other elevated writers append their own body, which uses `$base`,
// disposes it and closes the `try` block the same way, and build their request with
// platform::script_request.
std::string managed_machine_prelude();

// The installed Notepad versions, as one compressed JSON list.
platform::ScriptRequest notepad_query();

class MachinePolicies {
public:
    // Its own launcher (one helper at a time) and lock; `tracking` defaults to this process's
    // helper records.
    explicit MachinePolicies(platform::Platform& platform);
    MachinePolicies(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking);
    MachinePolicies(const MachinePolicies&) = delete;
    MachinePolicies& operator=(const MachinePolicies&) = delete;

    // Brings the row to `target` (null removes the value, the row's target sets it); nothing is
    // started when it is already there.
    void write(const std::string& name, const Json& target);

    CapturePermissions& launcher() { return launcher_; }

private:
    platform::Platform& platform_;
    std::unique_ptr<WriterTracking> owned_tracking_;
    CapturePermissions launcher_;
    std::recursive_mutex lock_;
};

}  // namespace velqora::services::machine_policies
