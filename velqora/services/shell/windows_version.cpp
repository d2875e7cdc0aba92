/*
 * Reads the update revision from the registry as a number; a value stored as text is not parsed,
 * and a failed read looks the same as a missing value.
 */
#include "velqora/services/shell/windows_version.hpp"

#include "velqora/services/shell/winutil.hpp"

namespace velqora::services::windows_version {

std::optional<std::int64_t> update_revision(platform::Platform& platform) {
    const auto value = winutil::reg_get(platform, CURRENT_VERSION_KEY, "UBR");
    if (!value || (value->type != platform::RegType::dword && value->type != platform::RegType::qword)) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value->number);
}

}  // namespace velqora::services::windows_version
