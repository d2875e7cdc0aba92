#pragma once
// What this PC can still take, by area: the home screen's availability counters. The rules are
// pure functions on analysis rows and batch groups; `inventory` runs them over what its sources
// read (the Windows analysis, the read-only games batch, the restoration choices), checking
// between its stages whether the run is still wanted and publishing the areas found so far.
// Nothing here writes: every source reads.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"

namespace velqora::services::compatibility_inventory {

// Ends a run whose overview is no longer current (a newer generation, or a change holds the
// action lock). Not a failure: the run leaves no result and no fallback is tried.
class InventorySuperseded : public std::runtime_error {
public:
    InventorySuperseded() : std::runtime_error("inventory superseded") {}
};

// The game focus's session options: never counted as default Windows choices.
inline constexpr FixedSet<22> SESSION_ONLY = {{
    "window_animation", "menu_animation", "client_animation", "combo_animation", "tooltip_animation",
    "selection_fade", "menu_shadow", "menu_fade", "tooltip_fade", "drag_full_windows",
    "transparency", "game_mode", "user_game_capture", "game_dvr_policy", "delivery_peers",
    "windows_background_apps", "search_web", "diagnostic_required", "diagnostic_disabled", "typing_data",
    "online_speech", "recall_snapshots",
}};

inline constexpr std::string_view PROGRESS_WINDOWS = "Conferindo preferências do Windows…";
inline constexpr std::string_view PROGRESS_WINDOWS_DONE = "Windows e navegadores conferidos; verificando jogos e programas…";
inline constexpr std::string_view PROGRESS_GAMES = "Conferindo jogos e programas…";
inline constexpr std::string_view SCOPE = "Disponíveis para aplicar";
inline constexpr std::string_view FALLBACK_SCOPE = "Windows e navegadores conferidos";
inline constexpr std::string_view NOTE =
    "Contagem do lote principal. Opções avançadas desligadas por padrão são revisadas separadamente.";
inline constexpr std::string_view NOTE_PARTIAL = " Leitura parcial de jogos ou programas.";
inline constexpr std::string_view FALLBACK_NOTE =
    "Análise parcial: Windows e navegadores conferidos. Tente novamente para incluir jogos e programas.";
inline constexpr std::string_view BATCH_INCOMPLETE = "Jogos e programas: leitura incompleta.";
inline constexpr std::string_view RESTORATION_OWNER = "Restauração";
inline constexpr std::string_view RESTORATION_UNREAD = "Não foi possível conferir todos os backups.";
inline constexpr std::string_view PROFILE_COUNTS_FAILED = "Contagem de perfis indisponível; lote principal preservado.";
inline constexpr std::string_view BATCH_FAILED = "Lote complementar indisponível; Windows preservado.";

// Partial publication during the Windows analysis at most this often (monotonic seconds).
inline constexpr double PUBLISH_INTERVAL_S = 0.12;

// A browser row: its id begins with "chrome_", "edge_", "firefox_" or "brave_".
bool browser_row(std::string_view id);

// {ready, already, pending, unavailable, reasons}: a row counts under a status of "ready",
// "already" or "pending", otherwise (also without one) as unavailable with its reason
// {title, message}.
Json availability(const Json& rows);

// The Windows rows the page selects by default.
std::int64_t default_count(const Json& rows);
// The rows of the standard batch.
std::int64_t batch_ready_count(const Json& rows);
// The ready rows offered only in their own panels.
std::int64_t manual_ready_count(const Json& rows);

// The "windows" and "browsers" areas of the Windows analysis's rows, in that order.
Json windows_areas(const Json& rows);

// The area of one group of the read-only batch. A work group ("work_" + program) also counts
// the Windows rows its program's catalogue entry names (`program_settings`, a list of row ids).
Json group_area(const Json& group, const Json& windows_rows, const Json& program_settings = Json::array());

struct Sources {
    // Raises InventorySuperseded when the run is no longer wanted; absent: never.
    std::function<void()> check;
    // Makes the areas so far visible as a partial overview with a progress text; absent: nothing.
    std::function<void(const Json& areas, std::string_view scope)> publish;
    // The monotonic clock the publication is throttled on.
    std::function<double()> monotonic;
    // The Windows analysis's rows; `progress` gets the rows so far after each analysed one.
    std::function<Json(const std::function<void(const Json& rows)>& progress)> windows_rows;
    // The machine context the guided profiles present the rows with; may fail.
    std::function<Json()> profile_context;
    // The games and programs of the read-only batch: {games, warning}; raises on failure.
    // Absent while the program has no batch: no game or program area is counted.
    std::function<Json()> batch;
    // A work program's catalogue entry's Windows rows (its `settings`); absent: none.
    std::function<Json(const std::string& program)> program_settings;
    // The restoration choices' count and read warnings; raises when they cannot be read.
    struct Restoration {
        std::int64_t count = 0;
        Json warnings = Json::array();
    };
    std::function<Restoration()> restoration;
    // The catalogue total (control_catalog::counts) and the last restoration's summary or null.
    std::int64_t total = 0;
    Json last_restore = nullptr;
};

// The inventory result. Raises InventorySuperseded; a failing Windows analysis propagates.
Json inventory(const Sources& sources);

// Windows and browsers only, marked partial: what the overview shows when the inventory failed.
Json windows_fallback(const Sources& sources);

}  // namespace velqora::services::compatibility_inventory
