/*
 * Fixes the path style to Windows and reports no account home.
 */
#include "velqora/host/paths.hpp"

namespace velqora::paths {

Style host_style() { return Style::windows; }

std::optional<std::string> account_home_dir() { return std::nullopt; }

}  // namespace velqora::paths
