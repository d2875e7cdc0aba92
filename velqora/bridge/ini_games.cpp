// The INI games' settings adapters as the bridge keeps them: one per game of the catalogue, in
// its order, each on <id>_options.json with its installation requirement; the gate scope of each
// one's offer; and each one's place among the restoration owners. Beside them VALORANT's second
// adapter, on the Riot frame-rate limits (valorant_fps.json), with its hooks into the VALORANT
// analysis and apply.
#include "velqora/base/errors.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/filesystem.hpp"
#include "velqora/services/discovery/game_installations.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/game_ini_adapter.hpp"
#include "velqora/services/game_config/valorant_limits.hpp"
#include "velqora/services/recovery/restore_selection.hpp"
#include "velqora/state/storage.hpp"

namespace velqora {

namespace {

using services::game_ini_options::GameIniOptions;

constexpr const char* GTA_LEGACY_UNCONFIRMED = "Instalação GTA V Legacy não confirmada.";
constexpr const char* GTA_ENHANCED = "Este adaptador exige GTA V Legacy. GTA V Enhanced permanece preservado.";
constexpr const char* FLAGS_INVALID_ID = "robloxflags:invalid";
constexpr const char* FLAGS_INVALID_SCOPE = "robloxflags_invalid";
constexpr const char* FLAGS_INVALID_TITLE = "Roblox · backup preservado para revisão";
constexpr const char* FLAGS_KEPT_TITLE = "Roblox · backup preservado";
constexpr const char* FLAGS_KEPT_MESSAGE =
    "O backup não passou na validação. Nenhum arquivo foi alterado ou apagado; envie o arquivo "
    "robloxflags_options.json para análise.";

constexpr const char* VALORANT_FPS = "valorant_fps";

// The gate sees an adapter only through its offer; `companions` renews the offers that go with
// it (VALORANT's Riot review and offer).
class IniOfferScope : public GameOfferScope {
public:
    IniOfferScope(GameIniOptions& adapter, std::function<void(const std::string& offer_id, double at)> companions)
        : adapter_(adapter), companions_(std::move(companions)) {}
    std::optional<Json> offer() override {
        if (!adapter_.offer) return std::nullopt;
        return Json{{"id", adapter_.offer->id}, {"at", adapter_.offer->at}};
    }
    void renew_offer(double at) override {
        if (!adapter_.offer) return;
        adapter_.offer->at = at;
        if (companions_) companions_(adapter_.offer->id, at);
    }

private:
    GameIniOptions& adapter_;
    std::function<void(const std::string&, double)> companions_;
};

// The Riot limits over VALORANT's two adapters and the bridge's Riot review; the bridge's
// authorize hook refuses nothing.
services::valorant_limits::ValorantLimits riot_limits(DesktopAPI& api) {
    return services::valorant_limits::ValorantLimits(api.platform(), *api.ini_game("valorant"), api.valorant_fps(),
                                                     api.offers().valorant_fps_review);
}

// An INI adapter's restoration owner: one choice per remaining key of its record, titled
// `title` + " · " + the key's title.
RestoreOwner ini_owner(GameIniOptions* adapter, RestoreOrder order, const std::string& title, const std::string& label,
                       const std::string& scope) {
    RestoreOwner owner;
    owner.order = order;
    owner.title = order == RestoreOrder::ini_games ? label : scope;
    owner.label = label;
    owner.restore = [adapter] { return adapter->restore(); };
    owner.pending = [adapter] { return adapter->pending(); };
    owner.scope = scope;
    owner.running = [adapter] { return adapter->running(); };
    owner.route.scope = scope;
    owner.route.label = scope;
    owner.route.choices = [adapter, scope, title] {
        std::vector<RestoreChoice> out;
        std::optional<Json> record;
        try {
            record = adapter->read();
        } catch (const AdjustmentError&) {
            // The flag journal kept for review is one choice that only explains.
            if (scope != "robloxflags") throw;
            out.push_back(RestoreChoice{FLAGS_INVALID_ID, FLAGS_INVALID_TITLE, FLAGS_INVALID_SCOPE, false, std::nullopt});
            return out;
        }
        if (!record || record->value("state", "") == "restored") return out;
        const std::string record_id = record->at("id").get<std::string>();
        for (const auto& key : services::restore_selection::remaining_keys(*record)) {
            out.push_back(RestoreChoice{scope + ":" + record_id + ":" + key, title + " · " + adapter->key_title(key),
                                        scope, false, key});
        }
        return out;
    };
    owner.route.restore = [adapter](const std::vector<std::string>& keys) { return adapter->restore(Json(keys)); };
    return owner;
}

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
    for (const auto& adapter : ini_games_) {
        std::function<void(const std::string&, double)> companions;
        if (adapter->game() == "valorant") {
            companions = [this](const std::string& offer_id, double at) {
                if (valorant_fps_) riot_limits(*this).renew(offer_id, at);
            };
        }
        game_scopes_.try_emplace(adapter->game(), std::make_shared<IniOfferScope>(*adapter, std::move(companions)));
    }
}

void DesktopAPI::add_ini_game_owners() {
    for (const auto& held : ini_games_) {
        GameIniOptions* adapter = held.get();
        add_restore_owner(ini_owner(adapter, RestoreOrder::ini_games, adapter->title(), adapter->title(), adapter->game()));
        if (adapter->game() != "robloxflags") continue;
        // Its explanation touches no file: the journal stays as it is for support.
        RestoreOwner kept;
        kept.order = RestoreOrder::ini_games;
        kept.title = FLAGS_INVALID_SCOPE;
        kept.label = FLAGS_INVALID_SCOPE;
        kept.restore = [] { return Json::array(); };
        kept.pending = [] { return Json::array(); };
        kept.route.scope = FLAGS_INVALID_SCOPE;
        kept.route.label = FLAGS_INVALID_SCOPE;
        kept.route.choices = [] { return std::vector<RestoreChoice>(); };
        kept.route.restore = [](const std::vector<std::string>&) {
            return Json::array({Json{{"title", FLAGS_KEPT_TITLE}, {"status", "failed"}, {"message", FLAGS_KEPT_MESSAGE}}});
        };
        add_restore_owner(std::move(kept));
    }
}

// ---- VALORANT's Riot frame-rate limits ----

void DesktopAPI::build_valorant_fps() {
    GameIniOptions* primary = ini_game("valorant");
    services::game_ini_options::AdapterOptions options;
    options.game = "valorant";
    options.journal = platform::path::join(data_dir_, std::string(VALORANT_FPS) + ".json");
    options.riot_fps = true;
    // Whichever running test the primary adapter has at the time of the call.
    options.running = [primary] { return primary->running(); };
    options.installed = [primary] { primary->ensure_installed(); };
    valorant_fps_ = std::make_unique<GameIniOptions>(platform_, std::move(options));
}

void DesktopAPI::add_valorant_fps_owner() {
    add_restore_owner(ini_owner(valorant_fps_.get(), RestoreOrder::valorant_fps, "VALORANT · limites Riot", "VALORANT",
                                VALORANT_FPS));
}

Json DesktopAPI::analyze_valorant_limits(const Json& data, const Json& hardware, const Json& preferences) {
    offers_.valorant_fps_review.reset();
    return riot_limits(*this).analyze(data, hardware, preferences);
}

Json DesktopAPI::apply_valorant_limits(const Json& token, const Json& selected, const Json& consent) {
    return riot_limits(*this).apply(token, selected, consent);
}

}  // namespace velqora
