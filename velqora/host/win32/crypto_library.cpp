#include "velqora/host/crypto_library.hpp"

namespace velqora::host {

// Linked statically: nothing is loaded at run time.
bool ed25519_available() { return true; }

}  // namespace velqora::host
