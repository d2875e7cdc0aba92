#pragma once
// The elevated fallback of six Chrome policies of the signed-in user: when the user's own write
// under HKCU\Software\Policies\Google\Chrome is refused, one hidden elevated helper writes the same
// DWORD into that account's hive under HKEY_USERS\<SID>, only while the value is still the one
// expected, never over a machine policy and never on a managed machine. It changes no access list
// and no machine policy; the caller reads the value back and journals it.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::chrome_policy_permissions {

inline constexpr const char* PATH = "Software\\Policies\\Google\\Chrome";
inline constexpr const char* SCRIPT_NAME = "chrome_policy_permissions.write";
inline constexpr const char* SID_SCRIPT_NAME = "chrome_policy_permissions.user_sid";
inline constexpr double SID_TIMEOUT_SECONDS = 10.0;

struct Label {
    std::string row;    // the catalogue row
    std::string value;  // the DWORD's name under PATH
    Json values;        // allowed values; null removes the value
};
const std::vector<Label>& LABELS();
const Label* label(std::string_view row);

// The one-line query of the current Windows identity's SID.
platform::ScriptRequest sid_query();

// The elevated helper for `row` in the hive of `sid`, from `expected` to `target` (each null or an
// allowed integer), all four in the data literal. AdjustmentError for an unknown row or a SID
// that is not a local user's, and for a value the row does not allow.
platform::ScriptRequest script_for(const std::string& row, const std::string& sid, const Json& expected,
                                   const Json& target);

class ChromePolicyPermissions {
public:
    explicit ChromePolicyPermissions(platform::Platform& platform);
    ChromePolicyPermissions(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking);
    ChromePolicyPermissions(const ChromePolicyPermissions&) = delete;
    ChromePolicyPermissions& operator=(const ChromePolicyPermissions&) = delete;

    // Returns when the elevated helper reported the value written; AdjustmentError otherwise
    // (with `uncertain` while an earlier helper still runs, and where the launcher says so). The
    // caller reads the value back.
    void write(const std::string& row, const Json& expected, const Json& target);

    CapturePermissions& launcher() { return launcher_; }

private:
    platform::Platform& platform_;
    std::unique_ptr<WriterTracking> owned_tracking_;
    WriterTracking& tracking_;
    CapturePermissions launcher_;
};

// The process's one writer, made on first use with `platform` (the program has one) and kept.
ChromePolicyPermissions& shared(platform::Platform& platform);

}  // namespace velqora::services::chrome_policy_permissions
