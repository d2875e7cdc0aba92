// The manual game guides: the served titles' steps as written for them, the tier beside steps
// that never depend on it, the table's order, and the help pages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velqora/base/errors.hpp"
#include "velqora/services/discovery/unreal_game_catalog.hpp"
#include "velqora/services/game_config/game_recommendations.hpp"
#include "velqora/services/game_config/minecraft_options.hpp"

namespace velqora::services::game_recommendations {
namespace {

// Being an unsigned 64-bit value, it keeps products such as 32 * GiB = 34359738368 exact, where
// 32-bit arithmetic would wrap.
constexpr std::uint64_t GiB = 1073741824ull;

// One expected guide. `id` is the key given to recommend(), help_link() and GAMES.at(), so it must
// match the table's spelling exactly, lower case included; `name` and `steps` are compared word
// for word with the answer.
struct Served {
    const char* id;
    const char* name;
    // The first entry is the menu path, which the test also compares with the row's `menu` field,
    // so it cannot be dropped or moved down.
    std::vector<std::string> steps;
};

// Written out from the guide texts, so that a step lost, reordered or retyped in the table shows.
const std::vector<Served>& served() {
    // Built once on the first call and returned by reference, so the loop can hold references to
    // its rows. Only titles that recommend() answers for belong here: "roblox", "robloxflags" and
    // "rainbow6" are in GAMES too, but recommend() refuses them, so a row for one of them would
    // end the test with a RefusalError.
    static const std::vector<Served> rows = {
    {"gta", "GTA V Legacy",
     {"Pausa → Configurações → Gráficos",
      "Compare a proposta local de vegetação, sombras, efeitos e distância com a resolução atual.",
      "GTA V Enhanced usa recursos diferentes e não é alterado por este adaptador Legacy.",
      "Salve sua escolha e compare no mesmo trecho do jogo. Alterações manuais não entram na restauração do Velqora."}},
    {"fortnite", "Fortnite",
     {"Configurações → Vídeo",
      "Teste o modo de renderização Desempenho e reinicie o jogo após aplicar.",
      "Comece com sombras desligadas e efeitos baixos; compare no mesmo cenário.",
      "Salve sua escolha e compare no mesmo trecho do jogo. Alterações manuais não entram na restauração do Velqora."}},
    {"valorant", "VALORANT",
     {"Configurações → Vídeo → Qualidade dos gráficos",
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
      "No Otimizar tudo, o Velqora também oferece um teto conservador no arquivo quando reconhecido. Confira a proposta: não aumenta limites menores e o jogo pode substituir o valor. Vanguard e arquivos do anticheat são preservados."}},
    {"sims4", "The Sims 4",
     {"Menu … → Opções de jogo → Gráficos",
      "PC fraco: compare Modo Laptop; em PC médio/forte, preserve-o desligado se o jogo estiver estável.",
      "Comece com o preset baixo se houver quedas; médio/forte: reduza somente o necessário.",
      "Compare iluminação, efeitos e distância de visão em uma área com vários Sims.",
      "Preserve a resolução atual e seus mods; não apague saves para melhorar desempenho.",
      "Use Preparar Windows na etapa 4 para revisar os ajustes automáticos do sistema."}},
    {"rocket", "Rocket League",
     {"Lobby → Configurações → Vídeo",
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
      "O botão abaixo prepara o Windows; estes gráficos são escolhidos dentro do jogo e não entram na restauração do Velqora."}},
    {"cs2", "Counter-Strike 2",
     {"Configurações → Vídeo",
      "PC fraco: teste o preset baixo; nos demais, reduza somente as opções associadas às quedas.",
      "Preserve resolução, taxa do monitor, contraste dos jogadores e visibilidade das sombras importantes para a partida.",
      "Compare antisserrilhamento, detalhes e partículas no mesmo mapa de treino.",
      "Preserve opções de baixa latência até confirmar suporte da GPU e comparar.",
      "O Velqora propõe somente controles existentes e reconhecidos do vídeo; contraste, resolução e configurações de partida são preservados."}},
    {"apex", "Apex Legends",
     {"Configurações → Vídeo",
      "Orçamento de streaming de texturas: escolha de acordo com a VRAM confirmada; com dados ausentes, preserve o atual.",
      "Oclusão ambiente: compare desligada. Sombras do sol, efeitos e marcas de impacto: comece baixos se houver quedas.",
      "Iluminação volumétrica e sombras dinâmicas: compare desligadas.",
      "Detalhes dos modelos e ragdolls: teste baixos em PC fraco; nos demais, reduza somente se houver queda.",
      "Compare no campo de tiro; preserve resolução e campo de visão. Valores gráficos são escolhidos no jogo.",
      "Use Preparar Windows na etapa 4; nenhum arquivo do anticheat é alterado."}},
    {"warzone", "Call of Duty: Warzone",
     {"Configurações → Gráficos",
      "Confira os requisitos oficiais antes de escolher um preset.",
      "Em Menu → Gerenciar arquivos → Gráficos, compare streaming de alta qualidade sob demanda em Minimal: usa menos banda e reduz qualidade.",
      "PC fraco: comece baixo se atender aos requisitos; médio/forte: preserve qualidade enquanto o cenário estiver estável.",
      "Preserve resolução, upscaling e nitidez até comparar a mesma cena. Não remova o cache de shaders durante a partida.",
      "O Velqora propõe alterações somente nas opções locais reconhecidas; formatos diferentes ficam preservados."}},
    {"overwatch", "Overwatch 2",
     {"Vídeo · Settings_v0.ini",
      "Revise a proposta local de efeitos, iluminação, modelos, névoa e reflexos.",
      "Adaptador experimental Render.13: somente chaves existentes. Texturas exigem orçamento de memória confirmado; V-Sync exige escolha. Confira no treino.",
      "Salve sua escolha e compare no mesmo trecho do jogo. Alterações manuais não entram na restauração do Velqora."}},
    {"lol", "League of Legends",
     {"Vídeo · Config/game.cfg",
      "Revise qualidade de personagens, ambiente, efeitos, sombras e antisserrilhamento conforme seu PC.",
      "Adaptador experimental: o cliente pode reescrever game.cfg. Confira dentro do jogo; não alteramos PersistedSettings, Vanguard ou resolução.",
      "Salve sua escolha e compare no mesmo trecho do jogo. Alterações manuais não entram na restauração do Velqora."}},
    {"pubg", "PUBG: BATTLEGROUNDS",
     {"Configurações → Vídeo/Gráficos",
      "Revise sombras, efeitos, vegetação e distância de visão. Cada opção nova é desmarcada inicialmente.",
      "Adaptador local experimental: somente configuração cliente com cabeçalho reconhecido. O jogo/cloud pode ignorar ou substituir os valores.",
      "Salve sua escolha e compare no mesmo trecho do jogo. Alterações manuais não entram na restauração do Velqora."}},
    {"dbd", "Dead by Daylight",
     {"Configurações → Vídeo/Gráficos",
      "Revise sombras, efeitos, vegetação e distância de visão. Cada opção nova é desmarcada inicialmente.",
      "Adaptador local experimental: somente configuração cliente com cabeçalho reconhecido. O jogo/cloud pode ignorar ou substituir os valores.",
      "Salve sua escolha e compare no mesmo trecho do jogo. Alterações manuais não entram na restauração do Velqora."}},
    };
    return rows;
}

// A machine that must come out as "fraco": 8 GiB, 2 physical and 4 logical cores. The list of
// graphics cards is present but empty, so the guide also has to work when no card is reported.
Json weak_pc() { return Json{{"ram_total", 8 * GiB}, {"cpu_physical", 2}, {"cpu_logical", 4}, {"gpus", Json::array()}}; }
// The opposite end, which must come out as "forte". It differs from weak_pc() in all four fields,
// so a step that leaned on any of them has a chance to show up in the comparison of the two
// answers.
Json strong_pc() {
    return Json{{"ram_total", 32 * GiB}, {"cpu_physical", 8}, {"cpu_logical", 16},
                {"gpus", Json::array({"NVIDIA GeForce RTX 4070"})}};
}

// Turns a refusal into its sentence so that it can be compared as text. The PC is an empty object,
// so the refusal has to come from the id alone. Only RefusalError is caught; another exception
// type escapes and fails the test instead of passing for a refusal.
std::string refusal(const Json& id) {
    try {
        (void)recommend(id, Json::object());
    } catch (const RefusalError& e) {
        return e.what();
    }
    // Reached when recommend() accepts the id. The text differs from the real sentence, so the
    // comparison fails and says why.
    return "no refusal";
}

// Asks for each guide twice, with the weak and the strong PC, checks the weak answer field by
// field against served(), and then requires the strong answer to be the same apart from its
// hardware.
TEST(GameRecommendations, EachServedTitleGivesItsStepsWhateverThePc) {
    for (const Served& game : served()) {
        SCOPED_TRACE(game.id);
        const Json weak = recommend(game.id, weak_pc());
        const Json strong = recommend(game.id, strong_pc());
        EXPECT_EQ(weak["name"], game.name);
        EXPECT_EQ(weak["manual"], true);
        EXPECT_EQ(weak["source"], *help_link(game.id));
        // Compares the whole array, so a missing, extra, reordered or retyped step fails, not just
        // a wrong count.
        EXPECT_EQ(weak["steps"], Json(game.steps));
        // Ties the row's separate `menu` field to the first step; a menu path edited in one of the
        // two places alone fails here.
        EXPECT_EQ(weak["steps"][0], GAMES.at(game.id).menu) << "the menu path comes first";
        // The guide must carry the profile exactly as minecraft_options works it out, so that both
        // features put the same PC in the same tier.
        EXPECT_EQ(weak["hardware"], minecraft_options::hardware_profile(weak_pc()));
        // The line above would still pass if hardware_profile() changed its limits, because both
        // sides would move together. The literal tier names here and on the next line catch that.
        EXPECT_EQ(weak["hardware"]["tier"], "fraco");
        EXPECT_EQ(strong["hardware"]["tier"], "forte");
        // Overwriting the one field that may differ and comparing whole objects also covers fields
        // not named above: a new one that varied with the PC would fail without a check of its
        // own.
        Json same = strong;
        same["hardware"] = weak["hardware"];
        EXPECT_EQ(same, weak) << "only the tier differs";
    }
}

// The expected order is not alphabetical: "robloxflags" comes before "gta", and "apex" is ninth.
// GAMES must therefore iterate in the order its rows are written; a container sorted by key would
// put "apex" first and fail.
TEST(GameRecommendations, TheTableKeepsItsOrderAndHasNoMinecraftRow) {
    std::vector<std::string> ids;
    for (const auto& [id, row] : GAMES) ids.emplace_back(id);
    // These thirteen ids are spelled out on purpose, so adding, removing or moving one in the
    // table needs the same edit here. "minecraft" and "bedrock" are absent, so a row for either
    // would fail the comparison.
    std::vector<std::string> expected = {"robloxflags", "gta", "fortnite", "valorant", "sims4", "roblox", "rocket",
                                         "cs2", "apex", "warzone", "overwatch", "lol", "rainbow6"};
    // The Unreal titles follow in their catalogue's own order. A title added there needs no edit
    // here, but it must also appear at the matching place at the end of GAMES.
    for (const auto& [id, game] : unreal_game_catalog::GAMES) expected.emplace_back(id);
    EXPECT_EQ(ids, expected);
}

// The ids fail for different reasons yet share one sentence: no row ("minecraft"), a row without a
// guide ("rainbow6"), wrong case ("ROCKET"), empty text, and values that are not text. The array
// holding "gta" shows that a valid id inside another type is not unwrapped.
TEST(GameRecommendations, RefusesWhatHasNoGuide) {
    // A row kept only for its link has no guide; case matters; only texts name a row.
    for (const Json& id : {Json("minecraft"), Json("bedrock"), Json("ROCKET"), Json(""), Json(7), Json(nullptr),
                           Json::array({"gta"}), Json("roblox"), Json("robloxflags"), Json("rainbow6")}) {
        EXPECT_EQ(refusal(id), "Jogo não reconhecido.") << id.dump();
    }
}

// Covers every row of GAMES, including those recommend() refuses: "roblox" has no guide but must
// still have a link.
TEST(GameRecommendations, EveryRowHasASecureHelpPage) {
    for (const auto& [id, row] : GAMES) {
        SCOPED_TRACE(std::string(id));
        const auto page = help_link(id);
        // ASSERT rather than EXPECT, because the lines below dereference `page`. A row without a
        // link therefore ends the whole test, and later rows are not checked in that run.
        ASSERT_TRUE(page.has_value());
        EXPECT_EQ(page->rfind("https://", 0), 0u);
        EXPECT_EQ(page->find_first_of(" \t\r\n"), std::string::npos);
        // find() gives a null pointer for ids outside the Unreal catalogue, which skips the check
        // for them. For the others the link must equal the one the catalogue builds, so the two
        // cannot drift apart.
        if (const auto* unreal = unreal_game_catalog::GAMES.find(id)) {
            EXPECT_EQ(*page, unreal_game_catalog::support(*unreal));
        }
    }
    // "cs2" is one of the table's own ids, so the loop's catalogue check does not cover it; its
    // link is compared here with what steam_support() builds.
    EXPECT_EQ(*help_link("cs2"), unreal_game_catalog::steam_support("730"));
    // An id without a row gives an empty optional here, whereas recommend() throws for the same
    // id.
    EXPECT_FALSE(help_link("minecraft").has_value());
    EXPECT_FALSE(help_link("bedrock").has_value());
}

}  // namespace
}  // namespace velqora::services::game_recommendations
