#include "velqora/services/game_config/roblox_options.hpp"

#include <algorithm>
#include <exception>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/platform/metrics.hpp"

namespace velqora::services::roblox_options {

bool running(platform::Platform& platform) {
    platform::Listing<platform::ProcessEntry> listing;
    try {
        listing = platform.metrics().processes(MAX_PROCESSES + 1);
    } catch (const std::exception&) {
        throw AdjustmentError(std::string(UNCONFIRMED));
    }
    for (const auto& process : listing.entries) {
        if (std::find(PROCESSES.begin(), PROCESSES.end(), text::fold_case(process.name)) != PROCESSES.end()) return true;
    }
    // A list cut short may have hidden the one that runs.
    if (listing.truncated || listing.entries.size() > MAX_PROCESSES) throw AdjustmentError(std::string(UNCONFIRMED));
    return false;
}

}  // namespace velqora::services::roblox_options
