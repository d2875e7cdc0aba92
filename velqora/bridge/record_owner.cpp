/*
 * Wraps an adapter's callbacks in a RestoreOwner. The adapter moves into shared storage that each
 * lambda holds, so it lives as long as any of them. Choices come from a fresh read on each call.
 */
#include "velqora/bridge/record_owner.hpp"

#include <memory>
#include <utility>
#include <vector>

#include "velqora/services/recovery/restore_selection.hpp"

namespace velqora {

RestoreOwner record_owner(RestoreOrder order, const std::string& name, std::string label, const std::string& choice_title,
                          RecordAdapter adapter) {
    auto a = std::make_shared<RecordAdapter>(std::move(adapter));
    RestoreOwner owner;
    owner.order = order;
    owner.title = name;
    owner.label = std::move(label);
    // Null asks for every remaining key; route.restore passes a list instead, so an empty
    // selection arrives as [] and not as null.
    owner.restore = [a] { return a->restore(Json()); };
    owner.pending = [a] { return a->pending(); };
    owner.scope = name;
    owner.running = [a] { return a->running(); };
    owner.route.scope = name;
    owner.route.label = name;
    owner.route.choices = [a, name, choice_title] {
        std::vector<RestoreChoice> out;
        const auto record = a->read();
        // A record with no "state" counts as not restored, so its keys are still offered.
        if (!record || record->value("state", "") == "restored") return out;
        const std::string record_id = record->at("id").get<std::string>();
        for (const auto& key : services::restore_selection::remaining_keys(*record)) {
            out.push_back(RestoreChoice{name + ":" + record_id + ":" + key, choice_title + a->key_title(key), name, false, key});
        }
        return out;
    };
    owner.route.restore = [a](const std::vector<std::string>& keys) { return a->restore(Json(keys)); };
    return owner;
}

}  // namespace velqora
