/*
 * Carries the low-latency choice through a game analysis as the removal of V-Sync. Before targets
 * are computed, preferences turns the choice into disable_vsync; once the proposal exists,
 * annotate marks its V-Sync rows and adds a plan and a message. It creates no keys and changes no
 * proposed values.
 */
#include "velqora/services/game_config/game_latency.hpp"

#include <algorithm>
#include <string>

#include "velqora/base/text.hpp"
#include "velqora/services/game_config/proposal.hpp"

namespace velqora::services::game_latency {

namespace {

constexpr std::string_view REASON = "Resposta rápida escolhida: retirar V-Sync. Pode causar cortes na imagem; compare no jogo.";
constexpr std::string_view PROPOSED =
    "Resposta rápida: V-Sync será desligado se mantiver a opção marcada e autorizar. Pode causar cortes na imagem.";
constexpr std::string_view UNCHANGED =
    "Resposta rápida: o V-Sync do arquivo já está desligado; nenhuma nova alteração de latência proposta.";
constexpr std::string_view UNAVAILABLE =
    "Resposta rápida indisponível neste arquivo: nenhum controle de V-Sync reconhecido. Nenhuma chave será criada.";

// Gives an empty string for a row without a text id, so malformed rows do not throw.
std::string row_id(const Json& row) {
    if (!row.is_object() || !row.contains("id") || !row.at("id").is_string()) return {};
    return row.at("id").get<std::string>();
}

// Overwrites any earlier recommendation reason on the row.
void mark(Json& row) {
    row["recommended"] = true;
    row["latency_selected"] = true;
    row["recommendation_reason"] = REASON;
}

}  // namespace

Json preferences(const Json& values) {
    Json out = values;
    if (game_proposal::member_true(out, "low_latency")) {
        // Wins over an explicit false for disable_vsync. Without low_latency, the user's own
        // V-Sync choice stays as it was.
        out["disable_vsync"] = true;
    }
    return out;
}

Json annotate(Json data, const Json& requested) {
    // Anything but an exact true returns the data untouched, without even a latency_plan.
    if (!jsonutil::is_exactly_true(requested) || !data.is_object()) return data;
    bool supported = false;
    Json selected = Json::array();
    if (data.contains("checked") && data.at("checked").is_array()) {
        for (auto& row : data["checked"]) {
            const std::string id = row_id(row);
            if (!VSYNC_KEYS.contains(id)) continue;
            // Set before the changed test, so V-Sync that is already off is reported as unchanged,
            // not as unavailable.
            supported = true;
            if (!game_proposal::member_true(row, "changed")) continue;
            mark(row);
            selected.push_back(id);
        }
    }
    if (data.contains("rows") && data.at("rows").is_array()) {
        for (auto& row : data["rows"]) {
            const std::string id = row_id(row);
            // Rows follow the ids gathered from checked, so that pass must come first; without a
            // checked list no row is marked.
            if (std::find(selected.begin(), selected.end(), Json(id)) != selected.end()) mark(row);
        }
    }
    const std::string_view status = !selected.empty() ? "proposed" : supported ? "unchanged" : "unavailable";
    const std::string_view message = !selected.empty() ? PROPOSED : supported ? UNCHANGED : UNAVAILABLE;
    data["latency_plan"] = {{"status", status}, {"selected", selected}, {"message", message}, {"measured", false}};
    const std::string before = data.contains("message") && data.at("message").is_string() ? data.at("message").get<std::string>() : "";
    // Keeps the earlier message and appends this one; the outer trim removes the leading space
    // left when there was none.
    data["message"] = text::trim_space(text::trim_space(before) + " " + std::string(message));
    return data;
}

}  // namespace velqora::services::game_latency
