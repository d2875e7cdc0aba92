#pragma once
// The installed-games batch: one reviewed analysis over every installed game that has a settings
// adapter (and, once their catalogue exists, every installed work program), its offers kept
// together under one batch token, and one consented apply that hands each adapter its own offer
// back. The batch writes nothing of its own: every change is the adapter's, with its
// compare-and-swap, journal and read-back.
//
// The same preparation runs read-only for the overview's counters, on copies of the adapters and
// the locator that keep their own offers and chosen files, with the batch review kept on that
// view: the live adapters, the live batch review and the data folder stay as they were.
//
// The live batch review is `DesktopAPI::Offers::installed_game_batch` (memory only, under the
// action lock): {id, at, offers: group → what its apply needs, titles: group → title,
// keys: group → the row ids offered}.
#include <functional>

#include "velqora/base/jsonutil.hpp"

namespace velqora {
class DesktopAPI;
}

namespace velqora::installed_game_batch {

inline constexpr double REVIEW_SECONDS = 300.0;
inline constexpr std::size_t MAX_SELECTED = 1000;
inline constexpr std::size_t TOKEN_BYTES = 24;

inline constexpr std::string_view PENDING = "Ajustes registrados. Confira o estado em Restauração.";
inline constexpr std::string_view RUNNING = "Feche o jogo e o launcher para liberar os ajustes reconhecidos.";
inline constexpr std::string_view READ_ONLY =
    "Não disponível para este notebook ou PC: arquivo de configuração somente leitura.";
inline constexpr std::string_view NOTHING_RECOGNISED =
    "Nenhum controle reconhecido nesta configuração. Abra o jogo uma vez e confira a pasta utilizada.";
inline constexpr std::string_view NOTHING_NEEDED = "Nenhuma mudança necessária nas opções reconhecidas.";
inline constexpr std::string_view CHOOSE_INSTALLATION = "Escolha a instalação na página do jogo para incluir seus ajustes.";
inline constexpr std::string_view DETECTION_INCOMPLETE =
    "A detecção de jogos ficou incompleta. Revise as instalações e analise novamente.";
inline constexpr std::string_view DETECTION_FAILED =
    "Jogos não puderam ser conferidos nesta análise; programas continuam em revisão.";
inline constexpr std::string_view PROGRAMS_FAILED =
    "Programas não puderam ser conferidos; os jogos analisados continuam disponíveis.";
inline constexpr std::string_view UNAVAILABLE_PREFIX = "Não disponível para este notebook ou PC: ";
inline constexpr std::string_view BASE_TITLE = "Preferências básicas do Roblox";
inline constexpr std::string_view AUTOMATION_ON = "Desative a automação de perfis antes de aplicar o lote.";
inline constexpr std::string_view EXPIRED = "Lote expirado. Analise novamente.";
inline constexpr std::string_view INVALID_SELECTION = "Seleção inválida.";
inline constexpr std::string_view ONLY_REVIEWED = "Escolha somente os ajustes revisados.";
inline constexpr std::string_view ROBLOX_BASE = "Inclua as preferências básicas do Roblox ou desmarque todo o Roblox.";
inline constexpr std::string_view CHECK_RESTORATION = " Confira Restauração antes de repetir.";
inline constexpr std::string_view INVALID_SCOPE = "Escopo inválido.";

// Builds the groups and stores the batch review on the bridge, replacing the one it held; the
// reply without the restore-point fields: {automatic_selected, id, games, ready, warning}. With
// `readonly` it works on copies and the batch review stays on them; `check` (read-only only) is
// asked before each game and raises to end the run.
Json prepare(DesktopAPI& api, bool readonly = false, bool games_only = false,
             const std::function<void()>& check = {});

// Validates and consumes the batch, then applies group by group; the result rows. Refusals before
// the batch is consumed leave it in place.
Json apply(DesktopAPI& api, const Json& token, const Json& selected, const Json& consent);

// Refreshes lifetimes only: the batch's `at` and that of every offer it holds become `now`.
// Nothing without a batch.
void renew_review(DesktopAPI& api, double now);

// The live batch review when it is at most REVIEW_SECONDS old at `now`.
bool fresh(DesktopAPI& api, double now);

}  // namespace velqora::installed_game_batch
