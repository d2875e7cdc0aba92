#pragma once
// Preferences of the current Windows account: thirteen existing REG_DWORDs under
// HKEY_CURRENT_USER (64-bit view), each 0 or 1. A key or value is never created, the default-user
// hive is never written, and a row is refused on managed machines, on editions where the
// equivalent policy row is offered instead, and wherever an administrative policy already owns
// the setting. These rows have no registry backup file; the journal keeps their originals.
//
// This is a backend of the user-adjustment journal: the dispatcher sends support, read and write
// of these names here and broadcasts the change.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora::services::user_windows_preferences {

inline constexpr const char* BASE = "Software\\Microsoft\\Windows\\CurrentVersion";
inline constexpr const char* CONTENT = "Software\\Microsoft\\Windows\\CurrentVersion\\ContentDeliveryManager";
inline constexpr const char* CLOUD = "Software\\Policies\\Microsoft\\Windows\\CloudContent";

struct Field {
    std::string name;
    std::string path;   // under HKCU
    std::string value;  // the REG_DWORD's name
    std::int64_t target = 0;
    // Policies (key, value) whose presence in HKCU or HKLM, of any type, owns the setting.
    std::vector<std::pair<std::string, std::string>> conflicts;
};

const std::vector<Field>& FIELDS();
const Field* field(std::string_view name);

struct Spec {
    std::string name;
    Json row;
};
const std::vector<Spec>& SPECS();

// Whether the edition allows the row (the edition compared by its beginning, without case).
bool edition_support(const std::string& name, const compatibility::WindowsContext& context);
// AdjustmentError when the row cannot be offered here.
void support(platform::Platform& platform, const std::string& name);
// 0 or 1; nothing is created.
Json read(platform::Platform& platform, const std::string& name);
// Writes the existing value and reads it back; the caller broadcasts.
void write(platform::Platform& platform, const std::string& name, const Json& value);

}  // namespace velqora::services::user_windows_preferences
