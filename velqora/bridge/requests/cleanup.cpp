// Cleanup, caches, memory and startup entries.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_cleanup_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("scan_cache_apps", LockKind::read_only);
    family.declare("scan_memory", LockKind::read_only);
    family.declare("scan_startup", LockKind::read_only);
    family.declare("scan_startup_report", LockKind::read_only);
}

}  // namespace velqora
