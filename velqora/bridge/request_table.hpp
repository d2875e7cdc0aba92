#pragma once
// The request table: the front end's whole API. A name is callable from the page exactly when it
// has a handler here; each entry also says how it stands to the action lock, so the lock's
// read-only set and its waiting set are read from the table.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora {

// What a positional argument must be; `any` leaves the check to the request, which then answers
// with its own sentence (consent, for instance, is checked for exactly true by the request).
enum class ArgKind { any, text, boolean, whole, number, object, array };

struct RequestParam {
    // A required argument.
    RequestParam(std::string param_name, ArgKind param_kind = ArgKind::any)  // NOLINT: {"name"} reads well
        : name(std::move(param_name)), kind(param_kind) {}
    // An argument the page may leave out; it is then `fallback`.
    RequestParam(std::string param_name, ArgKind param_kind, Json fallback)
        : name(std::move(param_name)), kind(param_kind), default_value(std::move(fallback)) {}

    std::string name;
    ArgKind kind = ArgKind::any;
    std::optional<Json> default_value;
};

// How a request stands to the action lock.
enum class LockKind {
    // Outside the lock: the envelope alone, or a reply of the request's own.
    none,
    // Under the lock, refused at once while it is held; leaves the overview counters valid.
    read_only,
    // Waits up to ANALYSIS_LOCK_WAIT_S for the lock; makes the overview stale but is no change
    // of the machine.
    analysis,
    // Under the lock, refused at once while it is held; makes the overview stale and counts as a
    // change once it ended. Also what a name outside the table (an internal caller's) is.
    change,
    // Under the lock, refused at once while it is held; makes the overview stale, but only reads
    // (the heavier diagnostic pages): never counted as a change.
    inspection,
};

// How long an analysis waits for a held action lock.
inline constexpr double ANALYSIS_LOCK_WAIT_S = 30.0;

// How large the page's body for a request may be: its bytes, and the JSON values it holds once
// parsed (each costs far more memory than its few bytes). Small unless a request needs more.
struct BodyLimit {
    std::size_t bytes = 16384;
    std::size_t values = 512;
};

// Takes the arguments as a JSON array with one member per parameter (defaults filled in) and
// answers the reply envelope.
using RequestHandler = std::function<Json(const Json& args)>;

struct Request {
    std::string name;
    std::vector<RequestParam> params;
    // Empty for a request only declared (below).
    RequestHandler handler;
    LockKind lock = LockKind::none;
    BodyLimit body = {};
};

// Filled while the bridge is built and never changed afterwards, so lookups need no lock.
class RequestTable {
public:
    // Names are lower case words joined by "_", never beginning with "_"; a second entry of the
    // same name, a request without handler, or a required parameter after an optional one is a
    // programming error.
    void add(Request request);
    // A request whose service is not built yet: the page cannot call it (it is answered as an
    // unknown request), but the lock already treats the name as the request will run. `kind` is
    // one under the lock. Adding the same name later is an error: the declaration is replaced by
    // the request.
    void declare(std::string name, LockKind kind);

    // The callable entry of `name`, or none (also for a name only declared).
    const Request* find(std::string_view name) const;
    // How `name` stands to the lock, declared or callable; `change` for a name outside the table.
    LockKind lock_kind(std::string_view name) const;
    // The body limit of the page's call `name`: the entry's own, the default one for a name
    // outside the table or only declared.
    BodyLimit body_limit(std::string_view name) const;
    // Callable names, in order.
    std::vector<std::string> names() const;
    // Names of that lock kind, declared or callable, in order: `read_only` gives the read-only set.
    std::vector<std::string> names_of(LockKind kind) const;
    // Callable entries.
    std::size_t size() const;

    // Checks `args` against the entry's parameters and fills the defaults; raises RefusalError
    // with a sentence for the user when the count or a kind is wrong.
    static Json bind(const Request& request, const Json& args);

private:
    void insert(Request request);

    std::map<std::string, Request, std::less<>> requests_;
};

}  // namespace velqora
