/*
 * Decides what an INI settings file may propose: which folders the file may sit in, which user
 * preferences hold together, which value each key should move to, and which Portuguese texts label
 * and explain it. check_folders and validate_preferences act as gates and throw AdjustmentError
 * with a sentence for the user. ini_targets then takes the validated preferences, walks the parsed
 * values and picks one target per known key from the tier caps, the memory budget or the
 * preferences. label and proposal_description turn keys and values into screen text. Nothing here
 * keeps state between calls; the shared data are constants and catalogue tables.
 */
#include "velqora/services/game_config/game_ini_rules.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "velqora/base/decimal.hpp"
#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/adapter_catalog.hpp"
#include "velqora/services/game_config/competitive_configs.hpp"
#include "velqora/services/game_config/game_effects.hpp"
#include "velqora/services/game_config/game_goals.hpp"
#include "velqora/services/game_config/game_graphics_formats.hpp"
#include "velqora/services/game_config/game_ini_options.hpp"
#include "velqora/services/game_config/game_latency.hpp"
#include "velqora/services/game_config/roblox_graphics.hpp"

namespace velqora::services::game_ini_rules {

namespace {

// Thrown by validate_preferences, which lets ini_targets assume that at most one of the two FPS
// choices is set.
constexpr std::string_view BOTH_LIMITS = "Escolha definir ou retirar o limite de FPS, não ambos.";

// One sentence serves every id in unreal_game_catalog::GAMES, since they share one folder shape.
constexpr std::string_view UNREAL_FOLDERS =
    "Configuração cliente do jogo não reconhecida. Saves e configurações de servidor são preservados.";
constexpr std::string_view ROBLOX_ENABLE_DESCRIPTION =
    "Ativa o controle local de textura. Selecione também a opção de qualidade das texturas; o cliente pode ignorar ou "
    "substituir a preferência.";
constexpr std::string_view ROBLOX_TEXTURE_DESCRIPTION =
    "Nível 0 é o menor nível de textura e pode deixar roupas, avatares e superfícies menos nítidos ou borrados. O "
    "efeito varia por experiência e não cria pixel art verdadeira.";
constexpr std::string_view ROBLOX_MSAA_DESCRIPTION =
    "1× desliga a suavização MSAA. As bordas ficam mais serrilhadas, reforçando o aspecto grosseiro; o impacto no FPS "
    "varia.";
constexpr std::string_view ROBLOX_QUALITY_DESCRIPTION =
    "Nível 1 reduz efeitos e detalhes do renderizador. Pode ser substituído pelo controle de qualidade dentro da "
    "experiência.";
constexpr std::string_view ROBLOX_GRASS_DESCRIPTION =
    "Reduz a distância de renderização de grama. O resultado depende da experiência e pode não aparecer em jogos sem "
    "grama.";
constexpr std::string_view ROBLOX_MESH_DESCRIPTION =
    "Antecipar o menor nível de detalhe (LOD) gerado automaticamente para malhas CSG/uniões. Pode deixar alguns objetos "
    "mais simples e angulosos de perto; não reduz a resolução das roupas nem afeta todos os avatares.";
// Fallback for robloxflags keys that proposal_description does not match by name or through
// roblox_graphics::geometry.
constexpr std::string_view ROBLOX_DEFAULT_DESCRIPTION =
    "Controle gráfico local opcional do Roblox. O cliente pode ignorar ou substituir a preferência; FPS não foi medido.";
// The folder sentences from here on spell out for the user what folders_fit tests, so a changed
// rule needs its sentence changed too.
constexpr std::string_view ROBLOX_FOLDERS = "Escolha Roblox/Versions/version-.../ClientSettings.";
constexpr std::string_view BEDROCK_FOLDERS =
    "Escolha minecraftpe/options.txt dentro de games/com.mojang do Minecraft Bedrock.";
constexpr std::string_view OVERWATCH_FOLDERS = "Escolha Documentos/Overwatch/Settings/Settings_v0.ini.";
constexpr std::string_view LOL_FOLDERS = "Escolha Config/game.cfg da instalação League of Legends.";
constexpr std::string_view RAINBOW6_FOLDERS = "Escolha GameSettings.ini em Documentos/My Games/Rainbow Six - Siege/perfil.";
constexpr std::string_view SIMS4_FOLDERS = "Escolha Options.ini em Documentos/Electronic Arts/The Sims 4.";
constexpr std::string_view APEX_FOLDERS = "Escolha Saved Games/Respawn/Apex/local/videoconfig.txt.";
constexpr std::string_view CS2_FOLDERS = "Escolha Steam/userdata/conta/730/local/cfg/cs2_video.txt.";
constexpr std::string_view WARZONE_FOLDERS = "Escolha a configuração em Documentos/Call of Duty/players.";
constexpr std::string_view GTA_FOLDERS = "Escolha a configuração GTA V Legacy em Documentos/Rockstar Games/GTA V.";
constexpr std::string_view ROCKET_FOLDERS = "Escolha TAGame/Config/TASystemSettings.ini do Rocket League.";

constexpr std::string_view RIOT_DESCRIPTION =
    "Limitador próprio da Riot no perfil selecionado. Ao retirar, pode aumentar consumo, aquecimento e FPS também nos "
    "menus ou na bateria. Não altera o driver, a mira ou a conta. Original salvo para restaurar.";
// The 60/120/240 figures are the same as those in frame_rate_cap and are written out by hand, so
// text and table have to change together.
constexpr std::string_view SIMS4_FPS_DESCRIPTION =
    "Teto opcional de 60/120/240 FPS conforme o diagnóstico, preservando um limite menor já existente. Pode aliviar "
    "saturação, consumo e aquecimento; também reduz o FPS máximo. Compare a fluidez. Não retira limites nem altera o "
    "monitor.";
constexpr std::string_view SIMS4_VSYNC_DESCRIPTION =
    "Escolha explícita de resposta rápida: desliga V-Sync somente nesta configuração existente. Pode causar cortes na "
    "imagem; compare e restaure se preferir a sincronização.";
constexpr std::string_view CS2_FULLSCREEN_DESCRIPTION =
    "Escolha explícita de tela cheia, sem alterar a resolução ou a frequência do monitor. Compare a experiência; não "
    "garante ganho de FPS.";
constexpr std::string_view CS2_VIDEO_DESCRIPTION =
    "Opção experimental observada no video.cfg atual. Pode reduzir detalhes e visibilidade de sombras; compare no "
    "treino. Só altera chaves e valores reconhecidos. Texturas dependem de memória dedicada confirmada; o jogo pode "
    "sobrescrever o arquivo.";
constexpr std::string_view APEX_DESCRIPTION =
    "Opção experimental existente para reduzir fragmentos, física visual ou névoa. Muda a aparência. A versão atual "
    "pode ignorar a preferência; confira no jogo. Não altera arquivos executáveis, anticheat, distância de jogadores ou "
    "orçamentos de memória.";
constexpr std::string_view SIMS4_LAPTOP_DESCRIPTION =
    "Ativa o Modo Laptop em PCs com menos recursos, se a opção já existir. Simplifica a renderização e pode mudar "
    "sombras, cabelos e objetos. Compare a aparência; o original fica salvo.";
// Shown for keys found in the game_effects table unless an earlier test in proposal_description
// claims them.
constexpr std::string_view EFFECT_DESCRIPTION =
    "Preferência visual experimental, somente se já existir. Pode mudar a aparência, conforto ou visibilidade; compare "
    "no treino. Não comprova ganho de FPS.";
constexpr std::string_view OVERWATCH_DESCRIPTION =
    "Configuração local experimental Render.13. Pode reduzir qualidade visual; valores e seções desconhecidos são "
    "preservados. Confira dentro do jogo. Não altera Reflex, resolução, som, GPU ou anticheat.";
constexpr std::string_view RESOLUTION_DESCRIPTION =
    "Opcional. Reduz a resolução interna e pode aliviar a GPU, mas deixa a imagem menos nítida. Não muda a resolução "
    "do monitor. Valores padrão e menores são preservados.";
constexpr std::string_view THREAD_LAG_DESCRIPTION =
    "Pode reduzir a fila de renderização, mas também o FPS. Compare latência e estabilidade; não altera prioridade de "
    "processos.";
constexpr std::string_view MSAA_DESCRIPTION =
    "Reduz suavização MSAA. Bordas podem ficar serrilhadas; compare qualidade e desempenho.";
constexpr std::string_view ROCKET_EXTRA_DESCRIPTION =
    "Opção avançada do motor UE3, somente se já existir. Pode mudar efeitos e visibilidade; compare no treino. "
    "Compatibilidade nativa pendente.";
constexpr std::string_view FULLSCREEN_DESCRIPTION = "Compare em tela cheia; não altera a resolução.";
constexpr std::string_view VSYNC_DESCRIPTION = "Pode reduzir atraso de entrada; pode causar cortes na imagem.";
constexpr std::string_view DYNAMIC_RESOLUTION_DESCRIPTION =
    "Permite ao jogo variar a resolução quando o motor/plataforma suportam. Pode reduzir nitidez e ser ignorado pelo "
    "jogo; teste visualmente.";
constexpr std::string_view HDR_DESCRIPTION =
    "Desliga somente a saída HDR do jogo, sem mudar o Windows/monitor. Altera cores e brilho; preferência visual, sem "
    "ganho de FPS garantido.";
// Covers both outcomes of the FrameRateLimit branch in ini_targets: 0 when the limit is removed, a
// positive cap when one is requested.
constexpr std::string_view FRAME_LIMIT_DESCRIPTION =
    "Opção explícita: 0 retira o teto deste arquivo; um valor positivo define o limite. Outros limites do jogo, V-Sync "
    "ou driver podem prevalecer. Pode aumentar consumo e aquecimento. Teto conservador para testar estabilidade e "
    "consumo; pode reduzir o FPS máximo.";
// Matches texture_limit, which gives no limit when the dedicated memory is unknown, so the current
// level is then kept.
constexpr std::string_view TEXTURE_DESCRIPTION =
    "Reduz demanda de memória gráfica somente quando o orçamento dedicado foi confirmado; pode perder detalhe.";
constexpr std::string_view SHADOW_DESCRIPTION = "Reduz o trabalho de sombras; compare a visibilidade dentro do jogo.";
constexpr std::string_view LIGHTING_DESCRIPTION =
    "Reduz qualidade de iluminação ou reflexos; pode aliviar o trabalho gráfico.";
constexpr std::string_view ANISOTROPY_DESCRIPTION =
    "Reduz filtragem de texturas; pode diminuir nitidez à distância. Compare o efeito.";
// Last resort of proposal_description, for keys that none of its tests claim.
constexpr std::string_view DEFAULT_DESCRIPTION =
    "Proposta para reduzir efeitos ou qualidade visual; compare no mesmo treino antes e depois.";

constexpr std::string_view ON = "ativado";
constexpr std::string_view OFF = "desativado";
// The position is the level digit stored in the file, so the order matters: "0" reads "baixo" and
// "3" reads "muito alto".
constexpr std::string_view QUALITY_LABELS[] = {"baixo", "médio", "alto", "muito alto", "máximo"};
// Indexed by the stored digit as well. Entry 0, full screen, agrees with the "0" that ini_targets
// proposes for FullscreenMode.
constexpr std::string_view MODE_LABELS[] = {"tela cheia", "janela sem bordas", "janela"};

// Being noreturn lets refuse_folders end in a call to this without any return path. The sentence
// reaches the user, so it must be one of the readable texts.
[[noreturn]] void refuse(std::string_view sentence) { throw AdjustmentError(std::string(sentence)); }

// Exact, case-sensitive comparison; folder names must already be folded when they get here.
bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
    return std::find(options.begin(), options.end(), value) != options.end();
}

using game_graphics_formats::tier_index;

// The empty test is needed because all_of is true for an empty range, which would let an empty
// name pass as a number.
bool digits(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The names from `at` on match `expected`, nearest first.
bool chain(const std::vector<std::string>& parents, std::size_t at, std::initializer_list<std::string_view> expected) {
    // Checks the length before any element is read, so callers may pass a short list. Names beyond
    // the expected ones are ignored, which leaves the outer part of the path free.
    if (parents.size() < at + expected.size()) return false;
    std::size_t i = at;
    for (const auto name : expected) {
        if (parents[i++] != name) return false;
    }
    return true;
}

// The names of the per-platform folder that Unreal Engine puts under Saved/Config, in lower case
// because the caller passes folded names.
bool engine_folder(const std::string& name) { return one_of(name, {"windows", "windowsclient", "windowsnoeditor"}); }

// "version-" followed by 6 to 64 letters a to z or digits.
bool roblox_version(std::string_view name) {
    // The 6 to 64 limit counts only what follows this prefix, so a whole folder name has 14 to 72
    // characters. Capitals need no case of their own, since check_folders has folded the name.
    constexpr std::string_view PREFIX = "version-";
    if (!name.starts_with(PREFIX)) return false;
    const std::string_view rest = name.substr(PREFIX.size());
    return rest.size() >= 6 && rest.size() <= 64 &&
           std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Expects folded names, nearest folder first. A file in Project/Saved/Config/WindowsNoEditor
// arrives as "windowsnoeditor", "config", "saved", "project". Rules that index the list directly
// test its size first, because chain only guards the elements it compares itself.
bool folders_fit(std::string_view id, const std::vector<std::string>& p) {
    if (unreal_game_catalog::GAMES.contains(id)) {
        // The catalogue's folder name is folded here as well, so both sides of the comparison are
        // in the same case.
        return p.size() >= 4 && engine_folder(p[0]) && chain(p, 1, {"config", "saved"}) &&
               p[3] == text::fold_case(unreal_game_catalog::GAMES.at(id).folder);
    }
    if (id == "valorant" || id == "fortnite") {
        const std::string_view project = id == "valorant" ? "valorant" : "fortnitegame";
        // VALORANT keeps one account folder between Saved/Config and the engine folder.
        if (p.size() < 4 || !engine_folder(p[0])) return false;
        // The second form skips p[1], the account folder, whose name is not checked:
        // "windowsclient", account, "config", "saved", "valorant". Fortnite goes through the same
        // test, so both depths are accepted for it too.
        return (chain(p, 1, {"config", "saved"}) && p[3] == project) ||
               (p.size() >= 5 && chain(p, 2, {"config", "saved"}) && p[4] == project);
    }
    if (id == "robloxflags") {
        // Nearest first, this reads as Roblox/Versions/version-.../ClientSettings; the version
        // folder must pass the pattern and not merely exist.
        return p.size() >= 4 && p[0] == "clientsettings" && roblox_version(p[1]) && chain(p, 2, {"versions", "roblox"});
    }
    if (id == "rainbow6") {
        // Accepts the file directly in the game's folder or one folder deeper, inside a profile
        // folder whose name is left unchecked.
        return chain(p, 0, {"rainbow six - siege", "my games"}) || chain(p, 1, {"rainbow six - siege", "my games"});
    }
    if (id == "cs2") {
        // The account folder p[3] differs per user, so only its form is tested: digits alone,
        // between "730" and "userdata".
        return p.size() >= 5 && chain(p, 0, {"cfg", "local", "730"}) && digits(p[3]) && p[4] == "userdata";
    }
    if (id == "bedrock") return chain(p, 0, {"minecraftpe", "com.mojang"});
    if (id == "overwatch") return chain(p, 0, {"settings", "overwatch"});
    if (id == "lol") return chain(p, 0, {"config", "league of legends"});
    if (id == "sims4") return chain(p, 0, {"the sims 4", "electronic arts"});
    if (id == "apex") return chain(p, 0, {"local", "apex", "respawn"});
    if (id == "warzone") return chain(p, 0, {"players", "call of duty"});
    if (id == "gta") return chain(p, 0, {"gta v", "rockstar games"});
    if (id == "rocket") return chain(p, 0, {"config", "tagame", "rocket league"});
    // An id without a rule is a programming error, not a wrong choice by the user, hence
    // InternalError instead of a refusal sentence. A new adapter id needs a rule here and a
    // sentence in refuse_folders.
    throw InternalError("no folder rule for '" + std::string(id) + "'");
}

// Picks the sentence for an id whose folders did not fit. It must cover the same ids as
// folders_fit, which has already thrown for unknown ones.
[[noreturn]] void refuse_folders(std::string_view id) {
    if (unreal_game_catalog::GAMES.contains(id)) refuse(UNREAL_FOLDERS);
    if (id == "valorant" || id == "fortnite") {
        refuse("Pasta de configuração de " + std::string(adapter_catalog::NAMES.at(id)) + " não reconhecida; preservada.");
    }
    if (id == "robloxflags") refuse(ROBLOX_FOLDERS);
    if (id == "rainbow6") refuse(RAINBOW6_FOLDERS);
    if (id == "cs2") refuse(CS2_FOLDERS);
    if (id == "bedrock") refuse(BEDROCK_FOLDERS);
    if (id == "overwatch") refuse(OVERWATCH_FOLDERS);
    if (id == "lol") refuse(LOL_FOLDERS);
    if (id == "sims4") refuse(SIMS4_FOLDERS);
    if (id == "apex") refuse(APEX_FOLDERS);
    if (id == "warzone") refuse(WARZONE_FOLDERS);
    if (id == "gta") refuse(GTA_FOLDERS);
    // Only "rocket" is left at this point, so it needs no test. An id added to folders_fit but not
    // above would be answered with Rocket League's sentence.
    refuse(ROCKET_FOLDERS);
}

// One form for every number read here, so capped, frame_cap and is_zero agree on which texts count
// as numbers.
const decimal::Form NUMBER_FORM{.max_whole = 4, .max_fraction = 8};

// The smaller of the current number and the cap: the current text when it is the smaller (or
// equal), else the cap in plain decimal.
std::string capped(const std::string& current, std::uint32_t cap) {
    const auto value = decimal::Plain::read(current, NUMBER_FORM);
    // Returning the original text keeps its spelling, so "60.000000" under a cap of 120 is not
    // rewritten and shows no change. Text that cannot be read as a number falls through to the
    // cap.
    if (value && *value <= decimal::Plain::whole(cap)) return current;
    return std::to_string(cap);
}

// A frame-rate cap: 0 (no limit) becomes the cap.
std::string frame_cap(const std::string& current, std::uint32_t cap) {
    const auto value = decimal::Plain::read(current, NUMBER_FORM);
    if (value && *value == decimal::Plain::whole(0)) return std::to_string(cap);
    return capped(current, cap);
}

// Null means the catalogue has no such key for this id, which ini_targets uses to pass over
// foreign keys. Otherwise the pointer leads into the catalogue's row; nothing is copied.
const std::string_view* title_of(std::string_view id, std::string_view key) {
    const auto* row = adapter_catalog::spec_key(id, key);
    return row != nullptr ? &row->title : nullptr;
}

// A plain decimal without trailing zeros after the point, nor the point itself when nothing
// follows it.
std::string without_trailing_zeros(std::string_view value) {
    std::string out(value);
    // Whole numbers leave here, since stripping zeros from "120" would give "12". With a point,
    // "60.000000" ends as "60" and "59.500000" as "59.5".
    if (out.find('.') == std::string::npos) return out;
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

// Compares by value, so "0" and "0.000000" are both zero. Text that cannot be read as a number is
// not zero.
bool is_zero(std::string_view value) {
    const auto n = decimal::Plain::read(value, NUMBER_FORM);
    return n && *n == decimal::Plain::whole(0);
}

}  // namespace

Json validate_preferences(const Json& preferences) {
    Json out = game_goals::validate(preferences, PREFERENCE_KEYS);
    // Runs on the validated copy, before the latency step adds its own key. Each choice is valid
    // alone, but together they would ask for opposite values of the same limiter.
    if (game_proposal::member_true(out, "limit_fps") && game_proposal::member_true(out, "unlimit_fps")) refuse(BOTH_LIMITS);
    return game_latency::preferences(out);
}

void check_folders(std::string_view id, const std::vector<std::string>& parents) {
    std::vector<std::string> folded;
    folded.reserve(parents.size());
    // Folding makes the match independent of how the path is capitalised. The literals in
    // folders_fit must therefore be written in lower case, or they would never match.
    for (const auto& name : parents) folded.push_back(text::fold_case(name));
    if (!folders_fit(id, folded)) refuse_folders(id);
}

// The four tables are indexed by tier_index, so its result must stay within 0 to 2 and the entries
// must follow its order.
std::uint32_t frame_rate_cap(std::string_view tier) { return std::array<std::uint32_t, 3>{60, 120, 240}[tier_index(tier)]; }
std::uint32_t resolution_cap(std::string_view tier) { return std::array<std::uint32_t, 3>{75, 85, 100}[tier_index(tier)]; }
std::uint32_t anisotropy_cap(std::string_view tier) { return std::array<std::uint32_t, 3>{1, 4, 8}[tier_index(tier)]; }
// Caps quality levels rather than rates: at the first tier every level falls to 0, at the last a
// level of 3 falls to 2.
std::uint32_t level_limit(std::string_view tier) { return std::array<std::uint32_t, 3>{0, 1, 2}[tier_index(tier)]; }

std::optional<std::uint32_t> texture_limit(std::optional<std::uint64_t> budget) {
    // Both bounds are inclusive: exactly 2 GiB still gives 0 and exactly 4 GiB still gives 1. An
    // unknown budget is treated like a large one, so textures are not lowered on a guess.
    if (!budget || *budget > game_graphics_formats::FOUR_GIB) return std::nullopt;
    return *budget <= game_graphics_formats::TWO_GIB ? 0u : 1u;
}

bool riot_limiter(std::string_view id, std::string_view key) {
    // The id is part of the test, so a key of the same name under another id does not get the
    // limiter treatment.
    return id == "valorant" && adapter_catalog::in_group(adapter_catalog::RIOT_FPS, key);
}

// Each key takes the first branch that matches, so specific keys must stand before the general
// ones at the end. A key can end in three ways: a target, which may equal the current value; a
// title in skipped; or no entry at all. The preferences must come from validate_preferences, which
// rules out contradictory FPS choices and turns low_latency into disable_vsync.
game_proposal::Targets ini_targets(std::string_view id, const Json& values, std::string_view hardware_tier,
                                   std::string_view proposal_tier, std::optional<std::uint64_t> budget,
                                   const Json& preferences) {
    namespace format = game_ini_options;
    const auto asked = [&](const char* name) { return game_proposal::member_true(preferences, name); };
    const bool limit = asked("limit_fps");
    const bool unlimit = asked("unlimit_fps");
    game_proposal::Targets out;
    for (const auto& [key, value] : values.items()) {
        const std::string_view* title = title_of(id, key);
        // Keys outside the catalogue are dropped without a word, unlike the known keys with
        // unusable values below.
        if (title == nullptr) continue;
        if (!format::allowed(id, value, key)) {
            // The title is reported instead of a target, so a value in an unexpected form is left
            // as it is and the caller can still name the row.
            out.skipped.emplace_back(*title);
            continue;
        }
        // A reference get throws if the JSON value is not a string, so this line depends on the
        // allowed test above.
        const auto& current = value.get_ref<const std::string&>();
        // Stays empty when a preference-driven key was not asked for; such a key then gets no
        // entry in targets.
        std::optional<std::string> target;
        if (riot_limiter(id, key)) {
            // Removing the limit turns off every EAresBool limiter switch but leaves the stored
            // rates alone, because the float key matches neither this test nor the limit ones.
            if (unlimit && key.starts_with("EAresBool")) {
                target = "False";
            } else if (limit && key == "EAresBoolSettingName::LimitFramerateAlways") {
                target = "True";
            } else if (limit && key == "EAresFloatSettingName::MaxFramerateAlways") {
                target = frame_cap(current, frame_rate_cap(hardware_tier));
            }
        } else if (const auto* effect = game_effects::effect(id, key)) {
            target = std::string(effect->proposed);
        } else if (key == "Fullscreen" || key == "FullscreenMode") {
            // The two keys store full screen differently: one is a boolean, the other a mode
            // number where 0 is full screen.
            if (asked("fullscreen")) target = key == "Fullscreen" ? "True" : "0";
        } else if (key == "UseVSync" || key == "bUseVSync") {
            // V-Sync holds the frame rate to the monitor's refresh, so for these two ids removing
            // the FPS limit also turns it off, even without disable_vsync.
            if (asked("disable_vsync") || (unlimit && (id == "fortnite" || id == "valorant"))) target = "False";
        } else if (key == "bUseDynamicResolution") {
            // Needs its own branch ahead of the boolean fallback, which would turn it off.
            target = "True";
        } else if (key == "bUseHDRDisplayOutput") {
            target = "False";
        } else if (key == "FrameRateLimit") {
            // In this key 0 means no limit, as frame_cap and label also read it. Without either
            // choice the key gets no target.
            if (unlimit) {
                target = "0";
            } else if (limit) {
                target = frame_cap(current, frame_rate_cap(hardware_tier));
            }
        } else if (key == "sg.ResolutionQuality") {
            // Zero is kept exactly as written, since label shows it as the game's default. Under a
            // cap of 75, "100" becomes "75" and "50" stays.
            target = is_zero(current) ? current : capped(current, resolution_cap(hardware_tier));
        } else if (key == "MaxMultiSamples") {
            target = "1";
        } else if (key == "MaxAnisotropy") {
            target = capped(current, anisotropy_cap(hardware_tier));
        } else if (key == "sg.TextureQuality") {
            const auto limit_level = texture_limit(budget);
            // Without a texture limit the current level becomes the target, so the key stays in
            // the result as unchanged. With a limit of 1, "3" becomes "1" and "0" stays.
            target = limit_level ? capped(current, *limit_level) : current;
        } else if (format::kind_for(id, key) == format::Kind::boolean) {
            // Every boolean not handled above is switched off. A new boolean that should be on, or
            // that depends on a preference, needs a branch before this one.
            target = "False";
        } else {
            // What is left is treated as a quality level and follows the proposal tier, while the
            // caps above follow the hardware tier. With a limit of 1, "3" becomes "1" and "0"
            // stays.
            target = capped(current, level_limit(proposal_tier));
        }
        if (target) out.targets[key] = *target;
    }
    return out;
}

// Adapter-specific cases return first; the general ones go by the key's kind. Values that fit no
// table are shown as they stand, so unexpected input stays visible and does not fail.
std::string label(std::string_view id, std::string_view key, std::string_view value) {
    namespace format = game_ini_options;
    if (id == "robloxflags") {
        if (key.starts_with("DFFlag")) return value == "true" ? "ativado" : "desativado";
        // One sample per pixel means no multisampling, hence the label for switched off beside 1×.
        if (key == "FIntDebugForceMSAASamples") return value == "1" ? "1× (desativado)" : std::string(value) + "×";
        if (key == "DFIntTextureQualityOverride") {
            constexpr std::array<std::string_view, 4> LEVELS = {"baixa", "média", "alta", "máxima"};
            // The length test matters: "10" starts with a valid digit but is not a level. Such
            // values fall through to the raw text.
            if (value.size() == 1 && value[0] >= '0' && value[0] <= '3') return std::string(LEVELS[static_cast<std::size_t>(value[0] - '0')]);
        }
        return std::string(value);
    }
    if (id == "sims4" && key == "frameratelimit") return std::string(value) + " FPS";
    if (id == "cs2" && key == "setting.fullscreen") return value == "1" ? "tela cheia" : "em janela";
    // Only recognised values become on or off. Without the allowed test, an odd value such as "7"
    // would be shown as switched off.
    if (one_of(key, {"verticalsync", "setting.cl_gib_allow", "setting.r_csgo_cmaa_enable",
                     "setting.videocfg_dynamic_shadows"}) &&
        format::allowed(id, Json(std::string(value)), key)) {
        return std::string(value == "1" ? ON : OFF);
    }
    // The value is a number of bodies, so 0 reads as off and any other value as a count.
    if (id == "apex" && key == "setting.cl_ragdoll_maxcount") return value == "0" ? std::string(OFF) : std::string(value) + " corpos";
    if (id == "lol") return competitive_configs::label(id, key, value);
    if (id == "rainbow6") return std::string(value);
    // Turns a single digit into its name, with the table's own length as the bound. "4" is the
    // last quality label, while "5", or "3" for a window mode, comes back unchanged.
    const auto indexed = [&](std::span<const std::string_view> names) {
        if (value.size() == 1 && value[0] >= '0' && static_cast<std::size_t>(value[0] - '0') < names.size()) {
            return std::string(names[static_cast<std::size_t>(value[0] - '0')]);
        }
        return std::string(value);
    };
    switch (format::kind_for(id, key)) {
        case format::Kind::boolean:
            return std::string(text::equal_fold_ascii(value, "true") ? ON : OFF);
        case format::Kind::quality:
            return indexed(QUALITY_LABELS);
        case format::Kind::mode:
            return indexed(MODE_LABELS);
        case format::Kind::anisotropy:
        case format::Kind::msaa:
            return std::string(value) + "×";
        case format::Kind::resolution:
            // Trailing zeros are dropped for display only: "75.000000" reads as 75%, while the
            // file's own text is not touched.
            return is_zero(value) ? "Padrão do jogo" : without_trailing_zeros(value) + "% da resolução interna";
        case format::Kind::fps:
            return is_zero(value) ? "sem limite" : without_trailing_zeros(value) + " FPS";
        default:
            return std::string(value);
    }
}

// The first match wins, so tests that name an id stand before those that look at the key alone.
// The constants returned have static storage, so views of them stay valid.
std::string_view proposal_description(std::string_view id, std::string_view key) {
    if (id == "robloxflags") {
        if (key == "DFFlagTextureQualityOverrideEnabled") return ROBLOX_ENABLE_DESCRIPTION;
        if (key == "DFIntTextureQualityOverride") return ROBLOX_TEXTURE_DESCRIPTION;
        if (key == "FIntDebugForceMSAASamples") return ROBLOX_MSAA_DESCRIPTION;
        if (key == "DFIntDebugFRMQualityLevelOverride") return ROBLOX_QUALITY_DESCRIPTION;
        if (key == "FIntFRMMinGrassDistance" || key == "FIntFRMMaxGrassDistance") return ROBLOX_GRASS_DESCRIPTION;
        if (roblox_graphics::geometry(key)) return ROBLOX_MESH_DESCRIPTION;
        return ROBLOX_DEFAULT_DESCRIPTION;
    }
    // Uses the same test as ini_targets, so the text appears for exactly the keys that get the
    // limiter treatment.
    if (riot_limiter(id, key)) return RIOT_DESCRIPTION;
    if (id == "sims4" && key == "frameratelimit") return SIMS4_FPS_DESCRIPTION;
    if (id == "sims4" && key == "verticalsync") return SIMS4_VSYNC_DESCRIPTION;
    if (id == "cs2" && key == "setting.fullscreen") return CS2_FULLSCREEN_DESCRIPTION;
    if (id == "cs2" && (key.starts_with("setting.videocfg_") || key == "setting.r_csgo_cmaa_enable")) {
        return CS2_VIDEO_DESCRIPTION;
    }
    if (id == "apex" && one_of(key, {"setting.cl_gib_allow", "setting.cl_ragdoll_maxcount", "setting.volumetric_fog"})) {
        return APEX_DESCRIPTION;
    }
    if (id == "sims4" && key == "advancedrendering") return SIMS4_LAPTOP_DESCRIPTION;
    if (id == "lol") return competitive_configs::description(id, key);
    // Checked before the Overwatch text, which otherwise covers every remaining key of that id.
    if (game_effects::effect(id, key) != nullptr) return EFFECT_DESCRIPTION;
    if (id == "overwatch") return OVERWATCH_DESCRIPTION;
    if (key == "sg.ResolutionQuality") return RESOLUTION_DESCRIPTION;
    if (key == "OneFrameThreadLag") return THREAD_LAG_DESCRIPTION;
    if (key == "MaxMultiSamples") return MSAA_DESCRIPTION;
    // Stands before the shadow, V-Sync and similar key tests, so a key in this group gets the
    // advanced-option text even if one of them names it.
    if (id == "rocket" && adapter_catalog::in_group(adapter_catalog::ROCKET_EXTRA, key)) return ROCKET_EXTRA_DESCRIPTION;
    if (key == "Fullscreen" || key == "FullscreenMode") return FULLSCREEN_DESCRIPTION;
    if (key == "UseVSync" || key == "bUseVSync") return VSYNC_DESCRIPTION;
    if (key == "bUseDynamicResolution") return DYNAMIC_RESOLUTION_DESCRIPTION;
    if (key == "bUseHDRDisplayOutput") return HDR_DESCRIPTION;
    if (key == "FrameRateLimit") return FRAME_LIMIT_DESCRIPTION;
    if (key == "sg.TextureQuality") return TEXTURE_DESCRIPTION;
    if (one_of(key, {"sg.ShadowQuality", "DynamicShadows", "LightEnvironmentShadows"})) return SHADOW_DESCRIPTION;
    if (key == "sg.GlobalIlluminationQuality" || key == "sg.ReflectionQuality") return LIGHTING_DESCRIPTION;
    if (key == "MaxAnisotropy") return ANISOTROPY_DESCRIPTION;
    return DEFAULT_DESCRIPTION;
}

}  // namespace velqora::services::game_ini_rules
