#pragma once
// GameConfigLocator: where a game with a settings-file adapter keeps that file. It looks only in a
// short list of known folders for the game (a selected folder first), hands every file of the
// right name to the adapter's strict validation, and either selects the one valid file through
// the adapter or offers the candidates, newest first, for a choice within OFFER_SECONDS. Bounds
// that are hit fail the whole search: a partial answer could select another account's file. It
// never changes a settings file. Folders come from the system's known folders, as the installed-
// game detection takes them; only the OneDrive folders, which have no system source for every
// kind of account, come from the environment, and what is found there passes the same checks.
// One offer, no lock: callers run under the bridge's action lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_ini_options {
class GameIniOptions;
}

namespace velqora::services::game_config_locator {

inline constexpr double OFFER_SECONDS = 180.0;
inline constexpr double SEARCH_SECONDS = 2.0;
inline constexpr std::size_t MAX_ENTRIES = 160;
inline constexpr std::size_t MAX_FOLDER_ENTRIES = 80;
inline constexpr std::size_t MAX_CANDIDATES = 16;
inline constexpr std::size_t MAX_STEAM_ACCOUNTS = 16;
inline constexpr std::size_t MAX_REFUSALS = 3;
inline constexpr std::size_t OFFER_BYTES = 24;
inline constexpr std::size_t CHOICE_BYTES = 16;
inline constexpr const char* ONEDRIVE_VARIABLES[] = {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"};

inline constexpr std::string_view FOUND = "Pasta do jogo encontrada. Nenhuma opção foi alterada.";
inline constexpr std::string_view CHOOSE = "Encontramos mais de uma configuração. Escolha a que você usa; a mais recente aparece primeiro.";
inline constexpr std::string_view CHOSEN = "Pasta escolhida. Nenhuma opção foi alterada.";
inline constexpr std::string_view NEWEST = "Mais recente · ";
inline constexpr std::string_view INCOMPLETE = "A busca ficou incompleta. Tente novamente com o jogo e o launcher fechados.";
inline constexpr std::string_view EXPIRED = "A lista de pastas expirou. Clique em Usar pasta padrão novamente.";
inline constexpr std::string_view CHANGED = "A configuração mudou. Busque a pasta novamente.";
inline constexpr std::string_view TOO_MANY = "Há muitas configurações. A seleção foi preservada; procure suporte para identificar a conta correta.";
inline constexpr std::string_view TOO_MANY_PROFILES = "Muitos perfis para identificar com segurança. Escolha a pasta da conta utilizada.";
inline constexpr std::string_view TOO_MANY_STEAM = "Há muitas contas Steam. Escolha a pasta da conta utilizada.";
inline constexpr std::string_view NO_ACCOUNT_FOLDER = "Não foi possível localizar as configurações da sua conta do Windows.";
inline constexpr std::string_view UNREADABLE = "Arquivo encontrado, mas sem acesso para leitura.";
inline constexpr std::string_view NOT_RECOGNISED = "Arquivo de configuração encontrado, mas não reconhecido com segurança. ";
inline constexpr std::string_view NOTHING_CHANGED = " Nenhum arquivo foi alterado.";
inline constexpr std::string_view SIMS4_NOT_FOUND = "Abra o The Sims 4 até o menu principal e saia normalmente. Depois clique em Usar pasta padrão para encontrar o Options.ini.";
inline constexpr std::string_view NOT_FOUND = "Configuração ainda não encontrada. Abra o jogo uma vez, saia normalmente e clique em Usar pasta padrão. Se já jogou, confira a pasta selecionada.";

// The settings file names looked for, per adapter id (Warzone's three seasons).
std::vector<std::string_view> file_names(std::string_view game);
// Whether the game's search descends two levels below each root.
bool descends(std::string_view game);

struct Options {
    // The environment the OneDrive folders are read from; the platform's when absent.
    std::optional<std::map<std::string, std::string>> environment;
    // The Documents folder; the Documents known folder when absent.
    std::optional<std::string> documents;
};

struct Candidate {
    std::string path;
    std::int64_t modified_ns = 0;
};

class GameConfigLocator {
public:
    explicit GameConfigLocator(platform::Platform& platform, Options options = {});

    // The search roots of the game, selected folder first, each once, absolute only. Refuses
    // (AdjustmentError) for valorant and fortnite without an account folder, for too many Steam
    // accounts and for a redirected Steam userdata folder.
    std::vector<std::string> roots(std::string_view game, const std::optional<std::string>& selected = std::nullopt);

    // One candidate: the adapter's selection with FOUND; two to sixteen: a choice offer; with
    // `collect_only`, {files: the validated paths, newest first}, nothing selected or offered.
    // Every call drops the current offer first.
    Json find(std::string_view game, game_ini_options::GameIniOptions& adapter,
              const std::optional<std::string>& selected = std::nullopt, bool collect_only = false);
    // Selects a candidate of the current offer through the adapter, with CHOSEN.
    Json choose(std::string_view game, game_ini_options::GameIniOptions& adapter, const Json& token, const Json& choice);

    // Whether a choice offer is held (it may have expired).
    bool offered() const { return offer_.has_value(); }

private:
    struct Offer {
        std::string id;
        std::string game;
        double at = 0.0;
        std::map<std::string, Candidate> files;  // choice id → candidate
        std::optional<std::string> version_root;
    };

    std::optional<std::string> known(platform::KnownFolder which) const;
    std::optional<std::string> environment(const std::string& name) const;
    std::vector<std::string> onedrive() const;
    std::vector<std::string> steam_accounts();
public:
    // The validated candidates, newest first (ties by path text); the first remembered refusal
    // when asked for. Refuses (INCOMPLETE) when a bound was hit. Touches no offer.
    std::vector<Candidate> search(std::string_view game, game_ini_options::GameIniOptions& adapter,
                                  const std::optional<std::string>& selected,
                                  std::optional<std::string>* first_refusal = nullptr);

private:

    platform::Platform& platform_;
    Options options_;
    std::optional<Offer> offer_;
};

}  // namespace velqora::services::game_config_locator
