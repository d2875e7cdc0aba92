// The home screen's counters: the catalogue's availability by area on this PC. Both requests
// only read what the overview's own thread computed, so they take no lock and the page may poll
// them while a change runs (they then answer paused or the progress).
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"

namespace velqora {

void register_overview_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.enveloped("optimization_overview", {{"force", ArgKind::any, false}},
                     [&api](const Json& args) { return api.optimization_overview(args[0]); });
    family.enveloped("optimization_overview_progress", {},
                     [&api](const Json&) { return api.optimization_overview_progress(); });
}

}  // namespace velqora
