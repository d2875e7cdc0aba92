// Start-up payload, onboarding and the general requests of the window.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_general_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("guide_quick_diagnostic", LockKind::read_only);
}

}  // namespace velqora
