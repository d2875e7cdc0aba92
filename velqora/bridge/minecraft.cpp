// The Minecraft Java options adapter as the bridge keeps it: one on minecraft_options.json, its
// folder found by the adapter itself, and its place among the restoration owners with the
// choices of its record's remaining options.
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/recovery/restore_selection.hpp"

namespace velqora {

void DesktopAPI::build_minecraft() {
    services::minecraft_options::AdapterOptions options;
    options.journal = platform::path::join(data_dir_, services::minecraft_options::JOURNAL_FILE);
    minecraft_ = std::make_unique<services::minecraft_options::MinecraftOptions>(platform_, std::move(options));
}

void DesktopAPI::add_minecraft_owner() {
    services::minecraft_options::MinecraftOptions* adapter = minecraft_.get();
    RestoreOwner owner;
    owner.order = RestoreOrder::minecraft;
    owner.title = "minecraft";
    owner.label = "Minecraft";
    owner.restore = [adapter] { return adapter->restore(); };
    owner.pending = [adapter] { return adapter->pending(); };
    owner.scope = "minecraft";
    owner.running = [adapter] { return adapter->running(); };
    owner.route.scope = "minecraft";
    owner.route.label = "minecraft";
    owner.route.choices = [adapter] {
        std::vector<RestoreChoice> out;
        const auto record = adapter->read();
        if (!record || record->value("state", "") == "restored") return out;
        const std::string record_id = record->at("id").get<std::string>();
        for (const auto& key : services::restore_selection::remaining_keys(*record)) {
            out.push_back(RestoreChoice{"minecraft:" + record_id + ":" + key,
                                        "Minecraft Java · " + services::minecraft_options::MinecraftOptions::key_title(key),
                                        "minecraft", false, key});
        }
        return out;
    };
    owner.route.restore = [adapter](const std::vector<std::string>& keys) { return adapter->restore(Json(keys)); };
    add_restore_owner(std::move(owner));
}

}  // namespace velqora
