/*
 * Decides whether this process may go on, and otherwise tries to hand over to an elevated copy.
 * ensure_admin() tests the rights, then looks for the marker argument, and only then asks for a
 * relaunch. The marker is the one thing that tells the new process an attempt was already made, so
 * it has to reach that process with the other arguments.
 */
#include "velqora/services/shell/elevation.hpp"

#include <algorithm>

#include "velqora/base/logging.hpp"

namespace velqora::services::elevation {

namespace {

constexpr const char* NOT_CONFIRMED = "Não foi possível confirmar o acesso de administrador.";
constexpr const char* CANCELLED = "A autorização foi cancelada ou não pôde ser iniciada.";
constexpr const char* ADVICE = "O Velqora precisa abrir como administrador. Abra novamente e autorize no Windows.";

// An empty `error_box` makes this do nothing, so the caller's result is the only signal left.
void tell(const ErrorBox& error_box, const std::string& sentence) {
    if (!error_box) return;
    try {
        error_box("Velqora", sentence + "\n" + ADVICE);
    } catch (...) {
        // A box that cannot be shown changes nothing: the process still ends.
    }
}

}  // namespace

// A failed test counts as not elevated, so ensure_admin() goes on to the relaunch instead of
// continuing without confirmed rights.
bool is_admin(platform::Platform& platform) {
    try {
        return platform.processes().is_elevated();
    } catch (const std::exception& e) {
        logging::get("velqora.elevation")->warn("Teste de administrador falhou: {}", e.what());
        return false;
    }
}

RelaunchOutcome relaunch_through_platform(platform::Platform& platform, const std::string& executable,
                                          const std::vector<std::string>& arguments,
                                          const std::string& working_directory) {
    const platform::RelaunchResult r = platform.processes().relaunch_elevated(executable, arguments, working_directory);
    // `failed` leaves the switch to share the ending below, the only path that logs the system's
    // error number.
    switch (r.status) {
        case platform::RelaunchStatus::accepted: return RelaunchOutcome::accepted;
        case platform::RelaunchStatus::refused:
            logging::get("velqora.elevation")->info("Reabertura como administrador recusada.");
            return RelaunchOutcome::refused;
        case platform::RelaunchStatus::failed: break;
    }
    logging::get("velqora.elevation")->warn("Reabertura como administrador falhou (erro {}).", r.error);
    return RelaunchOutcome::failed;
}

bool ensure_admin(platform::Platform& platform, const std::vector<std::string>& arguments,
                  const std::string& executable, const std::string& working_directory, const Relauncher& relaunch,
                  const ErrorBox& error_box) {
    if (is_admin(platform)) return true;
    // A copy that was already relaunched and still is not elevated never asks again.
    if (std::find(arguments.begin(), arguments.end(), ELEVATION_ATTEMPTED) != arguments.end()) {
        tell(error_box, NOT_CONFIRMED);
        return false;
    }
    // Works on a copy, so the caller's list stays as it was: {"--x"} is passed on as {"--x",
    // "--elevation-attempted"}.
    std::vector<std::string> relaunch_args = arguments;
    relaunch_args.emplace_back(ELEVATION_ATTEMPTED);
    RelaunchOutcome outcome = RelaunchOutcome::failed;
    // Covers a supplied relauncher and the platform's own alike; an exception from either becomes
    // `failed`, so the user still gets the box.
    try {
        outcome = relaunch ? relaunch(executable, relaunch_args, working_directory)
                           : relaunch_through_platform(platform, executable, relaunch_args, working_directory);
    } catch (const std::exception& e) {
        logging::get("velqora.elevation")->warn("Reabertura como administrador falhou: {}", e.what());
        outcome = RelaunchOutcome::failed;
    }
    // An accepted relaunch shows no box but still returns false: the elevated copy takes over, and
    // going on here would leave two copies running.
    if (outcome != RelaunchOutcome::accepted) tell(error_box, CANCELLED);
    return false;
}

}  // namespace velqora::services::elevation
