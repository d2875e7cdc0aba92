/*
 * Checks the values of the editable INI keys and turns the parsed values of `lol` into a proposal,
 * a label and a description. The functions work from the field table in the header and keep no
 * state between calls. targets() passes each value through allowed() before it derives anything,
 * so its later steps can rely on a text that the table lists. allowed() answers for every game in
 * the table, while the other functions throw InternalError for an id other than `lol`.
 */
#include "velqora/services/game_config/competitive_configs.hpp"

#include <algorithm>

#include "velqora/base/decimal.hpp"
#include "velqora/base/errors.hpp"

namespace velqora::services::competitive_configs {

namespace {

constexpr std::string_view WINDOW_DESCRIPTION =
    "Escolha explícita de tela cheia, sem alterar resolução. Somente se a chave existir em General. Confira o modo no jogo.";
constexpr std::string_view EXPERIMENTAL_DESCRIPTION =
    "Experimental: opção gráfica observada em game.cfg. Pode simplificar efeitos; o cliente pode ignorar ou sobrescrever a "
    "preferência. Confira no jogo. Não muda orçamentos de memória, controles ou anticheat.";
constexpr std::string_view VSYNC_DESCRIPTION =
    "Escolha de resposta rápida: desligar pode causar cortes na imagem. Somente se a chave já existir.";
constexpr std::string_view DEFAULT_DESCRIPTION =
    "Proposta experimental por diagnóstico para uma opção de vídeo existente. Pode reduzir qualidade. O cliente ou "
    "PersistedSettings pode substituir o arquivo; confira dentro do jogo. Não muda resolução, controles, áudio ou "
    "anticheat.";

constexpr std::string_view QUALITY_KEYS[] = {"CharacterQuality", "EnvironmentQuality", "EffectsQuality", "ShadowQuality"};
constexpr std::string_view SWITCHES[] = {"AntiAliasing",       "EnableHUDAnimations",        "WaitForVerticalSync",
                                         "EnableFXAA",         "CharacterInking",            "EnableGrassSwaying",
                                         "HideEyeCandy",       "EnableParticleOptimizations", "EnableSoftParticleSupport",
                                         "ShowGodray"};
// The switches that targets() turns off on every tier. The other three in SWITCHES have their own
// branch there: WaitForVerticalSync follows a preference, HideEyeCandy the tier, and
// EnableParticleOptimizations is turned on.
constexpr std::string_view SWITCHED_OFF[] = {"AntiAliasing",       "EnableHUDAnimations",       "EnableFXAA", "CharacterInking",
                                             "EnableGrassSwaying", "EnableSoftParticleSupport", "ShowGodray"};
constexpr std::string_view LEVELS[] = {"muito baixa / desligada", "baixa", "média", "alta", "muito alta"};

template <class Range>
bool among(const Range& range, std::string_view item) {
    return std::find(std::begin(range), std::end(range), item) != std::end(range);
}

void league_only(std::string_view game) {
    if (game != "lol") throw InternalError("no proposal is made for '" + std::string(game) + "'");
}

}  // namespace

bool allowed(std::string_view game, std::string_view key, const Json& value) {
    const Field* f = field(game, key);
    if (f == nullptr || !value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (f->rule == Allowed::frame_limit) {
        // "1000" passes and "1001" fails the comparison; "12000" already exceeds four digits, so
        // there is no number to compare.
        const auto n = decimal::Plain::read(text, {.max_whole = 4, .max_fraction = 0});
        return n && *n <= decimal::Plain::whole(1000);
    }
    return std::find(f->values.begin(), f->values.end(), text) != f->values.end();
}


game_proposal::Targets targets(std::string_view game, const Json& values, std::string_view tier, const Json& preferences) {
    league_only(game);
    // The highest quality level the tier keeps, held as a character so that it compares directly
    // with the stored digit. A tier other than "fraco" or "medio" gets '2'.
    const char cap = tier == "fraco" ? '0' : tier == "medio" ? '1' : '2';
    game_proposal::Targets out;
    for (const auto& [key, value] : values.items()) {
        const Field* f = field(game, key);
        // A key outside the table is passed over silently; only a known key with a value that is
        // not allowed is listed in `skipped`.
        if (f == nullptr) continue;
        if (!allowed(game, key, value)) {
            out.skipped.emplace_back(f->title);
            continue;
        }
        const auto& current = value.get_ref<const std::string&>();
        if (key == "WaitForVerticalSync") {
            if (game_proposal::member_true(preferences, "disable_vsync")) out.targets[key] = "0";
        } else if (key == "WindowMode") {
            if (game_proposal::member_true(preferences, "fullscreen")) out.targets[key] = "0";
        } else if (key == "EnableParticleOptimizations") {
            out.targets[key] = "1";
        } else if (key == "HideEyeCandy") {
            if (tier == "fraco") out.targets[key] = "1";
        } else if (among(SWITCHED_OFF, key)) {
            out.targets[key] = "0";
        } else if (among(QUALITY_KEYS, key)) {
            // Lowers a level to the cap but never raises it: on "medio" a stored "3" becomes "1",
            // while "0" stays "0". front() needs a non-empty text, which allowed() has ensured.
            out.targets[key] = std::string(1, std::min(current.front(), cap));
        }
    }
    return out;
}

std::string label(std::string_view game, std::string_view key, std::string_view value) {
    league_only(game);
    if (key == "WindowMode") return value == "0" ? "tela cheia" : "em janela";
    // Must come before the level names, or a switch at "1" would be shown as "baixa".
    if (among(SWITCHES, key)) return value == "1" ? "ativado" : "desativado";
    // The bounds match the five entries of LEVELS, so "4" gives the last one and a "7" falls
    // through to be shown as it is.
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '4') return std::string(LEVELS[value[0] - '0']);
    return std::string(value);
}

std::string_view description(std::string_view game, std::string_view key) {
    league_only(game);
    if (key == "WindowMode") return WINDOW_DESCRIPTION;
    if (key == "EnableParticleOptimizations" || key == "EnableSoftParticleSupport" || key == "ShowGodray") {
        return EXPERIMENTAL_DESCRIPTION;
    }
    if (key == "WaitForVerticalSync") return VSYNC_DESCRIPTION;
    return DEFAULT_DESCRIPTION;
}

}  // namespace velqora::services::competitive_configs
