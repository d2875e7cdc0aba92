#pragma once
// What a family of requests is given to register itself. Each file requests/<family>.cpp holds
// one family of the page's requests, the handlers next to their registrations, and the state
// those handlers share (its offers). The families and their order are listed in families.def.
//
// Adding a family:
//   1. Write requests/<family>.cpp defining `void register_<family>_requests(RequestFamily&)`.
//      Register each request with its lock kind:
//        family.plain(name, params, handler)           neither envelope nor lock: the handler's
//                                                      reply is the page's
//        family.enveloped(name, params, body)          the envelope, no lock: it changes nothing
//                                                      on the machine
//        family.locked(kind, name, params, body)       the envelope under the action lock:
//                                                      read_only, analysis (waits) or change
//        family.locked_checked(kind, name, params,     the same, after a check of the arguments
//                              check, body)            that refuses at once, outside the lock
//      and keep the family's own state with `family.keep<State>()`. A request whose arguments
//      may be larger than BodyLimit's default says so with its last parameter.
//   2. Add the line VELQORA_REQUEST_FAMILY(<family>) to families.def.
// A request whose service is not built yet may be declared with its kind only
// (family.declare(name, kind)): the lock already treats it as it will run, the page cannot call
// it yet. The request replaces its declaration when it is built.
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "velqora/bridge/request_table.hpp"

namespace velqora {

class DesktopAPI;

// The body of an enveloped or locked request: the arguments (bound, defaults filled in) to its
// result, which the envelope carries as `data`; a failure is answered by the envelope.
using RequestBody = std::function<Json(const Json& args)>;

class RequestFamily {
public:
    RequestFamily(DesktopAPI& api, RequestTable& table, std::vector<std::shared_ptr<void>>& kept)
        : api_(api), table_(table), kept_(kept) {}

    DesktopAPI& api() const { return api_; }

    void plain(std::string name, std::vector<RequestParam> params, RequestHandler handler, BodyLimit limit = {});
    // The envelope's requests are the outermost call step of their failures, at the place the
    // family registered them (`where`, left to its default).
    void enveloped(std::string name, std::vector<RequestParam> params, RequestBody body, BodyLimit limit = {},
                   std::source_location where = std::source_location::current());
    // `kind` is one under the lock.
    void locked(LockKind kind, std::string name, std::vector<RequestParam> params, RequestBody body,
                BodyLimit limit = {}, std::source_location where = std::source_location::current());
    // As locked, and `after` turns the reply once the lock has been released (what must not run
    // under it, such as closing the window).
    void locked_then(LockKind kind, std::string name, std::vector<RequestParam> params, RequestBody body,
                     std::function<Json(Json reply)> after, BodyLimit limit = {},
                     std::source_location where = std::source_location::current());
    // As locked, once `check` (its result unused) accepted the arguments outside the lock: its
    // refusal is answered at once, without waiting for the lock.
    void locked_checked(LockKind kind, std::string name, std::vector<RequestParam> params, RequestBody check,
                        RequestBody body, BodyLimit limit = {},
                        std::source_location where = std::source_location::current());
    void declare(std::string name, LockKind kind);

    // State the family's handlers share, built once and kept as long as the bridge.
    template <class State, class... Args>
    State& keep(Args&&... args) {
        auto state = std::make_shared<State>(std::forward<Args>(args)...);
        State& out = *state;
        kept_.push_back(std::move(state));
        return out;
    }

private:
    DesktopAPI& api_;
    RequestTable& table_;
    std::vector<std::shared_ptr<void>>& kept_;
};

// Every family of families.def, in its order.
void register_request_families(RequestFamily& family);

}  // namespace velqora
