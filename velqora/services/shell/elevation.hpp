#pragma once
// Administrator rights for the window role: reached only through the Windows consent prompt, and
// only once per start.
#include <functional>
#include <string>
#include <vector>

#include "velqora/platform/platform.hpp"

namespace velqora::services::elevation {

inline constexpr const char* ELEVATION_ATTEMPTED = "--elevation-attempted";

// What the consent prompt did with a relaunch request.
enum class [[nodiscard]] RelaunchOutcome {
    accepted,  // the elevated copy was started and takes over
    refused,   // the user declined the prompt (ERROR_CANCELLED, 1223)
    failed,    // the relaunch could not be started
};

// Starts `executable` elevated through the consent prompt with `arguments` (already ending with
// "--elevation-attempted") in `working_directory`. An empty function means the platform's own
// consent prompt (Processes::relaunch_elevated).
using Relauncher = std::function<RelaunchOutcome(const std::string& executable,
                                                 const std::vector<std::string>& arguments,
                                                 const std::string& working_directory)>;
// A plain error box (title, text).
using ErrorBox = std::function<void(const std::string& title, const std::string& text)>;

// Whether the process runs with administrator rights (the system's own test); false when the
// test itself fails.
bool is_admin(platform::Platform& platform);

// The platform's consent prompt as a relaunch outcome.
RelaunchOutcome relaunch_through_platform(platform::Platform& platform, const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::string& working_directory);

// True when the process may go on (it is elevated). Otherwise asks for one relaunch of
// `executable` through the consent prompt, with `arguments` followed by
// "--elevation-attempted", and returns false: the relaunch was handed over, or it failed / was
// refused / was already tried (`arguments` holds "--elevation-attempted"), in which case the user
// was told in an error box titled "Velqora". Never prompts twice.
bool ensure_admin(platform::Platform& platform, const std::vector<std::string>& arguments,
                  const std::string& executable, const std::string& working_directory, const Relauncher& relaunch,
                  const ErrorBox& error_box);

}  // namespace velqora::services::elevation
