// The optimization overview: the availability counters are computed on their own thread, never
// under the action lock, published in part while they are computed, cached for 30 s and thrown
// away as soon as a change moves the overview's generation.
//
// Every overview field (cache, partial result, progress, the running flag and the run's two
// callbacks) is read and replaced under state_lock_, which is never held while a service runs:
// readers get copies, a callback is copied out before it is called. Whether the action lock is
// held is only looked at, never taken.
#include <string>
#include <system_error>
#include <utility>

#include "velqora/base/errors.hpp"
#include "velqora/base/logging.hpp"
#include "velqora/bridge/installed_game_batch.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/host/threads.hpp"
#include "velqora/services/analysis/control_catalog.hpp"
#include "velqora/services/analysis/pc_analysis.hpp"
#include "velqora/services/game_config/compatibility_inventory.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora {

namespace {

namespace inv = services::compatibility_inventory;

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.overview"); }

constexpr const char* OVERVIEW_THREAD = "Velqora-optimization-overview";
constexpr const char* INVALID_FORCE = "Atualização inválida.";
constexpr const char* STARTING = "Atualizando disponibilidade em segundo plano…";
constexpr const char* UPDATED = "Disponibilidade atualizada.";
constexpr const char* RETRY = "A atualização será repetida.";

Json paused() { return Json{{"paused", true}}; }

Json refreshing(Json cache) {
    cache["refreshing"] = true;
    return cache;
}

bool of_generation(const std::optional<Json>& value, std::uint64_t generation) {
    return value && value->is_object() && value->value("generation", Json()) == Json(generation);
}

}  // namespace

bool DesktopAPI::overview_current(std::uint64_t generation) const {
    if (action_busy()) return false;
    std::lock_guard lock(state_lock_);
    return overview_.generation == generation && !overview_.stopped && accepting_;
}

Json DesktopAPI::optimization_overview(const Json& force) {
    // 1.
    if (!force.is_boolean()) throw AdjustmentError(INVALID_FORCE);
    // 2.
    if (action_busy()) return paused();
    const double now = platform_.clock().monotonic();
    std::optional<Json> cache;
    std::optional<Json> partial;
    double at = 0;
    bool running = false;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_lock_);
        cache = overview_.cache;
        partial = overview_.partial;
        at = overview_.at;
        running = overview_.running;
        generation = overview_.generation;
    }
    // 3.
    if (running && of_generation(partial, generation)) return *partial;
    // 4.
    if (!of_generation(cache, generation)) cache.reset();
    const bool fresh = cache && at > 0 && now - at >= 0 && now - at < OVERVIEW_FRESH_S;
    if (cache) {
        // 5.
        if (running) return refreshing(std::move(*cache));
        // 6.
        if (!fresh || force.get<bool>()) {
            if (!start_optimization_overview_refresh()) return paused();
            return refreshing(std::move(*cache));
        }
        // 7.
        return *cache;
    }
    // 8.
    if (!start_optimization_overview_refresh()) return paused();
    std::lock_guard lock(state_lock_);
    if (of_generation(overview_.partial, overview_.generation)) return *overview_.partial;
    return paused();
}

Json DesktopAPI::optimization_overview_progress() {
    std::lock_guard lock(state_lock_);
    const auto& progress = overview_.progress;
    if (of_generation(progress, overview_.generation) &&
        (overview_.running || progress->value("complete", Json()) == Json(true))) {
        return *progress;
    }
    return Json::object();
}

bool DesktopAPI::start_optimization_overview_refresh() {
    // 1.
    if (action_busy()) return false;
    std::lock_guard threads(overview_thread_mutex_);
    {
        std::lock_guard lock(state_lock_);
        if (overview_.stopped || !accepting_) return false;
        // 2.
        if (overview_.running) return true;
    }
    // The previous run cleared `running` with its result, so its thread may still be ending: it
    // is joined before `running` is set again, or its last clearing would end the new run's flag.
    if (overview_thread_.joinable()) overview_thread_.join();
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(state_lock_);
        if (overview_.stopped || !accepting_) return false;
        overview_.running = true;
        // 3.
        generation = overview_.generation;
        overview_.progress = Json{{"generation", generation}, {"scope", STARTING}};
    }
    // 4.
    try {
        overview_thread_ = logging::start_thread(OVERVIEW_THREAD, [this, generation] {
            try {
                compute_optimization_overview(generation);
            } catch (const std::exception& e) {
                // 5.
                log()->error("Não foi possível atualizar o inventário de otimizações em segundo plano. ({})", e.what());
                std::lock_guard lock(state_lock_);
                overview_.progress = Json{{"generation", generation}, {"scope", RETRY}, {"complete", true}};
            }
            std::lock_guard lock(state_lock_);
            overview_.running = false;
        });
    } catch (const std::system_error&) {
        {
            std::lock_guard lock(state_lock_);
            overview_.running = false;
        }
        log()->error("Não foi possível iniciar a atualização do inventário em segundo plano.");
        return false;
    }
    return true;
}

void DesktopAPI::stop_overview() {
    {
        std::lock_guard lock(state_lock_);
        overview_.stopped = true;
    }
    std::lock_guard threads(overview_thread_mutex_);
    if (overview_thread_.joinable()) overview_thread_.join();
}

void DesktopAPI::compute_optimization_overview(std::uint64_t generation) {
    // 1.
    {
        std::lock_guard lock(state_lock_);
        overview_.partial.reset();
        overview_.progress = Json{{"generation", generation}, {"scope", inv::PROGRESS_WINDOWS}};
    }
    const std::int64_t total = services::control_catalog::counts()["total"].get<std::int64_t>();
    // 2.
    {
        std::lock_guard lock(state_lock_);
        overview_.check = [this, generation] {
            if (!overview_current(generation)) throw inv::InventorySuperseded();
        };
        overview_.publish = [this, generation, total](const Json& areas, std::string_view scope) {
            Json given = Json::array();
            std::int64_t remaining = 0;
            for (const auto& area : areas) {
                if (!area.is_object() || !area.contains("id")) continue;
                if (const auto it = area.find("remaining"); it != area.end() && jsonutil::is_whole(*it)) {
                    remaining += it->get<std::int64_t>();
                }
                given.push_back(area);
            }
            Json partial = Json{{"generation", generation}, {"total", total},     {"remaining", remaining},
                                {"areas", std::move(given)}, {"partial", true}, {"refreshing", true},
                                {"scope", scope}};
            std::lock_guard lock(state_lock_);
            if (overview_.generation != generation) return;
            overview_.partial = std::move(partial);
            overview_.progress = Json{{"generation", generation}, {"remaining", remaining}, {"scope", scope}};
        };
    }
    // 6, whatever happens below.
    struct Uninstall {
        DesktopAPI& api;
        ~Uninstall() {
            std::lock_guard lock(api.state_lock_);
            api.overview_.publish = [](const Json&, std::string_view) {};
            api.overview_.check = nullptr;
        }
    } uninstall{*this};

    inv::Sources sources;
    sources.check = [this] {
        std::function<void()> check;
        {
            std::lock_guard lock(state_lock_);
            check = overview_.check;
        }
        if (check) check();
    };
    sources.publish = [this](const Json& areas, std::string_view scope) {
        std::function<void(const Json&, std::string_view)> publish;
        {
            std::lock_guard lock(state_lock_);
            publish = overview_.publish;
        }
        if (publish) publish(areas, scope);
    };
    sources.monotonic = [this] { return platform_.clock().monotonic(); };
    sources.windows_rows = overview_sources_.windows_rows;
    sources.profile_context = [this] {
        // Between the Windows areas, published by now, and the games and programs.
        platform_.checkpoint("overview.windows");
        const std::optional<Json> kept = kept_static_inventory();
        if (!kept) return services::compatibility::snapshot(platform_);
        return services::compatibility::snapshot(platform_, services::pc_analysis::inventory_facts(*kept));
    };
    // The read-only preparation of the installed-games batch: what the main batch would offer,
    // counted on copies, asking the check before each game.
    sources.batch = overview_sources_.batch;
    if (!sources.batch) {
        sources.batch = [this, check = sources.check] { return installed_game_batch::prepare(*this, true, false, check); };
    }
    sources.restoration = [this] {
        RestoreChoices reading = restore_choices();
        return inv::Sources::Restoration{static_cast<std::int64_t>(reading.choices.size()), std::move(reading.warnings)};
    };
    sources.total = total;
    sources.last_restore = last_restore_summary();

    // 3.
    Json result;
    try {
        result = inv::inventory(sources);
    } catch (const inv::InventorySuperseded&) {
        return;
    } catch (const std::exception& e) {
        log()->error("Inventário parcial; falha detalhada para diagnóstico. ({})", e.what());
        result = inv::windows_fallback(sources);
    }
    // 4.
    if (!overview_current(generation)) return;
    // 5.
    result["generation"] = generation;
    const Json remaining = result.value("remaining", Json(0));
    set_overview_cache(std::move(result));
    // The run ends with its complete progress: a reader that sees it complete is served the
    // result, not the last partial one.
    std::lock_guard lock(state_lock_);
    overview_.progress = Json{{"generation", generation}, {"remaining", remaining}, {"scope", UPDATED}, {"complete", true}};
    overview_.running = false;
}

}  // namespace velqora
