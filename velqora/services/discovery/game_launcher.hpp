#pragma once
// GameLauncher: the one launcher executable or shortcut the user picked in the open-file dialog,
// remembered by its path, size and modification time, and opened later only while it is still
// that same file. It never searches for a launcher, never passes arguments and opens nothing the
// user did not choose.
//
// This program runs elevated, and the record lies in the user's data folder, which any process of
// the user may rewrite (its size and time are easy to match). So the remembered file is never
// started from here: the desktop's own shell opens it as the signed-in user, without elevation
// (Shell::open_as_desktop_user), and no command interpreter sees it.
#include <cstddef>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::game_launcher {

inline constexpr std::string_view RECORD_FILE = "minecraft_launcher.json";
inline constexpr std::size_t MAX_RECORD_BYTES = 8192;

inline constexpr std::string_view CHOSEN =
    "Launcher escolhido. Ao abrir, clique em Jogar para entrar na sua instalação.";
inline constexpr std::string_view OPENING = "Abertura solicitada. No launcher, clique em Jogar na instalação otimizada.";
inline constexpr std::string_view WRONG_KIND = "Escolha o executável ou atalho do seu launcher (.exe ou .lnk).";
inline constexpr std::string_view NOT_FOUND = "Launcher não encontrado. Escolha novamente.";
inline constexpr std::string_view WINDOWS_ONLY = "Abertura disponível no Windows.";
inline constexpr std::string_view NONE_CHOSEN = "Escolha seu launcher primeiro.";
inline constexpr std::string_view CHANGED = "Launcher mudou ou não está disponível. Escolha novamente.";

class GameLauncher {
public:
    // `record` is the launcher record's path (minecraft_launcher.json in the data folder).
    GameLauncher(platform::Platform& platform, std::string record);

    const std::string& record_path() const { return record_; }

    // Remembers the chosen launcher: {name, message}. AdjustmentError for a path that is not an
    // acceptable launcher; the previous record is then left as it was.
    Json select(const Json& path);
    // Asks the desktop's shell to open the remembered launcher as the signed-in user: {message}.
    // AdjustmentError when there is none or it is no longer the file chosen; a shell that could
    // not open it raises an internal error.
    Json open();

private:
    // {path, size, mtime} of an acceptable launcher, or its refusal.
    Json checked(const Json& path);

    platform::Platform& platform_;
    std::string record_;
};

}  // namespace velqora::services::game_launcher
