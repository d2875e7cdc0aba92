#pragma once
// The adjustment reference catalogue: a read-only list that pairs each reference setting with the
// published source describing it, so the user can compare the system's adjustments with it.
// Nothing in it is ever applied. Only sources inside the build's allowed prefix (one repository at
// one revision) may be opened; a build without a prefix opens none.
#include <cstddef>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/filesystem.hpp"

namespace velqora::services::adjustment_reference {

inline constexpr std::string_view FILE_NAME = "tweak-reference.json";
inline constexpr std::size_t MAX_BYTES = 2'097'152;
inline constexpr std::size_t MAX_SETTINGS = 600;

inline constexpr const char* TOO_LARGE = "Catálogo de referência extenso demais.";
inline constexpr const char* INVALID_CATALOG = "Referências inválidas.";
inline constexpr const char* INVALID_IDENTITY = "Referência inválida.";
inline constexpr const char* UNKNOWN_IDENTITY = "Referência não permitida.";
inline constexpr const char* SOURCE_NOT_ALLOWED = "Origem não permitida.";

// The prefix this build allows ("" when the build names none).
std::string_view allowed_prefix();

// The catalogue object of `assets_dir`'s file, as read. Refusals are RefusalError with the
// sentences above; a missing or unreadable file passes its FsError on.
Json catalog(platform::FileSystem& fs, const std::string& assets_dir);

// The source of the first entry whose "id" is `identity`, once it lies inside `prefix`.
std::string source_url(platform::FileSystem& fs, const std::string& assets_dir, const Json& identity,
                       std::string_view prefix = allowed_prefix());

}  // namespace velqora::services::adjustment_reference
