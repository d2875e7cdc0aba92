#pragma once
// The release form of a version text and its order: what the release identity prints and what
// the updates compare.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "velqora/base/jsonutil.hpp"

namespace velqora::release_version {

// (major, minor, patch, stage, N): stage 1 alpha, 2 beta, 3 rc, 4 plain release; N 0 when absent.
using VersionOrder = std::tuple<int, int, int, int, int>;

// A release version is "major.minor.patch" (1 to 3 digits each), optionally followed by
// "-alpha.N", "-beta.N" or "-rc.N" (N of 1 to 5 digits); nothing else is accepted. Fails with
// RefusalError "Versão de lançamento inválida." when the value is not text and "Use versão
// major.minor.patch ou major.minor.patch-beta.N." when it does not match.
VersionOrder version_order(std::string_view version);
VersionOrder version_order(const Json& version);
inline VersionOrder version_order(const std::string& version) { return version_order(std::string_view(version)); }
inline VersionOrder version_order(const char* version) { return version_order(std::string_view(version)); }

// major·10^12 + minor·10^9 + patch·10^6 + stage·10^5 + N: increases with the order key.
std::int64_t build_number(std::string_view version);
std::int64_t build_number(const Json& version);
inline std::int64_t build_number(const std::string& version) { return build_number(std::string_view(version)); }
inline std::int64_t build_number(const char* version) { return build_number(std::string_view(version)); }

}  // namespace velqora::release_version
