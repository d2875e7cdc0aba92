#pragma once
// The game folder of the one running Minecraft Java client of this user, read from its command
// line (or, failing that, its working directory), and the game folders the official launcher's
// profile files record. Read-only and without state: any thread, with or without the action lock.
// Nothing of a command line leaves this module (it can hold the account's access token): only a
// validated folder does.
//
// A client counts as this user's only when its token user's SID is this program's own: account
// names are for display, since a domain account and a local one may share the name.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/platform/platform.hpp"

namespace velqora::services::minecraft_runtime {

inline constexpr std::array<std::string_view, 3> SERVER_MARKERS = {"net.minecraft.server.", "knotserver",
                                                                   "minecraft_server"};
inline constexpr std::array<std::string_view, 9> CLIENT_MARKERS = {
    "net.minecraft.client.main.main",
    "net.minecraft.client.main",
    "net.fabricmc.loader.impl.launch.knot.knotclient",
    "org.quiltmc.loader.impl.launch.knot.knotclient",
    "cpw.mods.bootstraplauncher.bootstraplauncher",
    "net.minecraftforge.client.loading.forgeclient",
    "net.minecraftforge.bootstrap.forgebootstrap",
    "net.neoforged.neoforge.client.loading.neoforgeclient",
    "net.minecraft.launchwrapper.launch",
};
// The folders one of which a game folder found only by a working directory must hold.
inline constexpr std::array<std::string_view, 6> FOLDER_MARKERS = {"saves", "resourcepacks", "mods",
                                                                   "versions", "screenshots", "shaderpacks"};
// The official launcher's profile files, in the order they are read.
inline constexpr std::array<std::string_view, 2> PROFILE_FILES = {"launcher_profiles.json",
                                                                  "launcher_profiles_microsoft_store.json"};
inline constexpr std::string_view OPTIONS_FILE = "options.txt";

inline constexpr std::size_t MAX_PROCESSES = 8192;
inline constexpr double SCAN_SECONDS = 5.0;
inline constexpr std::size_t MAX_ARGUMENTS = 2048;
inline constexpr std::size_t MAX_ARGUMENT_CHARACTERS = 32768;
inline constexpr std::size_t MAX_COMMAND_CHARACTERS = 131072;
inline constexpr std::size_t MAX_PROFILE_BYTES = 1048576;
inline constexpr std::size_t MAX_PROFILES = 128;
inline constexpr std::size_t MAX_OPTIONS_BYTES = 262144;

// The account's name for display: trimmed, slashes as backslashes, case-folded, only what follows
// the last backslash. Never an identity.
std::string user_key(std::string_view account);

// Whether a Java command line starts a Minecraft client: never a server; a loader's or the game's
// client class; else a game folder, an assets folder and a version flag together.
bool looks_like_client(const std::vector<std::string>& arguments);

// The game folders the arguments name: the explicit --gameDir values (and their three other
// spellings), else the Java game-folder properties, else -Duser.dir; each without repeats, in order.
std::vector<std::string> client_game_dir_args(const std::vector<std::string>& arguments);

// An absolute path that is not a network path (no leading two backslashes or slashes).
bool local_absolute(std::string_view folder);
// The folder with "." and ".." taken out and backslashes between its parts, case kept.
std::string resolved(std::string_view folder);
// What two folders are compared by: the resolved path, case-folded.
std::string folder_key(std::string_view folder);

// A local absolute folder past the path guard holding a regular options.txt of at most 262,144
// bytes that the strict reader takes; with `marker`, also one of FOLDER_MARKERS. Never fails.
bool valid_client_folder(platform::Platform& platform, const std::string& folder, bool marker);

// The resolved game folder of the running client, when exactly one folder is found and no client
// of this user was left unresolved; nothing otherwise, and nothing when the process list passes
// MAX_PROCESSES or SCAN_SECONDS. Never fails.
std::optional<std::string> active_folder(platform::Platform& platform);

// The selected profile's game folder of the launcher whose official folder is `official` (the
// folder itself for a profile without one), when it holds options.txt; unresolved.
std::optional<std::string> launcher_folder(platform::Platform& platform, const std::string& official);
// Every profile's valid game folder (the first MAX_PROFILES of each file), once per folder.
std::vector<std::string> launcher_folders(platform::Platform& platform, const std::string& official);

}  // namespace velqora::services::minecraft_runtime
