#pragma once
// The program's own folder under ProgramData, which only SYSTEM and Administrators may change.
// Work files that an elevated step must trust (an update's copy, a diagnostic report a check
// reads) live in folders made inside it, never in a temporary folder an unelevated account can
// plant links or files in.
#include <string>

#include "velqora/platform/filesystem.hpp"

namespace velqora::services::program_data {

// Whether only SYSTEM and Administrators can change the entry (its owner and every writer).
bool administrators_only(platform::FileSystem& fs, const std::string& path);

// <ProgramData>\Velqora, made when missing with an access list of SYSTEM and Administrators only.
// std::runtime_error (or FsError) when the system names no ProgramData folder, the path holds a
// link or is no folder, or another account can change it.
std::string private_area(platform::FileSystem& fs);

}  // namespace velqora::services::program_data
