// Close, exit, restart and updates. The work is the bridge's own (exit_flow.cpp): it reads and
// changes the exit state under the bridge's state lock.
#include "velqora/bridge/requests/family.hpp"
#include "velqora/bridge/web_bridge.hpp"

namespace velqora {

void register_exit_requests(RequestFamily& family) {
    DesktopAPI& api = family.api();
    family.enveloped("window_control", {{"action", ArgKind::any}},
                     [&api](const Json& args) { return api.window_control(args[0]); });
    family.locked(LockKind::change, "prepare_exit", {}, [&api](const Json&) { return api.prepare_exit(); });
    family.locked_then(
        LockKind::change, "exit_app", {{"exit_id", ArgKind::any}, {"consent", ArgKind::any, false}},
        [&api](const Json& args) { return api.exit_app(args[0], args[1]); },
        [&api](Json reply) { return api.finish_exit(std::move(reply)); });
    family.locked(LockKind::read_only, "continue_background", {{"consent", ArgKind::any, false}},
                  [&api](const Json& args) { return api.continue_background(args[0]); });
    family.locked(LockKind::change, "restart_computer", {{"consent", ArgKind::any, false}, {"reopen", ArgKind::any, true}},
                  [&api](const Json& args) { return api.restart_computer(args[0], args[1]); });
    // Reads the channel only: no lock, so a check never waits for a running change.
    family.enveloped("check_updates", {}, [&api](const Json&) { return api.updates().check(); });
    family.locked(LockKind::change, "download_update", {{"consent", ArgKind::any, nullptr}},
                  [&api](const Json& args) { return api.updates().download(args[0]); });
}

}  // namespace velqora
