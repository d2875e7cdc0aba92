// Games: the games page, the batch over installed games, game settings and their conflicts.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_games_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("game_status", LockKind::read_only);
    family.declare("preview_game_close", LockKind::read_only);
    family.declare("analyze_installed_game_batch", LockKind::analysis);
    family.declare("review_game_conflicts", LockKind::read_only);
    family.declare("review_minecraft_restore", LockKind::read_only);
}

}  // namespace velqora
