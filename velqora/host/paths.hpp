#pragma once
// The program's own folders on the host: the per-user data folder, its logs and settings, and
// the installation's read-only folders. The rules of both hosts are here; host/posix and
// host/win32 say which one this build runs on, and give the account's home folder.
#include <optional>
#include <string>

#include "velqora/platform/environment.hpp"

namespace velqora::paths {

// Whose conventions name the folders: Windows' (LOCALAPPDATA, USERPROFILE, backslashes) or
// POSIX's (XDG_DATA_HOME, HOME).
enum class Style { posix, windows };
// This build's host.
Style host_style();

// The per-user data folder, decided on every call: VELQORA_DATA_DIR when set and not empty (used
// as it is); else on Windows "<LOCALAPPDATA>\Velqora" (or "<home>\AppData\Local\Velqora");
// elsewhere "<XDG_DATA_HOME>/Velqora" (or "<home>/.local/share/Velqora"). Never touches the disk.
std::string data_dir(const platform::Environment& env, Style style);
std::string data_dir(const platform::Environment& env);
std::string logs_dir(const platform::Environment& env);
std::string settings_path(const platform::Environment& env);
std::string user_catalog_path(const platform::Environment& env);

// The folder the start-up error report goes under, where the data folder itself may be what
// failed (VELQORA_DATA_DIR is not consulted): LOCALAPPDATA when set; else on Windows the profile
// folder (USERPROFILE, or HOMEDRIVE and HOMEPATH), elsewhere XDG_DATA_HOME or
// "<HOME>/.local/share". Empty when none is known.
std::string report_base_dir(const platform::Environment& env, Style style);
std::string report_base_dir(const platform::Environment& env);

// The user's profile folder (USERPROFILE on Windows, HOME elsewhere) and the placeholder that
// stands for it in logs ("%USERPROFILE%", "~"); nothing when the variable is unset or empty.
struct ProfileFolder {
    std::string path;
    std::string placeholder;
};
std::optional<ProfileFolder> profile_folder(const platform::Environment& env, Style style);
std::optional<ProfileFolder> profile_folder(const platform::Environment& env);

// The home folder the account database gives (POSIX, when HOME is unset); nothing on Windows.
std::optional<std::string> account_home_dir();

// The installation's program folder and its read-only siblings.
std::string program_dir();
std::string assets_dir();
std::string frontend_dir();
std::string tools_dir();

}  // namespace velqora::paths
