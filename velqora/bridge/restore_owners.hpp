#pragma once
// The owners of recorded changes as whole restoration, the pending snapshot, the previous
// session's recovery and the restoration page walk them. An owner takes part by being registered
// at its place: a service that is not built has no owner, and the one that builds it adds it in
// the bridge's constructor.
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velqora/base/jsonutil.hpp"

namespace velqora {

// Whole restoration's fixed order. The power plan, restored between profile automation and the
// journal owners, is the bridge's own step and has no entry here.
enum class RestoreOrder {
    // before the power plan
    game_qos = 2,
    game_session = 3,
    profile_automation = 4,
    // the journal owners
    companions = 10,
    profile_extras,
    game_energy,
    game_focus,
    game_services,
    background_priority,
    cpu_power,
    user_adjustments,
    work_energy,
    work_priority,
    vscode,
    obs,
    work_internal,  // one owner per program, in identifier order
    startup,
    // the game adapters
    minecraft = 40,
    sodium,
    roblox,
    valorant_fps,
    ini_games,  // one owner per game, in catalogue order
    // last
    display = 60,
};

// One restoration choice of the page: `id` is its route identifier (the scope, ":" and the parts
// the owner's grammar gives, joined by ":"), `key` what the owner's selective restore takes to
// pick this item (none for an owner restored as a whole).
struct RestoreChoice {
    std::string id;
    std::string title;
    std::string scope;
    bool restart_required = false;
    std::optional<std::string> key;
};

// The restoration page's side of an owner: the route scope of its choices, its choices, and the
// restoration of the chosen ones. An owner with no scope offers no choice.
struct RestoreRoute {
    std::string scope;
    // The owner label its choices' read warnings carry, when it is not the owner's own (the game
    // adapters answer under their scope).
    std::string label;
    // Reads its journal afresh; raises what the journal raises.
    std::function<std::vector<RestoreChoice>()> choices;
    // Restores the chosen keys, in the order they were chosen (empty for an owner restored as a
    // whole); its result rows.
    std::function<Json(const std::vector<std::string>& keys)> restore;
};

struct RestoreOwner {
    RestoreOrder order = RestoreOrder::companions;
    // The title of its failure row: a journal owner's own, a program's, an INI game's display
    // name, else a game adapter's scope.
    std::string title;
    // Restores everything it holds (conflicts not overridden); its result rows.
    std::function<Json()> restore;
    // Its pending rows in the pending snapshot; none when empty (the game session, whose
    // components are owners of their own).
    std::function<Json()> pending;
    // The game-session component it owns ("background", "services", "energy", "focus"): once
    // it restored everything, the session's earlier failed rows of that component are healed.
    std::string session_component;
    // The waiting-set scope ("obs", "native_<program>", a game's); empty: it never waits.
    std::string scope;
    // Whether its program or game runs (owners with a scope).
    std::function<bool()> running;
    // Restored only while its program is open (its preferences go through the running program).
    bool needs_program_open = false;
    // Its owner label on the restoration page: the read warnings of its pending rows and choices.
    std::string label;
    // Its choices on the restoration page.
    RestoreRoute route;
};

// An owner with only a title, its restore and its pending rows.
RestoreOwner journal_owner(RestoreOrder order, std::string title, std::function<Json()> restore,
                           std::function<Json()> pending);

// The choices of an owner's pending rows, one per row in their order: identified by `scope` and
// the row's text members named in `parts`, keyed by its member `key` (null: restored as a whole),
// titled by its "title", restart_required carried when it is exactly true. A row that lacks one
// of them is a record whose form could not be confirmed (AdjustmentError).
std::vector<RestoreChoice> choices_of(const std::string& scope, const Json& rows, const std::vector<const char*>& parts,
                                      const char* key);

// One reading of the page's route table: the choices in their order, found by identifier, and
// the read warnings of this reading. Every caller gets its own; nothing of it is kept.
struct RestoreChoices {
    std::vector<RestoreChoice> choices;
    // {owner, message} in the order they were met.
    Json warnings = Json::array();

    // Adds a choice; an identifier met before keeps its first route.
    void add(RestoreChoice choice);
    // The current route of `id`, or null.
    const RestoreChoice* route(const std::string& id) const;
    // The choices as the page gets them: {id, title, scope[, restart_required]}.
    Json page_choices() const;

private:
    std::map<std::string, std::size_t> routes_;
};

// A user error's own sentence, else `otherwise`.
std::string user_sentence_or(std::exception_ptr error, const std::string& otherwise);
// The read warning {owner, message} of a read that failed: a user error's own sentence, else one
// that sends the user to the backup and the logs.
Json read_warning(const std::string& owner, std::exception_ptr error);
// Appends an owner's result rows (nothing when they are not a list).
void append_owner_rows(Json& results, const Json& rows);

// Owners kept in their fixed order; owners of one place keep the order they were added in.
class RestoreOwners {
public:
    void add(RestoreOwner owner);
    // Every owner in restoration order.
    std::vector<const RestoreOwner*> in_order() const;
    // The owners whose rows make up the snapshot's `settings`, in the snapshot's order.
    std::vector<const RestoreOwner*> snapshot_order() const;
    // The owners that offer choices, in the order of the page's choices (after the power plan,
    // which comes first and is the bridge's own).
    std::vector<const RestoreOwner*> choice_order() const;
    // The owners that offer choices, in the order a selective restoration runs them; the power
    // plan runs before the first one for which selected_after_power answers true.
    std::vector<const RestoreOwner*> selection_order() const;
    const RestoreOwner* with_scope(const std::string& scope) const;
    // The owner whose choices have this route scope, or null.
    const RestoreOwner* with_route(const std::string& scope) const;
    bool has(RestoreOrder order) const;

private:
    std::multimap<int, RestoreOwner> owners_;
};

// Where an owner's rows stand in the snapshot's `settings`; nothing for an owner outside it.
std::optional<int> snapshot_rank(RestoreOrder order);
// Whether a selective restoration runs it after the power plan.
bool selected_after_power(RestoreOrder order);
// Whether its records are the user's own lasting choices, which a confirmed previous session
// may keep (the temporary game-session owners, QoS and profile automation are not).
bool manual_owner(RestoreOrder order);
// Whether a pending row stands for a change that is in place and lasting: "applied", or for the
// refresh-rate trial, whose row carries its record's state, "confirmed".
bool kept_as_applied(RestoreOrder order, const Json& row);

}  // namespace velqora
