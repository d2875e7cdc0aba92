// The Minecraft Java options adapter as the bridge keeps it: one on minecraft_options.json, its
// folder found by the adapter itself, and the Sodium adapter on sodium_options.json riding on
// its folder and running probe; each in its place among the restoration owners with the choices
// of its record's remaining options; the Minecraft offer as a scope of the restore-point gate, and
// the state of its card on the games page.
#include "velqora/bridge/record_owner.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/game_config/minecraft_adapter.hpp"
#include "velqora/services/game_config/minecraft_runtime.hpp"
#include "velqora/services/game_config/sodium_options.hpp"

namespace velqora {

namespace {

// The gate sees the adapter through its offer; a point created for it renews the offer of the
// companion mod that the same analysis made, so both count from the binding.
class MinecraftOfferScope : public GameOfferScope {
public:
    MinecraftOfferScope(services::minecraft_options::MinecraftOptions& adapter, DesktopAPI& api)
        : adapter_(adapter), api_(api) {}
    std::optional<Json> offer() override {
        if (!adapter_.offer) return std::nullopt;
        return Json{{"id", adapter_.offer->id}, {"at", adapter_.offer->at}};
    }
    void renew_offer(double at) override {
        if (!adapter_.offer) return;
        adapter_.offer->at = at;
        const auto& bound = api_.offers().minecraft_mod_offer;
        auto& sodium = api_.sodium().offer;
        if (bound && sodium && bound->value("id", Json()) == adapter_.offer->id &&
            bound->value("mod_id", Json()) == sodium->id) {
            sodium->at = at;
        }
    }

private:
    services::minecraft_options::MinecraftOptions& adapter_;
    DesktopAPI& api_;
};

}  // namespace

void DesktopAPI::add_minecraft_scope() {
    // A scope a caller gave keeps its place.
    game_scopes_.try_emplace("minecraft", std::make_shared<MinecraftOfferScope>(*minecraft_, *this));
}

std::string DesktopAPI::minecraft_card_state() {
    namespace runtime = services::minecraft_runtime;
    auto& adapter = *minecraft_;
    // Each verify_saved compares every remaining option with its written value by its file's own
    // equivalence.
    const auto unrestored = [](const std::optional<Json>& record) {
        return record && record->value("state", "") != "restored";
    };
    const auto in_place = [](const std::optional<Json>& record, const Json& check) {
        return record->value("state", "") == "applied" && check.value("state", "") == "saved";
    };
    const auto record = adapter.read();
    const auto sodium = sodium_->read();
    if (!unrestored(record) && !unrestored(sodium)) return "available";
    if (unrestored(record) && !in_place(record, adapter.verify_saved())) return "review";
    if (unrestored(sodium) && !in_place(sodium, sodium_->verify_saved())) return "review";
    // The values are in place; the running client tells whether the game uses them.
    const auto active = runtime::active_folder(platform_);
    if (!active) return "saved";
    const std::string folder = unrestored(record) ? record->at("root").get<std::string>() : adapter.root_folder();
    return runtime::folder_key(*active) == runtime::folder_key(folder) ? "optimized" : "review";
}

void DesktopAPI::build_minecraft() {
    services::minecraft_options::AdapterOptions options;
    options.journal = platform::path::join(data_dir_, services::minecraft_options::JOURNAL_FILE);
    minecraft_ = std::make_unique<services::minecraft_options::MinecraftOptions>(platform_, std::move(options));
    services::minecraft_options::MinecraftOptions* game = minecraft_.get();
    services::sodium_options::SodiumConfig sodium;
    sodium.journal = platform::path::join(data_dir_, services::sodium_options::JOURNAL_FILE);
    sodium.root = [game] { return game->root_folder(); };
    sodium.running = [game] { return game->running(); };
    sodium.pin = [game](const std::string& folder) { game->pin_root(folder); };
    sodium_ = std::make_unique<services::sodium_options::SodiumOptions>(platform_, std::move(sodium));
}

void DesktopAPI::add_minecraft_owner() {
    services::minecraft_options::MinecraftOptions* adapter = minecraft_.get();
    add_restore_owner(record_owner(RestoreOrder::minecraft, "minecraft", "Minecraft", "Minecraft Java · ",
                                   {[adapter] { return adapter->read(); },
                                    [adapter](const Json& keys) { return adapter->restore(keys); },
                                    [adapter] { return adapter->pending(); }, [adapter] { return adapter->running(); },
                                    services::minecraft_options::MinecraftOptions::key_title}));
}

void DesktopAPI::add_sodium_owner() {
    services::sodium_options::SodiumOptions* adapter = sodium_.get();
    add_restore_owner(record_owner(RestoreOrder::sodium, "sodium", "Sodium", "Sodium · ",
                                   {[adapter] { return adapter->read(); },
                                    [adapter](const Json& keys) { return adapter->restore(keys); },
                                    [adapter] { return adapter->pending(); }, [adapter] { return adapter->running(); },
                                    services::sodium_options::SodiumOptions::key_title}));
}

}  // namespace velqora
