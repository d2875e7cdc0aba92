#pragma once
// The running Windows' own version key and the readings of it that decide whether an adjustment
// applies to this build: one place for the key's path and for what counts as a revision.
#include <cstdint>
#include <optional>

#include "velqora/platform/platform.hpp"

namespace velqora::services::windows_version {

// HKEY_LOCAL_MACHINE (64-bit view).
inline constexpr const char* CURRENT_VERSION_KEY = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// The update revision (UBR) of the running build; nothing when it is missing or not a whole
// number (a DWORD or QWORD value).
std::optional<std::int64_t> update_revision(platform::Platform& platform);

}  // namespace velqora::services::windows_version
