/*
 * Decides which adjustment rows a usage profile proposes on this computer, and explains each
 * choice in Portuguese. profile_for turns an id into a profile object; profile_context combines it
 * with hardware, power and load data into a tier and guidance texts. recommend_profile uses that
 * tier to mark each row with a recommendation and a reason, and profile_rows narrows the marked
 * list for some profiles. profile_complete then judges from such rows whether anything is left to
 * do. Data passes between the steps as Json, and the functions keep no state between calls.
 */
#include "velqora/services/tuning/game_profiles.hpp"

#include <algorithm>
#include <set>
#include <span>
#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_session/live_safety.hpp"

namespace velqora::services::game_profiles {

namespace {

// note opens the details list, while summary is returned in a field of its own.
struct Guidance {
    std::string_view note;
    std::string_view summary;
};

// Keyed by profile id. An id without an entry is tolerated: profile_context then leaves out the
// note and returns an empty summary.
constexpr FixedMap<Guidance, 7> GUIDANCE = {{{
    {"both", {"Combina Modo de Jogo e interface prática. Preserva rolagem, arraste, chamadas, gravação e apps de trabalho.",
     "Windows mais leve para trabalhar e jogar. Energia e jogos têm revisão própria."}},
    {"work", {"Simplifica animações para trabalhar. Preserva rolagem, arraste, gravação, chamadas e aplicativos abertos.",
     "Mais leve para trabalhar, com chamadas e aplicativos preservados."}},
    {"gaming", {"Prioriza o Modo de Jogo e simplifica efeitos da interface. Preserve apps necessários ao jogo e revise antes de aplicar.",
     "Menos efeitos no Windows para acompanhar suas partidas."}},
    {"competitive", {"Prioriza resposta da interface. Aceleração do mouse e atalhos de acessibilidade são escolhas pessoais, não serão marcados automaticamente.",
     "Interface direta para manter o foco na partida."}},
    {"esports", {"Prioriza resposta da interface, preservando aplicativos de transmissão.",
     "Interface leve para acompanhar partidas e transmissões."}},
    {"balanced", {"Prioriza uma interface simples, preservando rolagem e arraste. Distâncias de renderização/simulação dependem do jogo e continuam para revisão manual.",
     "Uma rotina mais leve, preservando a navegação confortável."}},
    {"story", {"Simplifica menus e dicas, preservando animações de aplicativos, rolagem e arraste. Texturas e distância de visão precisam de dados do jogo e da memória da GPU.",
     "Menos distrações para explorar seus jogos."}}
}}};

// Looked up with the final tier, after the incomplete-hardware and busy-live replacements, so a
// strong machine under a busy live gets the note of the weaker tier.
constexpr FixedMap<std::string_view, 4> TIER_NOTES = {{{
    {"fraco", "Prioriza menos efeitos e revisão de memória; preserve ferramentas usadas na sua tarefa."},
    {"medio", "Equilibra efeitos e recursos; opções visuais adicionais continuam para sua escolha."},
    {"forte", "Preserva mais efeitos. Ter um PC forte não exige aplicar mais ajustes."},
    {"desconhecido", "Dados incompletos: não presume que o PC é médio ou forte."}
}}};

constexpr std::string_view LABEL_INCOMPLETE = "Hardware incompleto · seleção conservadora";
constexpr std::string_view LABEL_BUSY_LIVE = "Live com CPU ocupada · proposta mais leve";
// Starts with a semicolon because it is appended to the reason the hardware profile already gave.
constexpr std::string_view REASON_BUSY_LIVE = "; CPU acima de 85% nesta amostra";
constexpr double BUSY_LIVE_CPU_PERCENT = 85.0;

constexpr std::string_view DETAIL_LIVE =
    "Proteção de lives ativa: câmera, microfone, captura e páginas da transmissão são preservados.";
constexpr std::string_view DETAIL_BATTERY = "Na bateria: mantém economia quando ativa e não propõe alto desempenho.";
constexpr std::string_view DETAIL_POWER_UNKNOWN =
    "Alimentação desconhecida: planos de alto desempenho não são recomendados.";
constexpr std::string_view DETAIL_PRESSURE =
    "Pouca RAM disponível em três amostras: confira apps e abas antes de iniciar sua tarefa. Nenhum app será fechado sozinho.";
constexpr std::string_view DETAIL_LOW_RAM =
    "Até 8 GB de RAM: vale revisar abas e apps; a capacidade não comprova falta de memória durante o jogo.";
constexpr std::string_view DETAIL_NO_PRESSURE =
    "Sem pressão de memória confirmada: não propõe suspensão de abas por esse motivo.";
constexpr std::string_view DETAIL_WORK_TABS =
    "Abas e tarefas de navegador são preservadas na seleção de trabalho. Energia e inicialização continuam para revisão separada.";
constexpr std::string_view DETAIL_WORK_LAST = "Os controles do programa são opcionais e aparecem na revisão abaixo.";
constexpr std::string_view DETAIL_LAST = "Este perfil ajusta o Windows. As opções dos jogos têm análise e autorização separadas.";

// The reasons from here on are candidates for step 7 of recommend_profile, where the first
// matching condition picks one. Their order here has no effect.
constexpr std::string_view REASON_UNAVAILABLE = "Estado indisponível; não será alterado.";
constexpr std::string_view REASON_NOT_ALLOWED =
    "Pode marcar para aplicar. A seleção inicial deste perfil preserva esta preferência.";
constexpr std::string_view REASON_MANUAL =
    "Compatível com este Windows, mas exige escolha específica. Políticas administrativas também pedem administrador para aplicar e restaurar.";
constexpr std::string_view REASON_GAME_MODE_EXPERIMENTAL =
    "Modo de Jogo recomendado para jogos. Mecanismo de Registro em revisão: confira o resultado no Windows.";
constexpr std::string_view REASON_EXPERIMENTAL =
    "Mecanismo de Registro em revisão. Não selecionado automaticamente; escolha manual e validação nativa necessárias.";
constexpr std::string_view REASON_OPTIONAL =
    "Compatível e selecionada para revisão. Desmarque se preferir manter esta configuração.";
constexpr std::string_view REASON_GAME_MODE = "Modo de Jogo compatível e ainda desativado neste Windows.";
constexpr std::string_view REASON_ACTIVE_EFFECT =
    "Este efeito está ativo neste PC. Pode simplificar a interface; desmarque se quiser mantê-lo.";
constexpr std::string_view REASON_SLEEPING_TABS =
    "Revisão de memória deste PC: abas inativas compatíveis podem dormir; desmarque se precisar delas ativas.";

constexpr std::string_view REASON_PERSONAL_OPTION =
    "Opção adicional deste perfil. Altera uma preferência pessoal; marque somente se corresponde à sua rotina.";
// Begins with the word and colon that step 8 would otherwise add as a title, which is why that
// step tests for the prefix first.
constexpr std::string_view REASON_EDGE_EFFICIENCY =
    "Trabalho: opção de economia do navegador. Se usa chamadas, vídeo ou páginas pesadas, mantenha desmarcada; na "
    "tomada, revise antes de escolher.";
constexpr std::string_view REASON_ACTIVE_VISUAL =
    "Sugerido para simplificar efeitos ativos neste PC. Confira a mudança visual e desmarque se quiser preservá-la.";

constexpr std::string_view GAME_MODE = "game_mode";
constexpr std::string_view CHROME_MEMORY_SAVER = "chrome_memory_saver";
constexpr std::string_view CHROME_MEMORY_SAVINGS = "chrome_memory_savings";
constexpr std::string_view EDGE_EFFICIENCY = "edge_efficiency";
// When recommended under a profile, these rows get a memory reason in place of the one chosen in
// step 7, and without the title.
constexpr FixedSet<2> SLEEPING_TAB_ROWS = {{"edge_sleeping_tabs", "edge_sleeping_timeout"}};

// Shares the limit of the Minecraft options, so both parts agree on what counts as little RAM.
constexpr std::uint64_t LOW_RAM_BYTES = minecraft_options::WEAK_RAM_BYTES;

// Returns null for a missing key and for anything that is not an object, so callers can probe
// loosely shaped input without checks of their own. The pointer refers into object and must not
// outlive it.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A missing key reads as false, so an absent flag never switches a rule on.
bool flag(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v != nullptr && jsonutil::is_exactly_true(*v);
}

// A missing or non-string member becomes an empty string, which then fails the comparisons with
// statuses and ids.
std::string text_of(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// A missing, non-whole, zero or negative amount is treated as unknown and returns false, so absent
// data does not trigger a memory review.
bool low_ram(const Json& context) {
    const Json* ram = member(context, "ram_bytes");
    if (ram == nullptr || !jsonutil::is_whole(*ram)) return false;
    // Unsigned numbers are read in their own type, because a value above the signed 64-bit maximum
    // would not survive the signed read below.
    if (ram->is_number_unsigned()) {
        const auto n = ram->get<std::uint64_t>();
        return n > 0 && n <= LOW_RAM_BYTES;
    }
    const auto n = ram->get<std::int64_t>();
    return n > 0 && static_cast<std::uint64_t>(n) <= LOW_RAM_BYTES;
}

// Needs both an active live and a numeric CPU reading. With a live on, 85.0 counts as busy and
// 84.9 does not; without a live, even 100 returns false.
bool busy_live(const Json& context, const Json& load) {
    const Json* cpu = member(load, "cpu_percent");
    return flag(context, "live_active") && cpu != nullptr && cpu->is_number() &&
           cpu->get<double>() >= BUSY_LIVE_CPU_PERCENT;
}

// The inventory mapping hardware_profile reads, from the context's own field names.
Json hardware_of(const Json& context) {
    // Members the context lacks are left out instead of being copied as null.
    Json hardware = Json::object();
    const auto copy = [&](const char* from, const char* to) {
        if (const Json* v = member(context, from)) hardware[to] = *v;
    };
    copy("cpu_physical", "cpu_physical");
    copy("logical_cpus", "cpu_logical");
    copy("cpu", "cpu_name");
    copy("gpus", "gpus");
    const Json* ram = member(context, "ram_bytes");
    // RAM travels as a separate argument, with null standing for an unknown amount.
    return minecraft_options::hardware_profile(hardware, ram ? *ram : Json(nullptr));
}

// The settings of a profile object; nothing without one.
const Json* settings_of(const Json& profile) {
    // Null means no usable list, whether the profile is missing or its settings are not an array.
    // Callers treat both cases alike.
    const Json* s = member(profile, "settings");
    return s != nullptr && s->is_array() ? s : nullptr;
}

// Entries that are not strings are skipped, and a null list contains nothing.
bool listed(const Json* settings, const std::string& id) {
    if (settings == nullptr) return false;
    for (const auto& s : *settings) {
        if (s.is_string() && s.get_ref<const std::string&>() == id) return true;
    }
    return false;
}

Json texts(std::span<const std::string_view> items) {
    Json out = Json::array();
    for (auto i : items) out.push_back(i);
    return out;
}

}  // namespace

// A null id means that no profile was chosen and gives null back. An id that is unknown or not a
// string throws AdjustmentError, so a wrong id is not mistaken for no choice.
Json profile_for(const Json& id) {
    if (id.is_null()) return nullptr;
    const Profile* profile = id.is_string() ? PROFILES.find(id.get_ref<const std::string&>()) : nullptr;
    if (profile == nullptr) throw AdjustmentError(std::string(UNKNOWN_PROFILE));
    Json out = Json::object();
    out["id"] = profile->id;
    out["title"] = profile->title;
    out["description"] = profile->description;
    out["settings"] = texts(profile->settings);
    // Left out when empty, so readers of the object must expect benefits and preserves to be
    // absent.
    if (!profile->benefits.empty()) out["benefits"] = texts(profile->benefits);
    if (!profile->preserves.empty()) out["preserves"] = profile->preserves;
    return out;
}

// Returns null without a profile object. The tier is settled first, because the label, the reason
// and the tier note in the details depend on it. Details keep a fixed order: profile note, live,
// power, memory, browser tabs, hardware, tier note, closing line.
Json profile_context(const Json& profile, const Json& context, const Json& load) {
    if (!profile.is_object()) return nullptr;
    const std::string id = text_of(profile, "id");
    const Guidance* guidance = GUIDANCE.find(id);

    Json hardware = hardware_of(context);
    // Indexing a non-const Json object creates a missing key as null, so hardware without this
    // member also counts as unclassified.
    if (!jsonutil::is_exactly_true(hardware["classified"])) {
        hardware["tier"] = UNKNOWN_TIER;
        hardware["label"] = LABEL_INCOMPLETE;
    }
    // Runs after the incomplete case and so wins over it. With a live active and the CPU at 92,
    // any machine, even an unclassified one, becomes the weak tier for this proposal. The reason
    // must already be a string here, or get throws.
    if (busy_live(context, load)) {
        hardware["tier"] = minecraft_options::TIER_WEAK;
        hardware["label"] = LABEL_BUSY_LIVE;
        hardware["reason"] = hardware["reason"].get<std::string>() + std::string(REASON_BUSY_LIVE);
    }

    const bool pressure = flag(load, "ram_pressure");
    const bool low = low_ram(context);
    // Low capacity is enough for a review, even when the samples show no pressure.
    const bool memory_review = pressure || low;
    const bool work = id == "work" || id == "both";

    Json details = Json::array();
    if (guidance != nullptr) details.push_back(guidance->note);
    if (flag(context, "live_active")) details.push_back(DETAIL_LIVE);
    const Json* plugged = member(context, "plugged");
    // Three outcomes: false adds the battery line, true adds nothing, and a missing or non-boolean
    // value adds the unknown-power line.
    if (plugged != nullptr && plugged->is_boolean() && !plugged->get<bool>()) {
        details.push_back(DETAIL_BATTERY);
    } else if (plugged == nullptr || !jsonutil::is_exactly_true(*plugged)) {
        details.push_back(DETAIL_POWER_UNKNOWN);
    }
    // Measured pressure takes precedence over low capacity, so a machine with both gets the
    // pressure text alone.
    details.push_back(pressure ? DETAIL_PRESSURE : low ? DETAIL_LOW_RAM : DETAIL_NO_PRESSURE);
    if (work) details.push_back(DETAIL_WORK_TABS);
    // Must stay above the move of hardware into the result, which would leave nothing to read
    // here.
    details.push_back(hardware["label"].get<std::string>() + ": " + hardware["reason"].get<std::string>());
    if (const auto* note = TIER_NOTES.find(hardware["tier"].get<std::string>())) details.push_back(*note);
    details.push_back(id == "work" ? DETAIL_WORK_LAST : DETAIL_LAST);

    const Json* samples = member(load, "samples");
    Json out = Json::object();
    out["id"] = id;
    out["title"] = text_of(profile, "title");
    out["summary"] = guidance != nullptr ? Json(guidance->summary) : Json("");
    out["details"] = std::move(details);
    out["hardware"] = std::move(hardware);
    out["memory_review"] = memory_review;
    // Falls back to 0, so the member is always present in the result.
    out["samples"] = samples != nullptr && jsonutil::is_whole(*samples) ? *samples : Json(0);
    return out;
}

// Returns a marked copy of the rows and leaves the input untouched. It first builds the set of
// allowed ids, then decides and explains row by row, and finally hands everything to live_safety,
// which has the last word. Without a profile each row counts as allowed, and the proposal rests on
// the row's own state.
Json recommend_profile(const Json& rows, const Json& profile, const Json& context, const Json& load) {
    const bool with_profile = profile.is_object();
    const std::string profile_id = with_profile ? text_of(profile, "id") : std::string();
    const std::string title = with_profile ? text_of(profile, "title") : std::string();

    // 1. The allowed set: the profile's settings (no limit without a profile) and its guidance.
    std::set<std::string> allowed;
    if (const Json* settings = settings_of(profile)) {
        for (const auto& s : *settings) {
            if (s.is_string()) allowed.insert(s.get<std::string>());
        }
    }
    const Json guidance = profile_context(profile, context, load);
    // The with_profile test must come first: without a profile guidance is null, and indexing a
    // constant null Json value is undefined behaviour.
    const std::string tier = with_profile ? text_of(guidance["hardware"], "tier") : std::string(UNKNOWN_TIER);
    const bool memory_review = with_profile && flag(guidance, "memory_review");
    // contains is asked before at, so a profile without an entry gets an empty list.
    const std::span<const std::string_view> preserved =
        PROFILE_PRESERVED.contains(profile_id) ? PROFILE_PRESERVED.at(profile_id) : std::span<const std::string_view>();
    const std::span<const std::string_view> optional =
        PROFILE_OPTIONAL.contains(profile_id) ? PROFILE_OPTIONAL.at(profile_id) : std::span<const std::string_view>();
    const auto in = [](std::span<const std::string_view> list, const std::string& id) {
        return std::find(list.begin(), list.end(), id) != list.end();
    };

    // Chosen by tier and not measured. Whether an effect is really still on shows only later, when
    // the row's status is ready.
    std::set<std::string> active_visual;
    if (with_profile) {
        // 2. The memory rows follow the memory review, except for work.
        if (profile_id != "work" && profile_id != "both") {
            // Overrides the profile's own settings in both directions: a review adds these rows
            // even if the profile does not list them, and no review removes them even if it does.
            for (const auto id : MEMORY_ROWS) {
                if (memory_review) {
                    allowed.emplace(id);
                } else {
                    allowed.erase(std::string(id));
                }
            }
        }
        // 3. The tier.
        if (tier == minecraft_options::TIER_WEAK) {
            for (const auto id : WEAK_ROWS) allowed.emplace(id);
        } else if (tier == minecraft_options::TIER_STRONG) {
            // A strong machine loses these rows even when the profile lists them, so its effects
            // are kept.
            for (const auto id : LIGHT_EFFECT_ROWS) allowed.erase(std::string(id));
        }
        // 4. The active visual rows, without what the profile preserves.
        if (tier == minecraft_options::TIER_WEAK) {
            active_visual.insert(VISUAL_ROWS.begin(), VISUAL_ROWS.end());
        } else if (tier == minecraft_options::TIER_MEDIUM) {
            active_visual.insert(MEDIUM_VISUAL_ROWS.begin(), MEDIUM_VISUAL_ROWS.end());
        }
        // Preserved ids must leave both sets. If one stayed in active_visual, step 6 would still
        // recommend it through the visual rule, although it had been removed from allowed below.
        for (const auto id : preserved) active_visual.erase(std::string(id));
        allowed.insert(active_visual.begin(), active_visual.end());
        // Comes last so that what the profile preserves beats its settings, the memory rows and
        // the weak-tier rows alike.
        for (const auto id : preserved) allowed.erase(std::string(id));
    }
    // 5. Chrome's memory savings need a usable memory-saver row.
    bool saver_usable = false;
    // A separate pass before the main loop, because the memory-saver row may come after the
    // savings row that depends on it.
    if (rows.is_array()) {
        for (const auto& row : rows) {
            const std::string status = text_of(row, "status");
            if (text_of(row, "id") == CHROME_MEMORY_SAVER && (status == "ready" || status == "already" || status == "pending")) {
                saver_usable = true;
            }
        }
    }
    const Json* plugged = member(context, "plugged");
    // True only for a definite false, so an unknown power source does not count as running on
    // battery.
    const bool on_battery = plugged != nullptr && plugged->is_boolean() && !plugged->get<bool>();

    Json out = Json::array();
    // Rows that are not an array give an empty list, without passing through live_safety.
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        // Entries that are not objects are passed on unchanged, so the list keeps its length and
        // order.
        if (!row.is_object()) {
            out.push_back(row);
            continue;
        }
        Json copy = row;
        const std::string id = text_of(row, "id");
        const bool ready = text_of(row, "status") == "ready";
        const bool manual = flag(row, "manual_only");
        const bool experimental = flag(row, "experimental");
        const bool game_mode = id == GAME_MODE;
        const bool is_allowed = !with_profile || allowed.count(id) != 0;
        const bool visual = active_visual.count(id) != 0;
        const bool profile_optional = in(optional, id);

        // 6. Each later rule overrides the earlier ones.
        bool recommended = (!experimental || game_mode) && !manual && ready && is_allowed;
        if (visual && ready && !manual && !experimental) recommended = true;
        // An option the profile lists as optional starts unmarked, unless the tier made it a
        // visual row.
        if (profile_optional && !visual) recommended = false;
        if (id == CHROME_MEMORY_SAVINGS && !saver_usable) recommended = false;
        if (id == EDGE_EFFICIENCY) {
            // Replaces the earlier answer altogether. Under work, a ready row on battery with low
            // RAM is recommended; plugged in, or under the profile both, the same row is not.
            recommended = !manual && !experimental && profile_id == "work" && ready && on_battery && memory_review;
        }

        // 7. The first reason that applies.
        const bool optional_row = profile_optional || flag(row, "optional");
        std::string reason;
        // Also covers rows that are already applied, since any status but ready lands here. The
        // row's own message is preferred, and the generic text fills in when it is empty or
        // missing.
        if (!ready) {
            const Json* message = member(row, "message");
            reason = message != nullptr && message->is_string() && !message->get_ref<const std::string&>().empty()
                         ? message->get<std::string>()
                         : std::string(REASON_UNAVAILABLE);
        } else if (!is_allowed) {
            reason = REASON_NOT_ALLOWED;
        } else if (optional_row && !recommended) {
            reason = REASON_PERSONAL_OPTION;
        } else if (id == EDGE_EFFICIENCY) {
            reason = REASON_EDGE_EFFICIENCY;
        } else if (visual) {
            reason = REASON_ACTIVE_VISUAL;
        } else if (manual) {
            reason = REASON_MANUAL;
        } else if (game_mode && experimental) {
            // Game mode is the one experimental row that may still be recommended, so it has to be
            // matched before the general experimental text.
            reason = REASON_GAME_MODE_EXPERIMENTAL;
        } else if (experimental) {
            reason = REASON_EXPERIMENTAL;
        } else if (optional_row) {
            reason = REASON_OPTIONAL;
        } else if (game_mode) {
            reason = REASON_GAME_MODE;
        } else {
            reason = REASON_ACTIVE_EFFECT;
        }
        // 8. The profile names what it proposes; sleeping tabs say why memory asks for them.
        //    A reason that already begins with the title (work's browser economy) keeps it once.
        if (recommended && with_profile) {
            if (SLEEPING_TAB_ROWS.contains(id)) {
                reason = REASON_SLEEPING_TABS;
            } else if (reason.rfind(title + ": ", 0) != 0) {
                reason = title + ": " + reason;
            }
        }
        copy["recommended"] = recommended;
        copy["recommendation_reason"] = std::move(reason);
        out.push_back(std::move(copy));
    }
    // 9.
    return live_safety::protect_rows(out, flag(context, "live_active"));
}

// For a scoped profile, keeps the rows its settings name plus the ones recommended for this
// machine; other profiles get the complete list. A listed row stays even when it is not
// recommended, so the user can still choose it.
Json profile_rows(const Json& rows, const Json& profile, const Json& context, const Json& load) {
    Json recommended = recommend_profile(rows, profile, context, load);
    const std::string id = profile.is_object() ? text_of(profile, "id") : std::string();
    if (!SCOPED_PROFILES.contains(id)) return recommended;
    const Json* settings = settings_of(profile);
    Json out = Json::array();
    for (auto& row : recommended) {
        // The tests read the row before it is moved out, and recommended is not used again
        // afterwards.
        if (listed(settings, text_of(row, "id")) || flag(row, "recommended")) out.push_back(std::move(row));
    }
    return out;
}

// True when at least one core row is already applied and each remaining core row is either applied
// or unavailable. Game mode applied with another core row unavailable gives true; one pending core
// row gives false, and so does a list where every core row is unavailable.
bool profile_complete(const Json& rows) {
    if (!rows.is_array()) return false;
    bool any_core = false;
    bool any_already = false;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        // Game mode counts even when it is manual or experimental. An optional row counts only
        // while recommended, so the rows should have been through recommend_profile first; without
        // that flag, optional rows are ignored.
        const bool core = text_of(row, "id") == GAME_MODE ||
                          (!flag(row, "manual_only") && !flag(row, "experimental") &&
                           !(flag(row, "optional") && !flag(row, "recommended")));
        if (!core) continue;
        any_core = true;
        const std::string status = text_of(row, "status");
        if (status == "already") {
            any_already = true;
        } else if (status != "unavailable") {
            // A core row without a status also ends here, because its empty text matches neither
            // accepted status.
            return false;
        }
    }
    // Keeps an empty list, or one with nothing applied, from being reported as complete.
    return any_core && any_already;
}

}  // namespace velqora::services::game_profiles
