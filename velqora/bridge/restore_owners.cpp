#include "velqora/bridge/restore_owners.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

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

constexpr RestoreOrder MANUAL[] = {
    RestoreOrder::companions,   RestoreOrder::cpu_power, RestoreOrder::display,       RestoreOrder::user_adjustments,
    RestoreOrder::work_priority, RestoreOrder::work_energy, RestoreOrder::vscode,     RestoreOrder::obs,
    RestoreOrder::work_internal, RestoreOrder::startup,   RestoreOrder::minecraft,    RestoreOrder::sodium,
    RestoreOrder::roblox,       RestoreOrder::valorant_fps, RestoreOrder::ini_games,
};

}  // namespace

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

void RestoreOwners::add(RestoreOwner owner) {
    if (!owner.restore) throw std::logic_error("restore owner without restore: " + owner.title);
    if (!owner.scope.empty() && (!owner.running || with_scope(owner.scope) != nullptr)) {
        throw std::logic_error("restore owner scope without running test, or taken twice: " + owner.scope);
    }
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

const RestoreOwner* RestoreOwners::with_scope(const std::string& scope) const {
    for (const auto& [order, owner] : owners_) {
        if (!scope.empty() && owner.scope == scope) return &owner;
    }
    return nullptr;
}

bool RestoreOwners::has(RestoreOrder order) const { return owners_.count(static_cast<int>(order)) > 0; }

}  // namespace velqora
