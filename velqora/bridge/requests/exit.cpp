// Close, exit, restart and updates.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_exit_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("continue_background", LockKind::read_only);
}

}  // namespace velqora
