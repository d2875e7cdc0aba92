// Game session, profile automation, capture, benchmark, QoS and the apps closed before a game.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_game_session_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("automation_energy", LockKind::read_only);
    family.declare("capture_targets", LockKind::read_only);
    family.declare("benchmark_environment", LockKind::read_only);
    family.declare("scan_game_apps", LockKind::read_only);
}

}  // namespace velqora
