#pragma once
// The pieces of the PC analysis that depend on nothing but what was read: the power-plan rule
// with its sentence, the conservative values a failed complementary read stands in for, the
// marks the analysis puts on the Windows rows, the optional rows it appends, and the counts of
// its summary. The bridge's analysis request reads the machine and strings these together.
#include <cstddef>
#include <optional>
#include <string>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora::services::pc_analysis {

// ---- power plan ----

inline constexpr const char* REASON_PENDING = "Há um ajuste registrado. Confira Restauração antes de aplicar outro.";
inline constexpr const char* REASON_NO_BALANCED = "Equilibrado não está disponível. Nenhum plano será criado.";
inline constexpr const char* REASON_SAVER_KEPT =
    "Economia preservada: o PC está na bateria ou a tomada não foi confirmada.";
inline constexpr const char* REASON_CURRENT_KEPT = "Plano atual preservado. Troca opcional.";
inline constexpr const char* REASON_OFFER_BALANCED = "Equilibrado combina desempenho e consumo de energia.";
inline constexpr const char* REASON_BALANCED_ACTIVE = "O plano Equilibrado já está ativo. Não precisa trocar.";

// What the analysis proposes for the power plan: whether to offer Balanced, and the sentence.
struct PowerChoice {
    bool offer_balanced = false;
    std::string reason;
};

// The first of the six rules that holds for a power state (`inspect` of the power-plan
// adjustment: `plans` identity to name, `current`, `pending`, `plugged`).
PowerChoice power_choice(const Json& state);

// The state that stands for one that could not be read: nothing pending, no plan, nothing
// active, mains unknown.
Json unreadable_power_state();

// ---- conservative values ----

inline constexpr const char* UNCONFIRMED_SYSTEM = "Sistema não confirmado";
inline constexpr const char* ADMIN_READY_MESSAGE =
    "Compatível; escolha opcional. Administrador somente para aplicar/restaurar.";

// The inventory facts a compatibility snapshot reads, from the static inventory as JSON.
compatibility::InventoryFacts inventory_facts(const Json& inventory);
// The power facts a compatibility snapshot reads, from a power state.
compatibility::PowerFacts power_facts(const Json& state);

// The context used when the compatibility snapshot failed: nothing known of Windows, not
// supported, and the hardware figures of the inventory; mains unknown.
Json conservative_context(const Json& inventory);

// The storage report that stands for one that could not be collected.
Json unavailable_storage();
// Whether the inventory already holds a storage report.
bool has_storage_report(const Json& inventory);

// The hardware tier record of the context's figures (an analysis without a profile).
Json context_hardware(const Json& context);

// The placeholder of the optional session rows when they could not be analysed.
Json session_placeholder();
// The one row of a partial analysis whose Windows adjustments could not be analysed.
Json windows_placeholder();

// ---- rows ----

// Every row gets `diagnostic_context` (the context's Windows family, or UNCONFIRMED_SYSTEM); a
// ready row that needs administrator rights gets ADMIN_READY_MESSAGE as its message.
void mark_windows_rows(Json& rows, const Json& context);

// Whether an id is one of the optional rows of a general or game analysis: the game-focus
// preferences and the session and service rows.
bool optional_id(const std::string& id);

// Appends `extra` (rows of the game-focus lists not yet present, already through the profile's
// recommendation) and then `session` (the session and service rows) to `rows`; lists every
// optional id present and not yet in the profile's `settings` there (when there is a profile);
// every optional row becomes optional, not recommended and not enabled by default.
void append_optional_rows(Json& rows, const Json& extra, const Json& session, Json& profile);

// The Windows rows of `windows` whose id is in a game-focus list and absent from `rows`.
Json missing_focus_rows(const Json& windows, const Json& rows);

// {catalog, ready, recommended, already, unavailable, pending, manual} over the final rows;
// `recommended` counts the ready rows the automatic plan (`plan`, its `selected` ids) preselects.
Json settings_summary(const Json& rows, const Json& plan, std::size_t catalogue_size);

}  // namespace velqora::services::pc_analysis
