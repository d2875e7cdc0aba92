#pragma once
// Which game process a session was attached to, kept across a restart of Windows. The game
// session and the profile automation save a target before the restart and, afterwards, wait for
// the same game to run again. Only the process's identity is kept and, for Java games, a digest
// of the game-directory argument - never the command line, which can carry account arguments.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/services/cleanup/process_identity.hpp"

namespace velqora::services::session_resume {

inline constexpr const char* GAME_SESSION_FILE = "game_session_resume.json";
inline constexpr const char* PROFILE_FILE = "profile_resume.json";

inline constexpr std::size_t MAX_FILE_BYTES = 131072;
inline constexpr std::size_t MAX_TEXT_CHARACTERS = 32768;
// The search's bounds: the services call it every few seconds while they wait.
inline constexpr std::size_t MAX_PROCESSES = 2048;
inline constexpr double FIND_BUDGET_S = 1.0;

inline constexpr const char* INVALID_TARGET = "Alvo salvo inválido.";
inline constexpr const char* INVALID_FILE = "Retomada da sessão inválida; confira Restauração.";

// Opens a process by id; nothing when it cannot be opened.
using ProcessOpener = std::function<std::optional<ProcessFacts>(std::uint32_t pid)>;

// What the search walks: the running processes with id and name, and a way to inspect one.
struct ProcessSource {
    std::function<std::vector<platform::ProcessEntry>(std::size_t max_count)> list;
    ProcessOpener open;
};
// The platform's process list and process lookup.
ProcessSource platform_source(platform::Platform& platform);

// The normalised Windows form of a path as its digest takes it: repeated separators, "." and ".."
// parts collapsed, case folded, "/" turned into "\".
std::string normal_game_dir(std::string_view path);

// SHA-256 (lower-case hexadecimal) of the normalised game directory the process was started
// with ("--gameDir <dir>" or "--gameDir=<dir>", the first non-empty one); nothing without one or
// when the command line could not be read.
std::optional<std::string> instance_digest(const ProcessFacts& process);

// Whether `name` is a Java launcher whose instances the digest tells apart.
bool java_name(std::string_view name);

// The saved form of `target` (`pid`, `created`, `name`, `exe`, `user`, all required; AdjustmentError
// INVALID_TARGET otherwise). A Java target also gets `instance`: its own when it has one, else the
// digest of the live process `pid` (opened with `open`, by default the platform's lookup), else
// the target's (possibly null).
Json capture(const Json& target, const ProcessOpener& open);
Json capture(platform::Platform& platform, const Json& target);

// Exactly the saved target's bounds; never throws.
bool valid_target(const Json& target);

// The one running process that matches `target` as a target object, or nothing (no match, or
// several). AdjustmentError INVALID_TARGET for an invalid target. At most MAX_PROCESSES processes
// and FIND_BUDGET_S seconds on `clock`.
std::optional<Json> find(const Json& target, const ProcessSource& processes, platform::Clock& clock);
std::optional<Json> find(platform::Platform& platform, const Json& target);

// The resume file at `path`: nothing when it does not exist; AdjustmentError INVALID_FILE when it
// is larger than MAX_FILE_BYTES, not a JSON object, not version 1, without a boolean `enabled`
// or without a valid `target`.
std::optional<Json> load(platform::Platform& platform, const std::string& path);

}  // namespace velqora::services::session_resume
