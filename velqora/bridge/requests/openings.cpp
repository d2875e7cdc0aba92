/*
 * Hands a location to the platform's shell, returns quietly when it started, and otherwise turns
 * the outcome into an error text for the user.
 */
#include "velqora/bridge/requests/openings.hpp"

#include "velqora/base/errors.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/processes.hpp"
#include "velqora/platform/shell.hpp"

namespace velqora {

void open_fixed_location(DesktopAPI& api, const std::string& location, const char* what, const char* outside) {
    const platform::Shell::Outcome outcome = api.platform().shell().open_location(location);
    if (outcome.started()) return;
    if (outcome.result == 0 && outcome.last_error == platform::NOT_SUPPORTED_CODE) throw AdjustmentError(outside);
    // A nonzero last_error wins: 5 with result 2 reports 5, while 0 with result 2 reports 2.
    const long long code =
        outcome.last_error ? static_cast<long long>(outcome.last_error) : static_cast<long long>(outcome.result);
    throw AdjustmentError(std::string("O Windows não abriu ") + what + " (código " + std::to_string(code) + ").");
}

}  // namespace velqora
