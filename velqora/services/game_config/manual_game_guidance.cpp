/*
 * Composes an ordered list of title and detail rows with manual advice. guidance holds the order
 * and the fixed texts, and asks the helpers for the parts that depend on the machine: the Game
 * Mode state from `settings`, the memory amount and adapter names from `hardware`. Data that is
 * missing or of the wrong type gives general wording or no row instead of an error. Nothing is
 * stored between calls.
 */
#include "velqora/services/game_config/manual_game_guidance.hpp"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace velqora::services::manual_game_guidance {

namespace {

Json row(const char* title, std::string detail) { return Json{{"title", title}, {"detail", std::move(detail)}}; }

bool game_mode_applied(const Json& settings) {
    if (!settings.is_array()) return false;
    for (const Json& r : settings) {
        if (!r.is_object()) continue;
        const auto id = r.find("id");
        if (id == r.end() || *id != "game_mode") continue;
        const auto status = r.find("status");
        // The first game_mode row decides, and only the status "already" counts; a missing or
        // different status gives the wording that asks the user to check.
        return status != r.end() && *status == "already";
    }
    return false;
}

// The amount in GiB when it is a whole number above zero.
std::optional<double> ram_gib(const Json& hardware) {
    if (!hardware.is_object()) return std::nullopt;
    const auto total = hardware.find("ram_total_bytes");
    if (total == hardware.end() || !jsonutil::is_whole(*total)) return std::nullopt;
    // Unsigned and signed numbers are read apart: an unsigned amount may exceed the signed range,
    // and a signed one may be negative and must be dropped.
    if (total->is_number_unsigned()) {
        const auto bytes = total->get<std::uint64_t>();
        if (bytes == 0) return std::nullopt;
        return static_cast<double>(bytes) / GIB;
    }
    const auto bytes = total->get<std::int64_t>();
    if (bytes <= 0) return std::nullopt;
    return static_cast<double>(bytes) / GIB;
}

std::string memory_detail(double gib) {
    char amount[64];
    std::snprintf(amount, sizeof amount, "%.1f", gib);
    std::string out = "Foram detectados " + std::string(amount) + " GB de RAM. ";
    // The branches use the unrounded amount: 8.0 already gets the moderate advice, 15.9 still
    // does, and 16.0 gets the last one.
    if (gib < 8) {
        out += "Comece com distância de visão baixa e texturas baixas. Feche manualmente apps que não usa antes de jogar.";
    } else if (gib < 16) {
        out += "Comece com distância de visão moderada; reduza se houver travadas. Não reserve toda a RAM para o jogo.";
    } else {
        out += "Não aumente todas as opções só pela quantidade de RAM. Compare distância de visão e texturas na mesma cena.";
    }
    return out;
}

std::string graphics_detail(const Json& hardware) {
    std::string names;
    if (hardware.is_object()) {
        if (const auto gpus = hardware.find("gpus"); gpus != hardware.end() && gpus->is_array()) {
            for (const Json& name : *gpus) {
                // Entries that are empty or not text are skipped, and the separator goes in only
                // once a name is there: "A", "", "B" gives "A · B".
                if (!name.is_string() || name.get_ref<const std::string&>().empty()) continue;
                if (!names.empty()) names += " · ";
                names += name.get<std::string>();
            }
        }
    }
    std::string out = names.empty() ? std::string() : "GPU: " + names + ". ";
    out += "Comece com sombras e efeitos baixos. Ajuste texturas conforme a memória da placa; compare no mesmo lugar do jogo.";
    return out;
}

}  // namespace

Json guidance(const Json& hardware, const Json& settings, const Json& plugged) {
    (void)plugged;  // the advice is the same on battery and on mains
    Json rows = Json::array();
    rows.push_back(row("Energia", "Use Equilibrado. Na bateria, mantenha economia; na tomada, compare a estabilidade antes de mudar."));
    rows.push_back(row("Modo de Jogo", std::string("Configurações → Jogos → Modo de Jogo: ative se disponível. ") +
                                           (game_mode_applied(settings) ? "Já está aplicado neste PC."
                                                                        : "Confira a opção no seu Windows.")));
    // The one row that can be left out: the list has seven rows with a usable amount and six
    // without.
    if (const auto gib = ram_gib(hardware)) rows.push_back(row("Memória e distância de visão", memory_detail(*gib)));
    rows.push_back(row("Gráficos do jogo", graphics_detail(hardware)));
    rows.push_back(row("Monitor e limite de FPS",
                       "Use uma taxa suportada em Tela avançada. No jogo, limite o FPS a um valor que se mantenha estável."));
    rows.push_back(row("Gravações e HAGS",
                       "Se não usa clipes, desligue a gravação em segundo plano. Para HAGS, compare ligado/desligado e mantenha o mais estável."));
    rows.push_back(row("Inicialização e armazenamento",
                       "Revise os apps que abrem com o Windows. Preserve drivers e segurança; autorize somente os arquivos listados na limpeza."));
    return rows;
}

}  // namespace velqora::services::manual_game_guidance
