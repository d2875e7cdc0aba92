// Front-end stage events: neither envelope nor lock.
#include "velqora/bridge/requests/frontend.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "velqora/base/logging.hpp"
#include "velqora/bridge/requests/family.hpp"

namespace velqora {

// The list is a function-local static, built on the first call, so the returned reference and the
// views in it stay valid for the rest of the program.
const std::vector<std::string_view>& frontend_stages() {
    static const std::vector<std::string_view> names = {"script_ready",     "bootstrap_ready", "bootstrap_failed",
                                                        "javascript_error", "promise_error",   "menu_slow"};
    return names;
}

namespace {

// The counter is atomic because the request is registered with `plain`: no lock keeps two events
// from counting at once.
struct StageLog {
    std::atomic<int> logged{0};
};

Json frontend_event(StageLog& state, const Json& stage) {
    const auto& stages = frontend_stages();
    if (!stage.is_string() ||
        std::find(stages.begin(), stages.end(), stage.get_ref<const std::string&>()) == stages.end()) {
        Json out = Json::object();
        out["ok"] = false;
        out["error"] = "Evento inválido.";
        return out;
    }
    int logged = state.logged.load(std::memory_order_relaxed);
    // A failed exchange reloads `logged`, so the limit is tested again. At 29, two callers
    // compete: one stores 30, the other reads 30 and leaves.
    while (logged < FRONTEND_EVENTS_LOGGED &&
           !state.logged.compare_exchange_weak(logged, logged + 1, std::memory_order_relaxed)) {
    }
    // After a won exchange `logged` still holds the old value, 0 to 29. Events past the limit are
    // answered as accepted, without a log line.
    if (logged < FRONTEND_EVENTS_LOGGED) {
        logging::get("velqora.web")->info("Interface: {}", stage.get_ref<const std::string&>());
    }
    Json out = Json::object();
    out["ok"] = true;
    out["data"] = true;
    return out;
}

}  // namespace

void register_frontend_requests(RequestFamily& family) {
    auto& log = family.keep<StageLog>();
    family.plain("frontend_event", {{"stage"}}, [&log](const Json& args) { return frontend_event(log, args[0]); });
}

}  // namespace velqora
