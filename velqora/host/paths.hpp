#pragma once
#include <string>

#include "velqora/platform/environment.hpp"

namespace velqora::paths {

// The per-user data folder, decided on every call: VELQORA_DATA_DIR when set and not empty (used
// as it is); else on Windows "<LOCALAPPDATA>\Velqora" (or "<home>\AppData\Local\Velqora");
// elsewhere "<XDG_DATA_HOME>/Velqora" (or "<home>/.local/share/Velqora"). Never touches the disk.
std::string data_dir(const platform::Environment& env);
std::string logs_dir(const platform::Environment& env);
std::string settings_path(const platform::Environment& env);
std::string user_catalog_path(const platform::Environment& env);

// The installation's program folder and its read-only siblings.
std::string program_dir();
std::string assets_dir();
std::string frontend_dir();
std::string tools_dir();

}  // namespace velqora::paths
