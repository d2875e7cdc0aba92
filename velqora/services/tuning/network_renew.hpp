#pragma once
// The DHCP lease renewal of the one active physical adapter that carries the route to the
// internet, after the user's consent: first unelevated, and once more through the consent prompt
// only when Windows answers access denied. It never releases a lease, never resets the TCP/IP
// stack and never touches a fixed address, a virtual adapter or a second adapter; it keeps no
// journal, as a renewal has no original to restore.
//
// Exit codes of the helper: 0 renewed; 5 access denied (run again elevated); 21 the adapter no
// longer qualifies (DHCP off, not hardware, not up, not on the route, not exactly one DHCP
// configuration); 22 Windows answered another result; 23 any other error.
#include <limits>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/recovery/capture_permissions.hpp"

namespace velqora::services::network_renew {

inline constexpr const char* RENEW_SCRIPT = "network_renew.renew";
inline constexpr double RENEW_TIMEOUT_S = 35.0;
inline constexpr double RENEW_SPACING_S = 60.0;

// The renewal helper for interface `index` (a whole number 1 to 4294967295, not a boolean), its
// only data; AdjustmentError "Índice do adaptador inválido." for anything else.
platform::ScriptRequest renewal_script(const Json& index);

class NetworkRenew : public DNSCache {
public:
    using DNSCache::DNSCache;

    // {"completed", "ip_changed", "before_ipv4", "after_ipv4", "message"}; every refusal and
    // failure is an AdjustmentError. At most one attempt a minute, a failed one included.
    Json renew(const Json& consent);

private:
    double last_attempt_ = -std::numeric_limits<double>::infinity();
};

}  // namespace velqora::services::network_renew
