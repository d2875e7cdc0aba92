#pragma once
// The owners of recorded changes as whole restoration, the pending snapshot and the previous
// session's recovery walk them. An owner takes part by being registered at its place: a service
// that is not built has no owner, and the one that builds it adds it in the bridge's constructor.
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
};

// An owner with only a title, its restore and its pending rows.
RestoreOwner journal_owner(RestoreOrder order, std::string title, std::function<Json()> restore,
                           std::function<Json()> pending);

// Owners kept in their fixed order; owners of one place keep the order they were added in.
class RestoreOwners {
public:
    void add(RestoreOwner owner);
    // Every owner in restoration order.
    std::vector<const RestoreOwner*> in_order() const;
    // The owners whose rows make up the snapshot's `settings`, in the snapshot's order.
    std::vector<const RestoreOwner*> snapshot_order() const;
    const RestoreOwner* with_scope(const std::string& scope) const;
    bool has(RestoreOrder order) const;

private:
    std::multimap<int, RestoreOwner> owners_;
};

// Where an owner's rows stand in the snapshot's `settings`; nothing for an owner outside it.
std::optional<int> snapshot_rank(RestoreOrder order);
// Whether its records are the user's own lasting choices, which a confirmed previous session
// may keep (the temporary game-session owners, QoS and profile automation are not).
bool manual_owner(RestoreOrder order);

}  // namespace velqora
