#pragma once
// The registry as the state keeps it: state["registry"] holds the roots "HKLM" and "HKU"; a key
// is {"keys": {name: key...}, "values": {name: value...}} (either member may be absent), names
// compared without regard to case and kept as first written. HKCU is HKU\<the user's SID>.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/registry.hpp"

namespace velqora::platform::sim {

struct RegLocation {
    std::string root;                // "HKLM" or "HKU"
    std::vector<std::string> parts;  // below the root
};

// "HKLM\..." / "HKEY_LOCAL_MACHINE\...", "HKCU\..." / "HKEY_CURRENT_USER\...", "HKU\..." /
// "HKEY_USERS\..."; nothing when malformed.
std::optional<RegLocation> parse_reg_path(std::string_view path, const std::string& user_sid);
// The location a program reaches with `hive`, `view` and `key`: HKCU moves under HKU, and the
// 32-bit view of HKLM\SOFTWARE\X is HKLM\SOFTWARE\WOW6432Node\X.
std::optional<RegLocation> locate(Hive hive, RegView view, std::string_view key, const std::string& user_sid);
// "HKLM\SOFTWARE\..." as written, and its folded comparison form.
std::string location_text(const RegLocation& loc);
std::string location_key(const RegLocation& loc);
// Whether `inner` is `outer` or lies below it.
bool location_within(const RegLocation& inner, const RegLocation& outer);

// Null when the key does not exist.
Json* find_key(Json& state, const RegLocation& loc);
// Creates missing keys, keeping the case of existing ones.
Json& make_key(Json& state, const RegLocation& loc);
// Removes the key and everything below it; false when it did not exist.
bool erase_key(Json& state, const RegLocation& loc);

// The stored value named `name` (case-insensitive) in a key; null when missing.
Json* find_value(Json& key, const std::string& name);
void put_value(Json& key, const std::string& name, Json value);
bool erase_value(Json& key, const std::string& name);

}  // namespace velqora::platform::sim
