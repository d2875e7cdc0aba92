#include "velqora/services/tuning/game_profiles.hpp"

#include <string>

#include "velqora/base/errors.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"
#include "velqora/services/game_session/live_safety.hpp"

namespace velqora::services::game_profiles {

namespace {

struct Guidance {
    std::string_view note;
    std::string_view summary;
};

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

constexpr FixedMap<std::string_view, 4> TIER_NOTES = {{{
    {"fraco", "Prioriza menos efeitos e revisão de memória; preserve ferramentas usadas na sua tarefa."},
    {"medio", "Equilibra efeitos e recursos; opções visuais adicionais continuam para sua escolha."},
    {"forte", "Preserva mais efeitos. Ter um PC forte não exige aplicar mais ajustes."},
    {"desconhecido", "Dados incompletos: não presume que o PC é médio ou forte."}
}}};

constexpr std::string_view LABEL_INCOMPLETE = "Hardware incompleto · seleção conservadora";
constexpr std::string_view LABEL_BUSY_LIVE = "Live com CPU ocupada · proposta mais leve";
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

constexpr std::string_view GAME_MODE = "game_mode";
constexpr FixedSet<2> SLEEPING_TAB_ROWS = {{"edge_sleeping_tabs", "edge_sleeping_timeout"}};

constexpr std::uint64_t LOW_RAM_BYTES = minecraft_options::WEAK_RAM_BYTES;

const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool flag(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v != nullptr && jsonutil::is_exactly_true(*v);
}

std::string text_of(const Json& object, const char* key) {
    const Json* v = member(object, key);
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool low_ram(const Json& context) {
    const Json* ram = member(context, "ram_bytes");
    if (ram == nullptr || !jsonutil::is_whole(*ram)) return false;
    if (ram->is_number_unsigned()) {
        const auto n = ram->get<std::uint64_t>();
        return n > 0 && n <= LOW_RAM_BYTES;
    }
    const auto n = ram->get<std::int64_t>();
    return n > 0 && static_cast<std::uint64_t>(n) <= LOW_RAM_BYTES;
}

bool busy_live(const Json& context, const Json& load) {
    const Json* cpu = member(load, "cpu_percent");
    return flag(context, "live_active") && cpu != nullptr && cpu->is_number() &&
           cpu->get<double>() >= BUSY_LIVE_CPU_PERCENT;
}

// The inventory mapping hardware_profile reads, from the context's own field names.
Json hardware_of(const Json& context) {
    Json hardware = Json::object();
    const auto copy = [&](const char* from, const char* to) {
        if (const Json* v = member(context, from)) hardware[to] = *v;
    };
    copy("cpu_physical", "cpu_physical");
    copy("logical_cpus", "cpu_logical");
    copy("cpu", "cpu_name");
    copy("gpus", "gpus");
    const Json* ram = member(context, "ram_bytes");
    return minecraft_options::hardware_profile(hardware, ram ? *ram : Json(nullptr));
}

// The settings of a profile object; nothing without one.
const Json* settings_of(const Json& profile) {
    const Json* s = member(profile, "settings");
    return s != nullptr && s->is_array() ? s : nullptr;
}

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

Json profile_for(const Json& id) {
    if (id.is_null()) return nullptr;
    const Profile* profile = id.is_string() ? PROFILES.find(id.get_ref<const std::string&>()) : nullptr;
    if (profile == nullptr) throw AdjustmentError(std::string(UNKNOWN_PROFILE));
    Json out = Json::object();
    out["id"] = profile->id;
    out["title"] = profile->title;
    out["description"] = profile->description;
    out["settings"] = texts(profile->settings);
    if (!profile->benefits.empty()) out["benefits"] = texts(profile->benefits);
    if (!profile->preserves.empty()) out["preserves"] = profile->preserves;
    return out;
}

Json profile_context(const Json& profile, const Json& context, const Json& load) {
    if (!profile.is_object()) return nullptr;
    const std::string id = text_of(profile, "id");
    const Guidance* guidance = GUIDANCE.find(id);

    Json hardware = hardware_of(context);
    if (!jsonutil::is_exactly_true(hardware["classified"])) {
        hardware["tier"] = UNKNOWN_TIER;
        hardware["label"] = LABEL_INCOMPLETE;
    }
    if (busy_live(context, load)) {
        hardware["tier"] = minecraft_options::TIER_WEAK;
        hardware["label"] = LABEL_BUSY_LIVE;
        hardware["reason"] = hardware["reason"].get<std::string>() + std::string(REASON_BUSY_LIVE);
    }

    const bool pressure = flag(load, "ram_pressure");
    const bool low = low_ram(context);
    const bool memory_review = pressure || low;
    const bool work = id == "work" || id == "both";

    Json details = Json::array();
    if (guidance != nullptr) details.push_back(guidance->note);
    if (flag(context, "live_active")) details.push_back(DETAIL_LIVE);
    const Json* plugged = member(context, "plugged");
    if (plugged != nullptr && plugged->is_boolean() && !plugged->get<bool>()) {
        details.push_back(DETAIL_BATTERY);
    } else if (plugged == nullptr || !jsonutil::is_exactly_true(*plugged)) {
        details.push_back(DETAIL_POWER_UNKNOWN);
    }
    details.push_back(pressure ? DETAIL_PRESSURE : low ? DETAIL_LOW_RAM : DETAIL_NO_PRESSURE);
    if (work) details.push_back(DETAIL_WORK_TABS);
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
    out["samples"] = samples != nullptr && jsonutil::is_whole(*samples) ? *samples : Json(0);
    return out;
}

Json recommend_profile(const Json& rows, const Json& profile, const Json& context, const Json& load) {
    (void)load;  // shapes the tier and memory review that the later rules read
    const bool with_profile = profile.is_object();
    const Json* allowed_list = with_profile ? settings_of(profile) : nullptr;
    const std::string title = with_profile ? text_of(profile, "title") : std::string();

    Json out = Json::array();
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
        if (!row.is_object()) {
            out.push_back(row);
            continue;
        }
        Json copy = row;
        const std::string id = text_of(row, "id");
        const std::string status = text_of(row, "status");
        const bool ready = status == "ready";
        const bool manual = flag(row, "manual_only");
        const bool experimental = flag(row, "experimental");
        const bool game_mode = id == GAME_MODE;
        const bool allowed = !with_profile || listed(allowed_list, id);

        const bool recommended = (!experimental || game_mode) && !manual && ready && allowed;

        std::string reason;
        if (!ready) {
            const Json* message = member(row, "message");
            reason = message != nullptr && message->is_string() && !message->get_ref<const std::string&>().empty()
                         ? message->get<std::string>()
                         : std::string(REASON_UNAVAILABLE);
        } else if (!allowed) {
            reason = REASON_NOT_ALLOWED;
        } else if (manual) {
            reason = REASON_MANUAL;
        } else if (game_mode && experimental) {
            reason = REASON_GAME_MODE_EXPERIMENTAL;
        } else if (experimental) {
            reason = REASON_EXPERIMENTAL;
        } else if (flag(row, "optional")) {
            reason = REASON_OPTIONAL;
        } else if (game_mode) {
            reason = REASON_GAME_MODE;
        } else {
            reason = REASON_ACTIVE_EFFECT;
        }
        if (recommended && with_profile) {
            reason = SLEEPING_TAB_ROWS.contains(id) ? std::string(REASON_SLEEPING_TABS) : title + ": " + reason;
        }
        copy["recommended"] = recommended;
        copy["recommendation_reason"] = std::move(reason);
        out.push_back(std::move(copy));
    }
    return live_safety::protect_rows(out, flag(context, "live_active"));
}

Json profile_rows(const Json& rows, const Json& profile, const Json& context, const Json& load) {
    Json recommended = recommend_profile(rows, profile, context, load);
    const std::string id = profile.is_object() ? text_of(profile, "id") : std::string();
    if (!SCOPED_PROFILES.contains(id)) return recommended;
    const Json* settings = settings_of(profile);
    Json out = Json::array();
    for (auto& row : recommended) {
        if (listed(settings, text_of(row, "id")) || flag(row, "recommended")) out.push_back(std::move(row));
    }
    return out;
}

bool profile_complete(const Json& rows) {
    if (!rows.is_array()) return false;
    bool any_core = false;
    bool any_already = false;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const bool core = text_of(row, "id") == GAME_MODE ||
                          (!flag(row, "manual_only") && !flag(row, "experimental") &&
                           !(flag(row, "optional") && !flag(row, "recommended")));
        if (!core) continue;
        any_core = true;
        const std::string status = text_of(row, "status");
        if (status == "already") {
            any_already = true;
        } else if (status != "unavailable") {
            return false;
        }
    }
    return any_core && any_already;
}

}  // namespace velqora::services::game_profiles
