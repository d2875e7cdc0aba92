#pragma once
// Which version of a game sits in a folder, read from files and registry entries within fixed
// bounds, with the kind of evidence behind it. A folder's name identifies nothing and no game is
// started: evidence that is missing, too large, linked, malformed or ambiguous answers the
// not-identified result, never an error and never a guess.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_version {

// Games whose Steam build is read, with their Steam app ids.
const std::vector<std::pair<std::string_view, std::string_view>>& steam_ids();
// Executables, relative to a base folder, whose version resource is read, in order.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& binaries();

// `base` joined with a relative path written with "/" between names ("" is `base` itself).
std::string join_relative(const std::string& base, std::string_view relative);

// The key/value pairs of a Valve text file (VDF, ACF) at any depth, in order, as written (no
// escapes undone); nothing when a quoted text breaks a line or is never closed.
std::optional<std::vector<std::pair<std::string, std::string>>> vdf_pairs(std::string_view text);

inline constexpr std::size_t MAX_ANCESTORS = 4;
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
inline constexpr std::size_t MAX_METADATA_BYTES = 262144;  // mmc-pack.json and configuration files
inline constexpr std::size_t MAX_LOG_BYTES = 4194304;
inline constexpr std::size_t MAX_PACK_COMPONENTS = 100;
inline constexpr std::size_t MAX_PACKAGE_SUBKEYS = 1024;

// {identified false, version null, kind "unknown", source null, message}.
Json unknown();

// A digit followed by at most 79 ASCII letters, digits, ".", "+", "_" or "-".
bool version_text(std::string_view text);

// The file version of the executable at `path` (a regular file that passes the link guard), or
// nothing: the platform's version resource read (platform/file_versions.hpp).
std::optional<std::string> pe_version(platform::Platform& platform, const std::string& path);

// The version result for game `id` given a selected folder or file (the installation folder, or
// the game's settings file). Never raises for missing or unreadable evidence.
Json detect(platform::Platform& platform, std::string_view id, const std::string& selected);

}  // namespace velqora::services::game_version
