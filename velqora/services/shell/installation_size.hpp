#pragma once
// The size of the installation for the settings page, within a time and entry budget and
// without following links.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "velqora/platform/platform.hpp"
#include "velqora/base/task_runner.hpp"

namespace velqora::services::installation {

inline constexpr const char* EXECUTABLE_LABEL = "Executável do Velqora";
inline constexpr const char* FOLDER_LABEL = "Pasta do Velqora no disco";

struct SizeBudget {
    double seconds = 4.0;        // on the platform's monotonic clock
    std::size_t entries = 50000;  // folder and file names together
};

struct InstallationSize {
    std::string label;
    std::uint64_t bytes = 0;
    bool partial = false;  // something could not be read, or the budget ran out

    bool operator==(const InstallationSize&) const = default;
};

// With a folder: the walk of that folder. Without one: the walk of the installation folder when
// the program runs from it, else (a development build run from elsewhere) the size of the
// running executable. Unreadable entries only make the answer partial; a cancelled token ends
// the walk with OperationCancelled.
InstallationSize installation_size(platform::Platform& platform, const CancelToken& token,
                                   const std::optional<std::string>& folder = std::nullopt,
                                   const SizeBudget& budget = {});

}  // namespace velqora::services::installation
