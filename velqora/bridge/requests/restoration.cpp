// Restoration: what is recorded, what to restore, and the conflicts a restoration found.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_restoration_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("inspect_restore", LockKind::read_only);
    family.declare("review_restore_conflicts", LockKind::read_only);
    family.declare("review_vscode_conflicts", LockKind::read_only);
}

}  // namespace velqora
