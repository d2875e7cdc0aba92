/*
 * Turns the bodies that request families register into entries of one request table, adding the
 * wrapper each kind of request runs through. Unlocked bodies go through the bridge's
 * `api.response` and locked ones through `api.action`, while plain handlers are stored as they
 * come. Wrong registrations throw `std::logic_error` while the table is being filled, before any
 * request can reach them.
 */
#include "velqora/bridge/requests/family.hpp"

#include <stdexcept>

#include "velqora/bridge/web_bridge.hpp"

namespace velqora {

// The list is expanded twice: here into declarations, below into calls. An entry `display` becomes
// `register_display_requests`, which must be defined in this namespace or the link fails.
#define VELQORA_REQUEST_FAMILY(family) void register_##family##_requests(RequestFamily&);
#include "velqora/bridge/requests/families.def"
#undef VELQORA_REQUEST_FAMILY

void register_request_families(RequestFamily& family) {
#define VELQORA_REQUEST_FAMILY(name) register_##name##_requests(family);
#include "velqora/bridge/requests/families.def"
#undef VELQORA_REQUEST_FAMILY
}

// The handler builds its whole reply itself, as `analyze_display` does when it picks
// `api.response` or `api.action` per call.
void RequestFamily::plain(std::string name, std::vector<RequestParam> params, RequestHandler handler,
                          BodyLimit limit) {
    table_.add(Request{std::move(name), std::move(params), std::move(handler), LockKind::none, limit});
}

void RequestFamily::enveloped(std::string name, std::vector<RequestParam> params, RequestBody body,
                              BodyLimit limit, std::source_location where) {
    // Checked before wrapping: the lambda below is never empty, so a missing body would otherwise
    // surface only when the request is called.
    if (!body) throw std::logic_error("request without body: " + name);
    // Copied first, because `name` is moved away in the same call that builds the lambda.
    const std::string context = name;
    // Captures the bridge and not `this`, so the bridge must outlive the table entry.
    plain(std::move(name), std::move(params), [&api = api_, context, where, body = std::move(body)](const Json& args) {
        return api.response([&] { return body(args); }, context, where);
    }, limit);
}

void RequestFamily::locked(LockKind kind, std::string name, std::vector<RequestParam> params, RequestBody body,
                           BodyLimit limit, std::source_location where) {
    // The wrapper calls `api.action`, so an entry marked `none` would contradict how it runs.
    if (kind == LockKind::none) throw std::logic_error("locked request outside the lock: " + name);
    if (!body) throw std::logic_error("request without body: " + name);
    const std::string request = name;
    table_.add(Request{std::move(name), std::move(params),
                       [&api = api_, request, where, body = std::move(body)](const Json& args) {
                           return api.action(request, [&] { return body(args); }, std::nullopt, {}, where);
                       },
                       kind, limit});
}

void RequestFamily::locked_then(LockKind kind, std::string name, std::vector<RequestParam> params, RequestBody body,
                                std::function<Json(Json reply)> after, BodyLimit limit, std::source_location where) {
    if (kind == LockKind::none) throw std::logic_error("locked request outside the lock: " + name);
    if (!body || !after) throw std::logic_error("request without body: " + name);
    const std::string request = name;
    table_.add(Request{std::move(name), std::move(params),
                       [&api = api_, request, where, body = std::move(body), after = std::move(after)](const Json& args) {
                           // `after` receives whatever reply the action returned, refusals
                           // included, and its own result is what the caller gets.
                           return after(api.action(request, [&] { return body(args); }, std::nullopt, {}, where));
                       },
                       kind, limit});
}

void RequestFamily::locked_checked(LockKind kind, std::string name, std::vector<RequestParam> params, RequestBody check,
                                   RequestBody body, BodyLimit limit, std::source_location where) {
    if (kind == LockKind::none) throw std::logic_error("locked request outside the lock: " + name);
    if (!body || !check) throw std::logic_error("request without body: " + name);
    const std::string request = name;
    table_.add(Request{std::move(name), std::move(params),
                       [&api = api_, request, where, check = std::move(check), body = std::move(body)](const Json& args) {
                           // Runs before the action is entered, so the body can't assume that what
                           // the check saw still holds.
                           Json refused = api.response([&] { return check(args); }, request, where);
                           // A reply without `ok` counts as refused; a passing check's reply is
                           // dropped.
                           if (refused.value("ok", false) != true) return refused;
                           return api.action(request, [&] { return body(args); }, std::nullopt, {}, where);
                       },
                       kind, limit});
}

// Unlike the locked forms, accepts any kind here.
void RequestFamily::declare(std::string name, LockKind kind) { table_.declare(std::move(name), kind); }

}  // namespace velqora
