// The INI games' settings adapters as the bridge keeps them: one per game of the catalogue, in
// its order, each on <id>_options.json with its installation requirement; the gate scope of each
// one's offer; and each one's place among the restoration owners.
#include "velqora/base/errors.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {

namespace {

using services::game_ini_options::GameIniOptions;

constexpr const char* GTA_LEGACY_UNCONFIRMED = "Instalação GTA V Legacy não confirmada.";
constexpr const char* GTA_ENHANCED = "Este adaptador exige GTA V Legacy. GTA V Enhanced permanece preservado.";

// The gate sees an adapter only through its offer.
class IniOfferScope : public GameOfferScope {
public:
    explicit IniOfferScope(GameIniOptions& adapter) : adapter_(adapter) {}
    std::optional<Json> offer() override {
        if (!adapter_.offer) return std::nullopt;
        return Json{{"id", adapter_.offer->id}, {"at", adapter_.offer->at}};
    }
    void renew_offer(double at) override {
        if (adapter_.offer) adapter_.offer->at = at;
    }

private:
    GameIniOptions& adapter_;
};

}  // namespace

void DesktopAPI::require_gta_legacy_installation() {
    require_game_installation("gta");
    const auto locations = game_installations_->locations();
    const auto at = locations.find("gta");
    if (at == locations.end()) throw AdjustmentError(GTA_LEGACY_UNCONFIRMED);
    const std::string exe = platform::path::join(at->second, "GTA5.exe");
    try {
        storage::validate_chain(platform_.fs(), exe);
        const auto st = platform_.fs().stat_nofollow(exe);
        if (!st.exists || st.is_directory || st.is_reparse()) throw AdjustmentError(GTA_ENHANCED);
    } catch (const platform::FsError&) {
        throw AdjustmentError(GTA_ENHANCED);
    }
}

services::game_ini_options::GameIniOptions* DesktopAPI::ini_game(std::string_view id) {
    for (const auto& adapter : ini_games_) {
        if (adapter->game() == id) return adapter.get();
    }
    return nullptr;
}

void DesktopAPI::build_ini_games() {
    for (const auto& [id, title] : services::adapter_catalog::NAMES) {
        services::game_ini_options::AdapterOptions options;
        options.game = std::string(id);
        options.journal = platform::path::join(data_dir_, options.game + "_options.json");
        const std::string game = options.game;
        options.installed = [this, game] {
            if (game == "gta") {
                require_gta_legacy_installation();
            } else if (analysis_sources_.game_installation) {
                analysis_sources_.game_installation(game);
            } else {
                require_game_installation(game);
            }
        };
        ini_games_.push_back(std::make_unique<GameIniOptions>(platform_, std::move(options)));
    }
}

void DesktopAPI::add_ini_game_scopes() {
    // A scope a caller gave for the same id keeps its place.
    for (const auto& adapter : ini_games_) game_scopes_.try_emplace(adapter->game(), std::make_shared<IniOfferScope>(*adapter));
}

void DesktopAPI::add_ini_game_owners() {
    for (const auto& held : ini_games_) {
        GameIniOptions* adapter = held.get();
        const std::string id = adapter->game();
        const std::string title = adapter->title();
        RestoreOwner owner;
        owner.order = RestoreOrder::ini_games;
        owner.title = title;
        owner.label = title;
        owner.restore = [adapter] { return adapter->restore(); };
        owner.pending = [adapter] { return adapter->pending(); };
        owner.scope = id;
        owner.running = [adapter] { return adapter->running(); };
        owner.route.scope = id;
        owner.route.label = id;
        owner.route.choices = [adapter, id, title] {
            std::vector<RestoreChoice> out;
            const auto record = adapter->read();
            if (!record || record->value("state", "") == "restored") return out;
            const std::string record_id = record->at("id").get<std::string>();
            for (const auto& key : services::restore_selection::remaining_keys(*record)) {
                out.push_back(RestoreChoice{id + ":" + record_id + ":" + key, title + " · " + adapter->key_title(key), id,
                                            false, key});
            }
            return out;
        };
        owner.route.restore = [adapter](const std::vector<std::string>& keys) { return adapter->restore(Json(keys)); };
        add_restore_owner(std::move(owner));
    }
}

}  // namespace velqora
