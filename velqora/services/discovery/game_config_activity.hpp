#pragma once
// GameConfigActivity: which of a game's settings files is in use, told by watching a normal close
// of the running game. It fingerprints every candidate file while the game runs, waits for the
// user to close the game through its menu and a little longer for the final write, fingerprints
// them again and selects the one file that changed through the game's adapter. It reads only the
// candidate files and the process list; it never touches the game and changes no setting. One
// offer per object; the bridge makes a new object for every start, and each call runs under the
// action lock.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_ini_options {
class GameIniOptions;
}

namespace velqora::services::game_config_locator {
class GameConfigLocator;
}

namespace velqora::services::game_config_activity {

// Process names that never count as the game itself.
inline constexpr std::array<std::string_view, 14> LAUNCHERS = {
    "steam.exe",        "epicgameslauncher.exe", "riotclientservices.exe", "riotclientux.exe",
    "battle.net.exe",   "launcher.exe",          "eadesktop.exe",          "leagueclient.exe",
    "leagueclientux.exe", "ubisoftconnect.exe",  "upc.exe",                "playgtav.exe",
    "robloxplayerlauncher.exe", "robloxplayerinstaller.exe"};

inline constexpr std::size_t MAX_PROCESSES = 2048;
inline constexpr double PROCESS_SECONDS = 2.0;
inline constexpr double SETTLE_SECONDS = 2.0;
inline constexpr double OFFER_SECONDS = 180.0;
inline constexpr std::size_t MAX_FILE_BYTES = 524288;
inline constexpr std::size_t OFFER_BYTES = 24;

inline constexpr std::string_view STARTED = "Agora feche o jogo normalmente pelo menu. Vamos identificar o arquivo atualizado ao sair; nenhuma opção será alterada.";
inline constexpr std::string_view IDENTIFIED = "Configuração identificada pela atualização ao fechar o jogo. Feche também o launcher e analise para preparar os ajustes.";
inline constexpr std::string_view PROCESSES_INCOMPLETE = "Leitura de processos incompleta. Tente novamente.";
inline constexpr std::string_view RESTORE_FIRST = "Restaure os ajustes anteriores antes de identificar outra configuração.";
inline constexpr std::string_view OPEN_THE_GAME = "Abra o jogo no menu com a conta que usa. Depois clique em Identificar configuração em uso.";
inline constexpr std::string_view EXPIRED = "A identificação expirou. Abra o jogo e tente novamente.";
inline constexpr std::string_view REOPENED = "O jogo foi reaberto ou outra sessão foi iniciada. Tente novamente.";
inline constexpr std::string_view WAITING_CLOSE = "Aguardando você fechar o jogo pelo menu. Não feche pelo Gerenciador de Tarefas nesta identificação.";
inline constexpr std::string_view CLOSED = "Jogo fechado. Aguardando a gravação final das configurações…";
inline constexpr std::string_view SETTLING = "Aguardando a gravação final das configurações…";
inline constexpr std::string_view NOT_SINGLE = "Não foi possível identificar uma única configuração usada pelo jogo. Use Localizar instalações e confira o perfil mostrado; nenhum arquivo foi alterado.";

// The game's own process names (lower case), launchers left out.
std::vector<std::string_view> game_process_names(std::string_view game);

struct Fingerprint {
    std::int64_t modified_ns = 0;
    std::uint64_t size = 0;
    std::string sha256;
    bool operator==(const Fingerprint&) const = default;
};
using Snapshot = std::map<std::string, Fingerprint>;

struct Options {
    // The account (DOMAIN\user) of this program's process; read from the system when empty.
    std::function<std::string()> own_account;
    // Monotonic seconds; the platform's clock when empty.
    std::function<double()> clock;
};

class GameConfigActivity {
public:
    GameConfigActivity(platform::Platform& platform, game_config_locator::GameConfigLocator& locator, Options options = {});

    // {id, waiting: true, message: STARTED}, or a refusal; every start drops the earlier offer.
    Json begin(std::string_view game, game_ini_options::GameIniOptions& adapter,
               const std::optional<std::string>& folder = std::nullopt);
    // {waiting: true, message} while the observation goes on; the adapter's selection with
    // waiting false and IDENTIFIED at the end; refusals otherwise.
    Json finish(std::string_view game, game_ini_options::GameIniOptions& adapter, const Json& token);

    // The fingerprints of the game's candidate files (at most 16; larger files left out).
    Snapshot snapshot(std::string_view game, game_ini_options::GameIniOptions& adapter,
                      const std::optional<std::string>& folder);

    bool offered() const { return offer_.has_value(); }

private:
    using Identity = std::tuple<std::uint32_t, std::uint64_t, std::string>;  // pid, creation, executable
    struct Offer {
        std::string id;
        std::string game;
        double at = 0.0;
        Snapshot before;
        std::set<Identity> processes;
        std::optional<std::string> folder;
        std::optional<double> closed_at;
    };

    double now() const;
    std::set<Identity> game_processes(std::string_view game);

    platform::Platform& platform_;
    game_config_locator::GameConfigLocator& locator_;
    Options options_;
    std::optional<Offer> offer_;
};

}  // namespace velqora::services::game_config_activity
