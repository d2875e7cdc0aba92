/*
 * Keeps the registered owners in a multimap keyed by the number of their RestoreOrder: whole
 * restoration follows the key, while the snapshot, the page and a selective run follow the fixed
 * arrays below. RestoreOwners::add checks scopes and routes at registration, which lets later
 * lookups return a single owner. For the page, choices_of turns an owner's pending rows into
 * choices and RestoreChoices indexes them by identifier, so that a selected identifier leads back
 * to its scope and key. The pointers handed out point into these containers and live no longer
 * than they do.
 */
#include "velqora/bridge/restore_owners.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "velqora/base/errors.hpp"

namespace velqora {

namespace {

// The snapshot lists the work programs' priority before their energy and QoS, profile automation
// and the display among the journals, unlike the restoration's order.
constexpr RestoreOrder SNAPSHOT_ORDER[] = {
    RestoreOrder::companions,       RestoreOrder::profile_extras,  RestoreOrder::game_energy,
    RestoreOrder::game_focus,       RestoreOrder::game_services,   RestoreOrder::background_priority,
    RestoreOrder::game_qos,         RestoreOrder::cpu_power,       RestoreOrder::user_adjustments,
    RestoreOrder::work_priority,    RestoreOrder::work_energy,     RestoreOrder::vscode,
    RestoreOrder::obs,              RestoreOrder::work_internal,   RestoreOrder::profile_automation,
    RestoreOrder::startup,          RestoreOrder::display,         RestoreOrder::minecraft,
    RestoreOrder::sodium,           RestoreOrder::roblox,          RestoreOrder::valorant_fps,
    RestoreOrder::ini_games,
};

// Read as a set by manual_owner, so the sequence has no effect here. A RestoreOrder value that is
// not listed answers false there, game_session for example.
constexpr RestoreOrder MANUAL[] = {
    RestoreOrder::companions,   RestoreOrder::cpu_power, RestoreOrder::display,       RestoreOrder::user_adjustments,
    RestoreOrder::work_priority, RestoreOrder::work_energy, RestoreOrder::vscode,     RestoreOrder::obs,
    RestoreOrder::work_internal, RestoreOrder::startup,   RestoreOrder::minecraft,    RestoreOrder::sodium,
    RestoreOrder::roblox,       RestoreOrder::valorant_fps, RestoreOrder::ini_games,
};

// The page's choices: the Windows journal first, then the journal owners, VS Code after OBS,
// profile automation after startup, the display before the game adapters.
constexpr RestoreOrder CHOICE_ORDER[] = {
    RestoreOrder::user_adjustments, RestoreOrder::companions,   RestoreOrder::profile_extras,
    RestoreOrder::game_energy,      RestoreOrder::game_focus,   RestoreOrder::game_services,
    RestoreOrder::background_priority, RestoreOrder::game_qos,  RestoreOrder::cpu_power,
    RestoreOrder::work_energy,      RestoreOrder::work_priority, RestoreOrder::obs,
    RestoreOrder::vscode,           RestoreOrder::work_internal, RestoreOrder::startup,
    RestoreOrder::profile_automation, RestoreOrder::display,    RestoreOrder::minecraft,
    RestoreOrder::sodium,           RestoreOrder::roblox,       RestoreOrder::valorant_fps,
    RestoreOrder::ini_games,
};

// A selective restoration: QoS and profile automation among the session's owners, processor
// power before the power plan and the Windows journal after it, the display last.
constexpr RestoreOrder SELECTION_ORDER[] = {
    RestoreOrder::companions,    RestoreOrder::profile_extras, RestoreOrder::game_energy,
    RestoreOrder::game_focus,    RestoreOrder::game_services,  RestoreOrder::background_priority,
    RestoreOrder::game_qos,      RestoreOrder::profile_automation, RestoreOrder::cpu_power,
    // the power plan
    RestoreOrder::user_adjustments, RestoreOrder::work_priority, RestoreOrder::work_energy,
    RestoreOrder::vscode,        RestoreOrder::obs,            RestoreOrder::work_internal,
    RestoreOrder::startup,       RestoreOrder::minecraft,      RestoreOrder::sodium,
    RestoreOrder::roblox,        RestoreOrder::valorant_fps,   RestoreOrder::ini_games,
    RestoreOrder::display,
};
// Marks where the power plan falls in SELECTION_ORDER and must be one of its entries. It stands at
// index 9, right after cpu_power at 8; an entry placed in front of it runs before the power plan.
constexpr RestoreOrder FIRST_AFTER_POWER = RestoreOrder::user_adjustments;

constexpr const char* UNCONFIRMED_FORM = "Formato do registro não pôde ser confirmado. Preserve o backup.";

// An absent member, one of another type and an empty text all raise the same error, so an
// identifier built from these texts has no empty part.
std::string text_member(const Json& row, const char* name) {
    if (!row.is_object()) throw AdjustmentError(UNCONFIRMED_FORM);
    const auto it = row.find(name);
    if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
        throw AdjustmentError(UNCONFIRMED_FORM);
    }
    return it->get<std::string>();
}

// Walks the array, not the map's keys: an owner whose place is not in the array is left out even
// when it has a route. Owners of one place come out in the order they were added.
template <std::size_t N>
std::vector<const RestoreOwner*> routed_in(const std::multimap<int, RestoreOwner>& owners, const RestoreOrder (&order)[N]) {
    std::vector<const RestoreOwner*> out;
    for (const RestoreOrder place : order) {
        const auto [first, last] = owners.equal_range(static_cast<int>(place));
        for (auto it = first; it != last; ++it) {
            if (!it->second.route.scope.empty()) out.push_back(&it->second);
        }
    }
    return out;
}

}  // namespace

// All or nothing: a row that raises discards the choices already built for the rows before it.
// With scope "power", parts {"id"} and a row whose id is "p1", the identifier becomes "power:p1".
std::vector<RestoreChoice> choices_of(const std::string& scope, const Json& rows, const std::vector<const char*>& parts,
                                      const char* key) {
    if (!rows.is_array()) throw AdjustmentError(UNCONFIRMED_FORM);
    std::vector<RestoreChoice> out;
    for (const Json& row : rows) {
        RestoreChoice choice;
        choice.id = scope;
        for (const char* part : parts) {
            choice.id += ':';
            choice.id += text_member(row, part);
        }
        choice.title = text_member(row, "title");
        choice.scope = scope;
        const auto restart = row.find("restart_required");
        choice.restart_required = restart != row.end() && jsonutil::is_exactly_true(*restart);
        // Without a key the choice contributes its scope alone to a selective restore, and the
        // owner gets an empty key list.
        if (key != nullptr) choice.key = text_member(row, key);
        out.push_back(std::move(choice));
    }
    return out;
}

void RestoreChoices::add(RestoreChoice choice) {
    // choices.size() is the index the new choice is about to get, so this entry must be made
    // before the push. A repeated identifier fails the emplace and is dropped from both, which
    // keeps the map and the vector in step.
    if (!routes_.emplace(choice.id, choices.size()).second) return;
    choices.push_back(std::move(choice));
}

// The pointer goes into the `choices` vector, so a later add may invalidate it by reallocating.
const RestoreChoice* RestoreChoices::route(const std::string& id) const {
    const auto it = routes_.find(id);
    return it == routes_.end() ? nullptr : &choices[it->second];
}

Json RestoreChoices::page_choices() const {
    Json out = Json::array();
    for (const RestoreChoice& c : choices) {
        Json row = {{"id", c.id}, {"title", c.title}, {"scope", c.scope}};
        if (c.restart_required) row["restart_required"] = true;
        out.push_back(std::move(row));
    }
    return out;
}

// Rethrows to choose by type, so `error` must hold an exception; a null pointer may not be
// rethrown. Whatever is not a UserError, even a type outside std::exception, gives `otherwise`.
std::string user_sentence_or(std::exception_ptr error, const std::string& otherwise) {
    try {
        std::rethrow_exception(error);
    } catch (const UserError& e) {
        return e.what();
    } catch (...) {
        return otherwise;
    }
}

Json read_warning(const std::string& owner, std::exception_ptr error) {
    return Json{{"owner", owner},
                {"message", user_sentence_or(error, "Registro não pôde ser lido. Preserve o backup e confira os logs.")}};
}

void append_owner_rows(Json& results, const Json& rows) {
    if (!rows.is_array()) return;
    for (const Json& r : rows) results.push_back(r);
}

// Compares positions in SELECTION_ORDER. cpu_power at 8 gives false, user_adjustments at 9 gives
// true, and an order not listed is found at the end and so gives true as well.
bool selected_after_power(RestoreOrder order) {
    const auto* it = std::find(std::begin(SELECTION_ORDER), std::end(SELECTION_ORDER), order);
    const auto* power = std::find(std::begin(SELECTION_ORDER), std::end(SELECTION_ORDER), FIRST_AFTER_POWER);
    return it >= power;
}

// The rank is the index in SNAPSHOT_ORDER, from 0 for companions to 21 for ini_games. Owners that
// share a place share the rank, and game_session has none.
std::optional<int> snapshot_rank(RestoreOrder order) {
    const auto* it = std::find(std::begin(SNAPSHOT_ORDER), std::end(SNAPSHOT_ORDER), order);
    if (it == std::end(SNAPSHOT_ORDER)) return std::nullopt;
    return static_cast<int>(it - std::begin(SNAPSHOT_ORDER));
}

bool manual_owner(RestoreOrder order) { return std::find(std::begin(MANUAL), std::end(MANUAL), order) != std::end(MANUAL); }

RestoreOwner journal_owner(RestoreOrder order, std::string title, std::function<Json()> restore,
                           std::function<Json()> pending) {
    RestoreOwner owner;
    owner.order = order;
    owner.title = std::move(title);
    owner.restore = std::move(restore);
    owner.pending = std::move(pending);
    return owner;
}

// The checks come before the insertion, so a refused owner leaves the map as it was.
void RestoreOwners::add(RestoreOwner owner) {
    if (!owner.restore) throw std::logic_error("restore owner without restore: " + owner.title);
    if (!owner.scope.empty() && (!owner.running || with_scope(owner.scope) != nullptr)) {
        throw std::logic_error("restore owner scope without running test, or taken twice: " + owner.scope);
    }
    const RestoreRoute& route = owner.route;
    // The scope is the first part of the identifiers choices_of builds, where ":" separates the
    // parts, and restore_selected groups a selection by it; "power" is already taken there by the
    // power plan.
    if (!route.scope.empty() &&
        (!route.choices || !route.restore || owner.label.empty() || with_route(route.scope) != nullptr ||
         route.scope == "power" || route.scope.find(':') != std::string::npos)) {
        throw std::logic_error("restore route incomplete, reserved or taken twice: " + route.scope);
    }
    // `route` refers into `owner` and may not be used after this move. The multimap puts an equal
    // key behind those already present, which gives owners of one place their registration order.
    owners_.emplace(static_cast<int>(owner.order), std::move(owner));
}

std::vector<const RestoreOwner*> RestoreOwners::in_order() const {
    std::vector<const RestoreOwner*> out;
    for (const auto& [order, owner] : owners_) out.push_back(&owner);
    return out;
}

std::vector<const RestoreOwner*> RestoreOwners::snapshot_order() const {
    std::vector<const RestoreOwner*> out;
    for (const RestoreOrder order : SNAPSHOT_ORDER) {
        const auto [first, last] = owners_.equal_range(static_cast<int>(order));
        for (auto it = first; it != last; ++it) {
            if (it->second.pending) out.push_back(&it->second);
        }
    }
    return out;
}

std::vector<const RestoreOwner*> RestoreOwners::choice_order() const { return routed_in(owners_, CHOICE_ORDER); }

std::vector<const RestoreOwner*> RestoreOwners::selection_order() const { return routed_in(owners_, SELECTION_ORDER); }

// An empty scope finds nothing, although owners without a route carry an empty one; without the
// test the first of them would match.
const RestoreOwner* RestoreOwners::with_route(const std::string& scope) const {
    for (const auto& [order, owner] : owners_) {
        if (!scope.empty() && owner.route.scope == scope) return &owner;
    }
    return nullptr;
}

const RestoreOwner* RestoreOwners::with_scope(const std::string& scope) const {
    for (const auto& [order, owner] : owners_) {
        if (!scope.empty() && owner.scope == scope) return &owner;
    }
    return nullptr;
}

bool RestoreOwners::has(RestoreOrder order) const { return owners_.count(static_cast<int>(order)) > 0; }

bool kept_as_applied(RestoreOrder order, const Json& row) {
    if (!row.is_object()) return false;
    const auto state = row.find("state");
    if (state == row.end() || !state->is_string()) return false;
    return *state == "applied" || (order == RestoreOrder::display && *state == "confirmed");
}

}  // namespace velqora
