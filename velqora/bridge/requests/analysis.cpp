// Analysis of the PC, a game or a work program, the plan, the reviews and the restore-point gate.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_analysis_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("analyze", LockKind::analysis);
    family.declare("analyze_batch_fallback", LockKind::analysis);
    family.declare("create_restore_point", LockKind::read_only);
    family.declare("authorize_local_backups", LockKind::read_only);
    family.declare("authorize_system_restore_disable", LockKind::read_only);
}

}  // namespace velqora
