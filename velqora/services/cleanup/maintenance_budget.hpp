#pragma once
// Whether a known game is running: the guard of work that must not run under a game (the
// refresh-rate trial refuses unless the answer is exactly false).
#include <optional>
#include <set>
#include <string>

#include "velqora/platform/platform.hpp"

namespace velqora::services::maintenance_budget {

inline constexpr std::size_t MAX_PROCESSES = 2048;
inline constexpr double SCAN_SECONDS = 1.0;

// The lower-case process names that count as a running game: a fixed list joined with the
// process names of every catalogued game that is not withdrawn.
const std::set<std::string>& game_names();

// True when a running process has one of those names, false when none has, nothing when the
// list passes 2048 processes or 1 s or cannot be read.
std::optional<bool> known_game(platform::Platform& platform);

}  // namespace velqora::services::maintenance_budget
