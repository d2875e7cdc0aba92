// Network: apps that use the network, DNS, connection options and the address.
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

void register_network_requests(RequestFamily& family) {
    // Their services are not built yet: declared with the lock kind they run with, not callable
    // until a registration with its handler replaces the line.
    family.declare("scan_network_apps", LockKind::read_only);
    family.declare("current_network", LockKind::read_only);
    family.declare("protect_network_options", LockKind::read_only);
}

}  // namespace velqora
