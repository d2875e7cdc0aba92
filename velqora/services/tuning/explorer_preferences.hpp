#pragma once
// Explorer, taskbar and theme preferences of the current user, and three privacy choices meant
// for Windows 11 Home: each one existing REG_DWORD under HKEY_CURRENT_USER (64-bit view). A key or
// value is never created and nothing is removed; an administrative restriction (in HKCU or HKLM)
// refuses every row, and a policy that owns a Home row refuses that row. The version gates are
// applied inside `read`, so there is no separate support check.
//
// This is a backend of the user-adjustment journal: the dispatcher sends read and write of these
// names here and broadcasts the change; the registry backup takes each row's key and value from
// FIELDS.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::explorer_preferences {

inline constexpr const char* ADVANCED = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
inline constexpr const char* PERSONALIZE = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

struct Field {
    std::string name;
    std::string path;   // under HKCU
    std::string value;  // the REG_DWORD's name
    std::int64_t target = 0;
    Json values;        // 0 and 1, or 1, 2 and 3 for explorer_open_pc
};

// All 31 rows in catalogue order: the nine of the base set, then EXTRA_FIELDS.
const std::vector<Field>& FIELDS();
const Field* field(std::string_view name);
// The 22 rows after the base set; their last three are HOME_FIELDS.
bool is_extra(std::string_view name);
bool is_home(std::string_view name);

struct Spec {
    std::string name;
    Json row;
};
const std::vector<Spec>& SPECS();

// AdjustmentError when the row does not fit this Windows; the base set always passes.
void check_version(platform::Platform& platform, const std::string& name);
// The current value, one of the row's values; nothing is created.
Json read(platform::Platform& platform, const std::string& name);
// Sets the existing value; the caller reads back and broadcasts.
void write(platform::Platform& platform, const std::string& name, const Json& value);

}  // namespace velqora::services::explorer_preferences
