#pragma once
// Browser policies and input preferences of the current user: policies of Chrome, Edge, Firefox
// and Brave and Windows content policies, each one fixed REG_DWORD under HKEY_CURRENT_USER
// (64-bit view), and keyboard and mouse preferences set through SystemParametersInfoW. A policy
// that an administrator set under HKEY_LOCAL_MACHINE is never overwritten, a stored value of an
// unexpected type or number blocks its row, and nothing touches services, drivers or machine
// policies.
//
// This is a backend of the user-adjustment journal: the dispatcher sends support, read and write
// of these names here; the journal keeps the originals. The registry backup takes each policy
// row's key and value from POLICIES.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/system_parameters.hpp"
#include "velqora/services/tuning/chrome_policy_permissions.hpp"

namespace velqora::services::additional_user_settings {

inline constexpr const char* CHROME = "Software\\Policies\\Google\\Chrome";
inline constexpr const char* EDGE = "Software\\Policies\\Microsoft\\Edge";
inline constexpr const char* FIREFOX = "Software\\Policies\\Mozilla\\Firefox";
inline constexpr const char* BRAVE = "Software\\Policies\\BraveSoftware\\Brave";
inline constexpr const char* CLOUD = "Software\\Policies\\Microsoft\\Windows\\CloudContent";

// One policy row: its DWORD under HKCU (and, when an administrator set it, under HKLM).
struct Policy {
    std::string name;
    std::string path;   // key path under the hive
    std::string value;  // the DWORD's name
    std::int64_t target = 0;
    std::int64_t build = 0;     // minimum Windows build, 0 for none
    bool enterprise = false;    // offered only on Enterprise and Education editions
    std::int64_t browser = 0;   // lowest major version of the browser, 0 for a Windows policy
    Json values;                // allowed values, null standing for not configured
};

// The 53 policy rows in catalogue order.
const std::vector<Policy>& POLICIES();
const Policy* policy(std::string_view name);

// The accessibility-key shortcuts: their read and change actions.
struct Hotkey {
    std::string_view name;
    std::uint32_t get;
    std::uint32_t set;
};
extern const std::array<Hotkey, 3> HOTKEYS;

// The keyboard and mouse numbers: read and change actions, the range and the target.
struct InputInteger {
    std::string_view name;
    std::uint32_t get;
    std::uint32_t set;
    std::int64_t lowest;
    std::int64_t highest;
    std::int64_t target;
};
extern const std::array<InputInteger, 4> INPUT_INTEGERS;

// The local administrative template that must declare a User policy before its row is offered.
struct TemplatePolicy {
    std::string_view name;
    std::string_view admx;
    std::string_view policy;
    bool has_target;  // without one any matching policy node confirms
    std::int64_t target;
};
extern const std::array<TemplatePolicy, 4> TEMPLATE_POLICIES;
// The two history policies among them (explorer_recent_history, explorer_search_history).
extern const std::array<std::string_view, 2> HISTORY_POLICIES;

struct Spec {
    std::string name;
    Json row;
};
// The 61 rows in catalogue order.
const std::vector<Spec>& SPECS();
bool is_row(std::string_view name);
bool is_policy_row(std::string_view name);

// Returns when the row can be offered on this PC; AdjustmentError with the sentence of the first
// check that fails. A registry failure other than a missing key or value is thrown as
// WindowsError (the dispatcher words it).
void check_support(platform::Platform& platform, const std::string& name);

// The current value: null for a policy that is not configured, else a member of the row's values.
Json read(platform::Platform& platform, const std::string& name, platform::SystemParameters& parameters);

// Brings the row to `value` (null removes a policy value). A Chrome policy whose write Windows
// refuses with access denied goes once to `elevated` and is read back.
void write(platform::Platform& platform, const std::string& name, const Json& value,
           platform::SystemParameters& parameters, chrome_policy_permissions::ChromePolicyPermissions& elevated);

}  // namespace velqora::services::additional_user_settings
