/*
 * Keeps requests in a map ordered by name and checks a call's arguments against its entry. add and
 * declare both end in insert, and an empty handler is what tells a declared entry from a callable
 * one: find, names and size skip it, while lock_kind and names_of include it. bind turns raw
 * arguments into a full positional array, relying on add having refused required parameters after
 * optional ones.
 */
#include "velqora/bridge/request_table.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "velqora/base/errors.hpp"

namespace velqora {

namespace {

bool valid_request_name(std::string_view name) {
    // The empty test comes first because front() on an empty view is undefined. "a_1" passes; "_a"
    // and "1a" fail here.
    if (name.empty() || name.front() < 'a' || name.front() > 'z') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Completes bind's refusal after "deve ser"; `any` falls to the general phrase, though
// kind_matches never rejects that kind.
const char* kind_phrase(ArgKind kind) {
    switch (kind) {
        case ArgKind::text: return "um texto";
        case ArgKind::boolean: return "verdadeiro ou falso";
        case ArgKind::whole: return "um número inteiro";
        case ArgKind::number: return "um número";
        case ArgKind::object: return "um objeto";
        case ArgKind::array: return "uma lista";
        case ArgKind::any: break;
    }
    return "um valor";
}

bool kind_matches(ArgKind kind, const Json& v) {
    switch (kind) {
        case ArgKind::any: return true;
        case ArgKind::text: return v.is_string();
        case ArgKind::boolean: return v.is_boolean();
        case ArgKind::whole: return jsonutil::is_whole(v);
        case ArgKind::number: return v.is_number();  // never a boolean
        case ArgKind::object: return v.is_object();
        case ArgKind::array: return v.is_array();
    }
    return false;
}

std::string count_phrase(std::size_t n) {
    if (n == 0) return "nenhum argumento";
    return std::to_string(n) + (n == 1 ? " argumento" : " argumentos");
}

}  // namespace

void RequestTable::add(Request request) {
    if (!request.handler) throw std::logic_error("request without handler: " + request.name);
    // A limit of zero bytes or values would leave no room for even an empty argument list.
    if (request.body.bytes == 0 || request.body.values == 0) {
        throw std::logic_error("request without room for its arguments: " + request.name);
    }
    bool optional_seen = false;
    std::set<std::string> seen;
    for (const auto& p : request.params) {
        if (!seen.insert(p.name).second) throw std::logic_error("repeated parameter in " + request.name);
        if (p.default_value) {
            optional_seen = true;
        } else if (optional_seen) {
            throw std::logic_error("required parameter after an optional one in " + request.name);
        }
    }
    // Every check above runs before this, so a refused request leaves the table unchanged.
    insert(std::move(request));
}

void RequestTable::declare(std::string name, LockKind kind) {
    if (kind == LockKind::none) throw std::logic_error("declared request outside the lock: " + name);
    // The empty handler marks the entry as declared only; its lock kind is still found by name.
    insert(Request{std::move(name), {}, {}, kind, {}});
}

void RequestTable::insert(Request request) {
    if (!valid_request_name(request.name)) throw std::logic_error("invalid request name: " + request.name);
    // Copied before the request is moved, since the key and the error text below both need it.
    const std::string name = request.name;
    // emplace keeps the entry already there, so adding a name that was declared earlier throws
    // too.
    if (!requests_.emplace(name, std::move(request)).second) throw std::logic_error("request added twice: " + name);
}

const Request* RequestTable::find(std::string_view name) const {
    // The map's transparent comparator lets a string_view be looked up without building a string.
    const auto it = requests_.find(name);
    return it == requests_.end() || !it->second.handler ? nullptr : &it->second;
}

LockKind RequestTable::lock_kind(std::string_view name) const {
    const auto it = requests_.find(name);
    return it == requests_.end() ? LockKind::change : it->second.lock;
}

BodyLimit RequestTable::body_limit(std::string_view name) const {
    const Request* r = find(name);
    return r ? r->body : BodyLimit{};
}

std::vector<std::string> RequestTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, r] : requests_) {
        if (r.handler) out.push_back(name);
    }
    return out;
}

std::vector<std::string> RequestTable::names_of(LockKind kind) const {
    std::vector<std::string> out;
    for (const auto& [name, r] : requests_) {
        if (r.lock == kind) out.push_back(name);
    }
    return out;
}

std::size_t RequestTable::size() const {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                  [](const auto& entry) { return bool(entry.second.handler); }));
}

Json RequestTable::bind(const Request& request, const Json& args) {
    // Null stands for a call without arguments and is counted as zero below.
    if (!args.is_null() && !args.is_array()) {
        throw RefusalError("Os argumentos da solicitação " + request.name + " devem vir em uma lista.");
    }
    const std::size_t given = args.is_array() ? args.size() : 0;
    const std::size_t total = request.params.size();
    std::size_t required = 0;
    for (const auto& p : request.params) {
        if (!p.default_value) ++required;
    }
    // With one required parameter out of three, one to three arguments pass; none gives "de 1 a 3
    // argumentos, mas recebeu 0".
    if (given < required || given > total) {
        const std::string expected = required == total
                                         ? count_phrase(total)
                                         : "de " + std::to_string(required) + " a " + count_phrase(total);
        throw RefusalError("A solicitação " + request.name + " espera " + expected + ", mas recebeu " +
                         std::to_string(given) + ".");
    }
    Json bound = Json::array();
    for (std::size_t i = 0; i < total; ++i) {
        const RequestParam& p = request.params[i];
        // Past the given arguments, a default must exist: given is at least required, and required
        // parameters come first. With one required and one optional parameter and one argument, i
        // = 1 takes the default.
        const Json& value = i < given ? args[i] : *p.default_value;
        // Defaults skip the kind check, so a null default can stand for an omitted text or number.
        if (i < given && !kind_matches(p.kind, value)) {
            throw RefusalError("O argumento " + p.name + " da solicitação " + request.name + " deve ser " +
                             kind_phrase(p.kind) + ".");
        }
        bound.push_back(value);
    }
    return bound;
}

}  // namespace velqora
