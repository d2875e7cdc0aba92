#pragma once
// The manual guide of each game card: where the graphics menu is inside the game, which options to
// try first, and the publisher's own help page. Advice only: nothing here changes the machine, and
// what the user changes inside the game is neither journalled nor restored. The same table gives
// the help pages that the bridge's link opener accepts as "game_" + id. Pure.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/services/discovery/game_marks.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"

namespace velqora::services::game_recommendations {

inline constexpr std::string_view UNKNOWN_GAME = "Jogo não reconhecido.";
// The last step of every title without a list of its own.
inline constexpr std::string_view CLOSING_STEP = "Salve sua escolha e compare no mesmo trecho do jogo. Alterações manuais não entram na restauração do Velqora.";

struct GuideRow {
    std::string_view name;
    // The way to the graphics menu, the first step of the guide; empty on a row that only carries
    // its help link.
    std::string_view menu;
    std::string_view first_tip;
    std::string_view second_tip;
    // The help page; empty on a row whose page is a Steam support page (see help_link).
    std::string_view source;
    // The steps after the menu path; empty: the two tips and CLOSING_STEP.
    std::span<const std::string_view> steps;
};

namespace detail {
namespace unreal = unreal_game_catalog;

inline constexpr std::string_view UNREAL_MENU = "Configurações → Vídeo/Gráficos";
inline constexpr std::string_view UNREAL_FIRST = "Revise sombras, efeitos, vegetação e distância de visão. Cada opção nova é desmarcada inicialmente.";
inline constexpr std::string_view UNREAL_SECOND = "Adaptador local experimental: somente configuração cliente com cabeçalho reconhecido. O jogo/cloud pode ignorar ou substituir os valores.";

inline constexpr std::string_view ROCKET[] = {
    "Antisserrilhamento: teste FXAA Low ou Off.",
    "Qualidade de renderização: teste Performance se houver quedas.",
    "Detalhe de renderização: teste Performance.",
    "Detalhe das texturas: teste High Performance.",
    "Detalhe do mundo: teste Performance.",
    "Detalhe das partículas: teste Performance.",
    "PC médio/forte: reduza somente o necessário e compare no treino. PC fraco: comece com a proposta leve.",
    "Desfoque de movimento e efeitos como Bloom, reflexos de lente e profundidade de campo: se aparecerem na sua versão, compare desligados; preserve o que ajuda sua visão.",
    "Sombras e oclusão ambiente: se disponíveis, reduza primeiro em PC fraco. Em PC médio/forte, reduza somente se houver quedas.",
    "Limite de FPS: escolha um teto estável para seu PC; liberar sem limite pode aumentar consumo e aquecimento. Preserve a resolução atual ao comparar.",
    "PC forte: qualidade maior não precisa ser reduzida sem motivo. Compare a fluidez no treino antes e depois.",
    "O botão abaixo prepara o Windows; estes gráficos são escolhidos dentro do jogo e não entram na restauração do Velqora.",
};

inline constexpr std::string_view VALORANT[] = {
    "Qualidade dos materiais: reduza se houver quedas.",
    "Qualidade das texturas: comece baixa em PC fraco; compare antes de aumentar.",
    "Qualidade dos detalhes: teste baixa.",
    "Qualidade da interface: teste baixa.",
    "Melhorar clareza: compare desligado; preserve se ajudar a enxergar.",
    "Nitidez experimental: compare desligada.",
    "Bloom: teste desligado.",
    "Distorção: teste desligada.",
    "Sombras projetadas: teste desligadas.",
    "Tela cheia: compare em Vídeo → Geral; resolução atual preservada.",
    "V-Sync: teste as duas opções; desligar pode causar cortes na imagem.",
    "Renderização multissequencial: revise somente com 8 GB de RAM, 2 GB de VRAM e 8 núcleos lógicos confirmados. Dados ausentes não autorizam essa recomendação automaticamente.",
    "PC médio: comece por materiais e detalhes; preserve texturas se estiverem estáveis. PC forte: reduza somente opções associadas às quedas.",
    "Em Vídeo → Geral, revise limites de FPS no menu e em segundo plano para poupar recursos fora da partida. Preserve o limite durante o jogo até medir um teto estável.",
    "Para engasgos: Configurações → Vídeo → Estatísticas → Tempo de quadro total, CPU e GPU. Compare no treino com o mesmo cenário; 60 FPS de pico não confirma estabilidade.",
    "No Otimizar tudo, o Velqora também oferece um teto conservador no arquivo quando reconhecido. Confira a proposta: não aumenta limites menores e o jogo pode substituir o valor. Vanguard e arquivos do anticheat são preservados.",
};

inline constexpr std::string_view SIMS4[] = {
    "PC fraco: compare Modo Laptop; em PC médio/forte, preserve-o desligado se o jogo estiver estável.",
    "Comece com o preset baixo se houver quedas; médio/forte: reduza somente o necessário.",
    "Compare iluminação, efeitos e distância de visão em uma área com vários Sims.",
    "Preserve a resolução atual e seus mods; não apague saves para melhorar desempenho.",
    "Use Preparar Windows na etapa 4 para revisar os ajustes automáticos do sistema.",
};

inline constexpr std::string_view APEX[] = {
    "Orçamento de streaming de texturas: escolha de acordo com a VRAM confirmada; com dados ausentes, preserve o atual.",
    "Oclusão ambiente: compare desligada. Sombras do sol, efeitos e marcas de impacto: comece baixos se houver quedas.",
    "Iluminação volumétrica e sombras dinâmicas: compare desligadas.",
    "Detalhes dos modelos e ragdolls: teste baixos em PC fraco; nos demais, reduza somente se houver queda.",
    "Compare no campo de tiro; preserve resolução e campo de visão. Valores gráficos são escolhidos no jogo.",
    "Use Preparar Windows na etapa 4; nenhum arquivo do anticheat é alterado.",
};

inline constexpr std::string_view WARZONE[] = {
    "Confira os requisitos oficiais antes de escolher um preset.",
    "Em Menu → Gerenciar arquivos → Gráficos, compare streaming de alta qualidade sob demanda em Minimal: usa menos banda e reduz qualidade.",
    "PC fraco: comece baixo se atender aos requisitos; médio/forte: preserve qualidade enquanto o cenário estiver estável.",
    "Preserve resolução, upscaling e nitidez até comparar a mesma cena. Não remova o cache de shaders durante a partida.",
    "O Velqora propõe alterações somente nas opções locais reconhecidas; formatos diferentes ficam preservados.",
};

inline constexpr std::string_view CS2[] = {
    "PC fraco: teste o preset baixo; nos demais, reduza somente as opções associadas às quedas.",
    "Preserve resolução, taxa do monitor, contraste dos jogadores e visibilidade das sombras importantes para a partida.",
    "Compare antisserrilhamento, detalhes e partículas no mesmo mapa de treino.",
    "Preserve opções de baixa latência até confirmar suporte da GPU e comparar.",
    "O Velqora propõe somente controles existentes e reconhecidos do vídeo; contraste, resolução e configurações de partida são preservados.",
};

// An Unreal title: its catalogue title, the shared menu path and tips; its page is the
// catalogue's support page.
constexpr std::pair<std::string_view, GuideRow> from_unreal(std::string_view id) {
    return {id, {unreal::GAMES.at(id).title, UNREAL_MENU, UNREAL_FIRST, UNREAL_SECOND, {}, {}}};
}
// A row kept only for its help link.
constexpr std::pair<std::string_view, GuideRow> link_only(std::string_view id, std::string_view name,
                                                          std::string_view source) {
    return {id, {name, {}, {}, {}, source, {}}};
}
}  // namespace detail

// Game id → guide row, in this order; no row for minecraft or bedrock. The rows of robloxflags,
// roblox, rainbow6 and the withdrawn Unreal titles serve only their links.
inline constexpr FixedMap<GuideRow, 21> GAMES = {{{
    detail::link_only("robloxflags", game_marks::GAMES.at("roblox"),
                      "https://devforum.roblox.com/t/allowlist-for-local-client-configuration-via-fast-flags/3966569"),
    {"gta",
     {"GTA V Legacy", "Pausa → Configurações → Gráficos",
      "Compare a proposta local de vegetação, sombras, efeitos e distância com a resolução atual.",
      "GTA V Enhanced usa recursos diferentes e não é alterado por este adaptador Legacy.",
      "https://www.nvidia.com/en-us/geforce/guides/gta-v-pc-graphics-and-performance-guide/", {}}},
    {"fortnite",
     {"Fortnite", "Configurações → Vídeo",
      "Teste o modo de renderização Desempenho e reinicie o jogo após aplicar.",
      "Comece com sombras desligadas e efeitos baixos; compare no mesmo cenário.",
      "https://www.epicgames.com/help/en-US/c-Category_Fortnite/c-Fortnite_TechnicalSupport/"
      "how-do-i-fix-performance-issues-in-fortnite-a000085117",
      {}}},
    {"valorant",
     {"VALORANT", "Configurações → Vídeo → Qualidade dos gráficos", {}, {},
      "https://support-valorant.riotgames.com/hc/en-us/articles/360055327914-Optimizing-Graphics-Settings-for-Better-FPS",
      detail::VALORANT}},
    {"sims4",
     {"The Sims 4", "Menu … → Opções de jogo → Gráficos", {}, {},
      "https://help.ea.com/en/help/the-sims/the-sims-4/the-sims-4-system-requirements/", detail::SIMS4}},
    detail::link_only("roblox", game_marks::GAMES.at("roblox"),
                      "https://en.help.roblox.com/hc/pt-br/articles/203624460-Qualidade-gr%C3%A1fica"),
    {"rocket",
     {"Rocket League", "Lobby → Configurações → Vídeo", {}, {},
      "https://www.epicgames.com/help/en-US/c-Category_RocketLeague/c-RocketLeague_TechnicalSupport/"
      "how-do-i-adjust-the-video-settings-in-rocket-league-a000084912",
      detail::ROCKET}},
    // Its page is Steam's support page of app 730.
    {"cs2", {"Counter-Strike 2", "Configurações → Vídeo", {}, {}, {}, detail::CS2}},
    {"apex",
     {"Apex Legends", "Configurações → Vídeo", {}, {},
      "https://help.ea.com/en/articles/apex-legends/best-apex-legends-pc-settings/", detail::APEX}},
    {"warzone",
     {"Call of Duty: Warzone", "Configurações → Gráficos", {}, {},
      "https://support.activision.com/pt-br/articles/warzone-2-pc-troubleshooting", detail::WARZONE}},
    {"overwatch",
     {"Overwatch 2", "Vídeo · Settings_v0.ini",
      "Revise a proposta local de efeitos, iluminação, modelos, névoa e reflexos.",
      "Adaptador experimental Render.13: somente chaves existentes. Texturas exigem orçamento de memória confirmado; V-Sync exige escolha. Confira no treino.",
      "https://us.support.blizzard.com/en/article/118885", {}}},
    {"lol",
     {"League of Legends", "Vídeo · Config/game.cfg",
      "Revise qualidade de personagens, ambiente, efeitos, sombras e antisserrilhamento conforme seu PC.",
      "Adaptador experimental: o cliente pode reescrever game.cfg. Confira dentro do jogo; não alteramos PersistedSettings, Vanguard ou resolução.",
      "https://support-leagueoflegends.riotgames.com/hc/pt-br/articles/201752664", {}}},
    detail::link_only("rainbow6", game_marks::GAMES.at("rainbow6"),
                      "https://www.ubisoft.com/en-us/game/rainbow-six/siege/news-updates/100-percent-cpu-usage"),
    detail::from_unreal("pubg"),
    detail::from_unreal("palworld"),
    detail::from_unreal("dbd"),
    detail::from_unreal("ark"),
    detail::from_unreal("hogwarts"),
    detail::from_unreal("satisfactory"),
    detail::from_unreal("borderlands3"),
    detail::from_unreal("conan"),
}}};

// The help page of the row of `id`; nothing when there is no row.
std::optional<std::string> help_link(std::string_view id);

// The guide {name, hardware, manual: true, source, steps} of the row of `id`: `hardware` is the
// tier record of hardware_profile over the `hardware` mapping, shown beside steps that do not
// depend on it; the first step is always the menu path. RefusalError UNKNOWN_GAME for anything
// that is not a text naming a row with a guide.
Json recommend(const Json& id, const Json& hardware);

}  // namespace velqora::services::game_recommendations
