#pragma once
// The exit flow's fixed sentences and limits, and the script that hands an exit request to the
// page.
#include <cstddef>
#include <string>

#include "velqora/base/jsonutil.hpp"

namespace velqora::exit_texts {

// The exit id: 24 random bytes (32 URL-safe characters), valid this long on the monotonic clock.
inline constexpr std::size_t EXIT_ID_BYTES = 24;
inline constexpr double EXIT_ID_LIFETIME_S = 300.0;
inline constexpr double PAGE_SCRIPT_TIMEOUT_S = 10.0;
// Set by the page once it listens to EXIT_EVENT.
inline constexpr const char* PAGE_READY_FLAG = "__velqoraExitReady";
inline constexpr const char* EXIT_EVENT = "velqora-exit-request";

inline constexpr const char* POINT_BUSY_EXIT = "Aguarde o Windows terminar a criação do ponto antes de sair.";
inline constexpr const char* SNAPSHOT_WARNING =
    "Não foi possível conferir todos os backups. O Velqora tentará restaurar o que for legível e manterá os registros "
    "para revisão.";
inline constexpr const char* CONFIRM_EXIT_CONSENT = "Confirme que deseja restaurar e sair.";
inline constexpr const char* EXIT_ID_INVALID = "Confirmação de saída inválida ou expirada. Escolha Sair novamente.";
inline constexpr const char* UNEXPECTED_RESTORE_FAILURE =
    "Ocorreu uma falha inesperada. Os backups foram preservados para revisão.";
inline constexpr const char* UPDATE_NOT_STARTED =
    "Não foi possível iniciar a atualização. Seus ajustes persistentes continuam aplicados.";
inline constexpr const char* WINDOW_NOT_CLOSED = "Ajustes restaurados, mas a janela não encerrou. Escolha Sair novamente.";
// The same in update mode: only the session's temporary changes went, the lasting ones stay on
// purpose for the new version, and the installer waits for the next exit.
inline constexpr const char* WINDOW_NOT_CLOSED_UPDATE =
    "A janela não encerrou e a atualização ficou para a próxima saída. Os ajustes temporários foram restaurados; "
    "os persistentes continuam aplicados, como previsto para a atualização. Escolha Sair novamente.";
inline constexpr const char* PREPARE_FAILED = "Não foi possível preparar a saída. O aplicativo continua aberto.";

inline constexpr const char* NOTICE_CAPTION = "Velqora";
inline constexpr const char* SEE_RESTORATION = " Confira Restauração.";
inline constexpr const char* CONFIRM_EXIT =
    "Ao sair, o Velqora tentará restaurar os ajustes registrados. Conflitos serão preservados sem sobrescrever valores "
    "alterados por outros aplicativos. Se algum backup estiver ilegível, o programa ainda poderá encerrar normalmente. "
    "Deseja restaurar e sair?";
inline constexpr const char* NOT_CONFIRMED =
    "A restauração não foi confirmada. O Velqora continua aberto. Confira Restauração.";

inline constexpr const char* CONFIRM_BACKGROUND = "Confirme que deseja continuar em segundo plano.";
inline constexpr const char* BACKGROUND_UNAVAILABLE =
    "Segundo plano indisponível nesta execução. Mantenha a janela aberta.";
inline constexpr const char* HIDE_FAILED = "Não foi possível ocultar a janela. O Velqora continua aberto.";

inline constexpr const char* INVALID_WINDOW_CONTROL = "Controle de janela inválido.";
inline constexpr const char* NO_WINDOW = "Janela indisponível.";
inline constexpr const char* WAIT_BEFORE_CLOSING = "Aguarde a operação atual antes de fechar o programa.";
inline constexpr const char* NATIVE_DRAG_ONLY = "Arraste nativo disponível no Windows.";

inline constexpr const char* CONFIRM_RESTART = "Confirme que salvou seu trabalho antes de reiniciar.";
inline constexpr const char* INVALID_REOPEN = "Preferência de reabertura inválida.";
inline constexpr const char* RESTART_WINDOWS_ONLY = "Reinicialização disponível somente no Windows.";
inline constexpr const char* RESTART_POINT_BUSY = "Aguarde o ponto de restauração terminar.";
inline constexpr const char* RESTART_REFUSED = "O Windows não aceitou reiniciar. Use Iniciar → Energia → Reiniciar.";
inline constexpr const char* RESTART_WITHOUT_REOPEN =
    "Reinício solicitado. A reabertura automática não foi confirmada; abra o Velqora manualmente após entrar no "
    "Windows.";
inline constexpr const char* RESTART_REQUESTED = "Reinicialização solicitada ao Windows.";

// The expression run in the page: false while the page has not set PAGE_READY_FLAG; otherwise
// it dispatches EXIT_EVENT with `payload` as its detail and answers true.
std::string exit_request_script(const Json& payload);

}  // namespace velqora::exit_texts
