/*
 * Adds a fixed set of Windows settings to the choice catalog, each described by one registry
 * value, its target and the values it may hold. Nothing here reads or writes the registry: install
 * only hands descriptions to the caller's `reg`, in the order written. The rows go through the
 * `row` helper, directly or by way of `taskbar` and `explorer`, which fill in the key, group and
 * limits their rows share. Key, value name, target and value list belong together, so a change to
 * one means checking the others.
 */
#include "velqora/services/tuning/release290_choices.hpp"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velqora::services::release290_choices {

namespace {

namespace wcc = windows_choice_catalog;

constexpr const char* EXPLORER = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
constexpr const char* ADVANCED = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Advanced";
constexpr const char* NOTIFY = "Software\\Microsoft\\Windows\\CurrentVersion\\Notifications\\Settings";
constexpr const char* DESKTOP_ICONS = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel";
constexpr const char* DESKTOP_ICON =
    "Adiciona somente o ícone do sistema; seus arquivos e o acesso pelo menu continuam iguais.";
constexpr std::int64_t WINDOWS_11_TASKBAR_BUILD = 22621;

// The row limits that differ between entries. Left at its defaults, it sets no Windows family, no
// minimum build and no restart.
struct Members {
    bool existing = false;
    std::optional<std::string> only;
    std::optional<std::int64_t> min_build;
    bool restart = false;
};

// Shared by the per-user rows that carry the `existing` mark but no version limit, and by the
// startup sound row. Fast startup, wallpaper quality and the four desktop icons go without the
// mark.
const Members EXISTING{true, std::nullopt, std::nullopt, false};
const Members WINDOWS_11_EXISTING{true, "Windows 11", WINDOWS_11_TASKBAR_BUILD, false};

}  // namespace

void install(const wcc::Reg& reg) {
    // One value per row; the description ends with the extension's ending.
    const auto row = [&](std::string key, std::string title, std::string group, std::string description,
                         std::string path, std::string value, std::int64_t target,
                         std::vector<Json> values = wcc::on_off(), std::string hive = wcc::CURRENT_USER,
                         Members members = {}) {
        // The ending is added here, so the texts below must not carry it themselves. The braces
        // build a list with a single value entry, made of name, target and permitted values.
        reg(std::move(key), std::move(title), std::move(group), description + ENDING, std::move(hive),
            std::move(path), {{std::move(value), target, std::move(values)}}, [&](wcc::Row& r) {
                // This callback refers to the helper's own `members`, so it is valid only until
                // `row` returns.
                r.existing = members.existing;
                r.only = members.only;
                r.min_build = members.min_build;
                r.restart_required = members.restart;
            });
    };
    // Fixes the Advanced key of the current user and the limit to Windows 11 from build 22621. A
    // setting that also works on Windows 10 would be withheld there if it were added through this
    // helper.
    const auto taskbar = [&](std::string key, std::string title, std::string description, std::string value,
                             std::int64_t target, std::vector<Json> values = wcc::on_off()) {
        row(std::move(key), std::move(title), "Interface", std::move(description), ADVANCED, std::move(value), target,
            std::move(values), wcc::CURRENT_USER, WINDOWS_11_EXISTING);
    };
    // Takes the key path as an argument because not all of its rows live under Advanced. The value
    // list is fixed to on_off, so a setting with more than two states has to use `row` directly.
    const auto explorer = [&](std::string key, std::string title, std::string description, std::string path,
                              std::string value, std::int64_t target, Members members = EXISTING) {
        row(std::move(key), std::move(title), "Explorador", std::move(description), std::move(path), std::move(value),
            target, wcc::on_off(), wcc::CURRENT_USER, std::move(members));
    };

    // Lives in the machine hive, so it affects all users of the PC. It is the one row here that
    // sets the restart flag.
    row("fast_startup_off", "Desativar Inicialização Rápida", "Energia",
        "Faz o desligamento usar uma inicialização completa. Pode tornar o próximo boot mais lento; não desliga "
        "hibernação nem muda arquivos pessoais.",
        "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Power", "HiberbootEnabled", 0, wcc::on_off(),
        wcc::LOCAL_MACHINE, {false, std::nullopt, std::nullopt, true});
    // Builds 102 permitted values: null first, then the whole numbers 0 to 100. The target 100 is
    // therefore the last entry in the list.
    std::vector<Json> quality{nullptr};
    for (std::int64_t v = 0; v <= 100; ++v) quality.emplace_back(v);
    row("wallpaper_quality", "Preservar qualidade JPEG do papel de parede", "Interface",
        "Define qualidade de importação em 100. Escolha a imagem novamente depois de aplicar; pode aumentar memória e "
        "tamanho do cache. Não melhora os gráficos do jogo.",
        "Control Panel\\Desktop", "JPEGImportQuality", 100, std::move(quality));

    // In TaskbarAl 0 means left and 1 means centred, so the target is a position here and not an
    // "off".
    taskbar("taskbar_left", "Alinhar barra de tarefas à esquerda",
            "Move o botão Iniciar e os ícones fixados para a esquerda. Os ícones e a ordem deles não mudam.", "TaskbarAl",
            0);
    taskbar("taskbar_badges_off", "Ocultar emblemas na barra de tarefas",
            "Deixa de mostrar contadores e avisos sobre os ícones da barra. As notificações continuam chegando.",
            "TaskbarBadges", 0);
    taskbar("taskbar_flashing_off", "Desligar piscar de apps na barra",
            "Um app que pede atenção deixa de piscar na barra de tarefas. A janela e seus avisos continuam iguais.",
            "TaskbarFlashing", 0);
    taskbar("taskbar_share_off", "Ocultar compartilhamento de janela na barra",
            "Retira o botão de compartilhar esta janela que aparece nas chamadas. A chamada e o compartilhamento pelo "
            "app continuam disponíveis.",
            "TaskbarSn", 0);
    // The target is 1 because this row switches a feature on, unlike the rows above, which write 0
    // to hide something.
    taskbar("taskbar_desktop_corner", "Ativar Mostrar área de trabalho no canto",
            "Um clique no canto direito da barra minimiza as janelas. As janelas não são fechadas.", "TaskbarSd", 1);
    taskbar("taskbar_multiple_displays", "Mostrar barra em todos os monitores",
            "Exibe a barra de tarefas também nos monitores secundários. O monitor principal e as janelas não mudam.",
            "MMTaskbarEnabled", 1);
    // The Start menu rows use the taskbar helper because their values sit in the same Advanced
    // key, and so they take on its Windows 11 build limit too.
    taskbar("start_account_notices_off", "Ocultar avisos de conta no Iniciar",
            "Retira os lembretes da conta Microsoft do menu Iniciar. A conta e a entrada no Windows não mudam.",
            "Start_AccountNotifications", 0);
    taskbar("start_recommendation_tips_off", "Ocultar dicas e novos apps no Iniciar",
            "Retira dicas, atalhos e sugestões de apps das recomendações do Iniciar. Arquivos recentes seguem sua "
            "própria configuração.",
            "Start_IrisRecommendations", 0);
    // Start_Layout has three states: 0 is the default, 1 gives more pins and 2 more
    // recommendations. With on_off, a user's present 2 would fall outside the permitted values.
    taskbar("start_more_pins", "Mais espaço para itens fixados no Iniciar",
            "Mostra mais linhas de itens fixados e menos recomendações. Nenhum item fixado é removido.", "Start_Layout", 1,
            wcc::absent_or({0, 1, 2}));

    // The value name says "hide", so 1 is what makes the empty drives disappear.
    explorer("explorer_empty_drives", "Ocultar unidades vazias no Explorador",
             "Leitores de cartão e unidades sem mídia deixam de aparecer em Este Computador. Nenhuma unidade é "
             "desconectada.",
             ADVANCED, "HideDrivesWithNoMedia", 1);
    explorer("explorer_separate_process", "Separar processo das janelas do Explorador",
             "Abre as pastas em um processo à parte da barra de tarefas, que pode usar um pouco mais de memória. As "
             "pastas e arquivos não mudam.",
             ADVANCED, "SeparateProcess", 1);
    // Here the name states the behaviour being removed, so the target is 0, unlike the
    // neighbouring rows that write 1.
    explorer("explorer_no_restore_windows", "Não reabrir pastas ao entrar na conta",
             "As pastas abertas ao sair deixam de ser reabertas na próxima entrada. Nenhuma pasta é alterada.", ADVANCED,
             "PersistBrowsers", 0);
    explorer("explorer_drive_letters", "Exibir letras das unidades",
             "Mostra a letra antes do nome de cada unidade. As letras e os nomes das unidades não mudam.", ADVANCED,
             "ShowDriveLettersFirst", 1);
    explorer("explorer_ntfs_colors", "Destacar arquivos NTFS compactados ou criptografados",
             "Mostra em cor os nomes dos arquivos compactados ou criptografados pelo NTFS. Os arquivos não mudam.",
             ADVANCED, "ShowEncryptCompressedColor", 1);
    // The std::string conversion is needed because two character pointers cannot be joined with +.
    explorer("explorer_full_path", "Mostrar caminho completo no título",
             "Mostra o caminho inteiro da pasta na barra de título. A navegação continua igual.",
             std::string(EXPLORER) + "\\CabinetState", "FullPath", 1);
    // Replaces the default limits: Windows 11 is required, but without the minimum build of the
    // taskbar rows. The value sits in the Explorer key itself, not under Advanced.
    explorer("explorer_office_files_off", "Ocultar arquivos da nuvem no Início do Explorador",
             "Deixa de listar arquivos do Office e da nuvem no Início do Explorador. Os arquivos continuam na nuvem e "
             "no disco.",
             EXPLORER, "ShowCloudFilesInQuickAccess", 0, {true, "Windows 11", std::nullopt, false});

    // The key lists icons to hide, named by their class identifier, so 0 shows the icon and 1
    // would hide it. The same holds for the three rows that follow.
    row("desktop_this_pc", "Mostrar Este Computador na área de trabalho", "Interface", DESKTOP_ICON, DESKTOP_ICONS,
        "{20D04FE0-3AEA-1069-A2D8-08002B30309D}", 0);
    row("desktop_network", "Mostrar Rede na área de trabalho", "Interface", DESKTOP_ICON, DESKTOP_ICONS,
        "{F02C1A0D-BE21-4350-88B0-7367FC96EF3C}", 0);
    row("desktop_user_files", "Mostrar pasta do usuário na área de trabalho", "Interface", DESKTOP_ICON, DESKTOP_ICONS,
        "{59031a47-3f72-44a7-89c5-5595fe6b30ee}", 0);
    row("desktop_control_panel", "Mostrar Painel de Controle na área de trabalho", "Interface", DESKTOP_ICON,
        DESKTOP_ICONS, "{5399E694-6CE5-4D6C-8FCE-1D8870FDCBA0}", 0);

    // The notification values are permissions ("ALLOW"), so 0 withdraws one. This row takes away
    // the sound and leaves the display alone.
    row("notification_sounds_off", "Silenciar sons das notificações", "Notificações",
        "As notificações chegam sem som. Elas continuam aparecendo na tela e na central.", NOTIFY,
        "NOC_GLOBAL_SETTING_ALLOW_NOTIFICATION_SOUND", 0, wcc::on_off(), wcc::CURRENT_USER, EXISTING);
    row("notification_lock_off", "Ocultar notificações na tela bloqueada", "Notificações",
        "As notificações deixam de aparecer com o PC bloqueado. Elas continuam disponíveis depois de entrar.", NOTIFY,
        "NOC_GLOBAL_SETTING_ALLOW_TOASTS_ABOVE_LOCK", 0, wcc::on_off(), wcc::CURRENT_USER, EXISTING);
    // Calls and reminders have a permission of their own, so the previous row does not cover them.
    // Both are needed for a lock screen without either kind.
    row("notification_calls_lock_off", "Ocultar chamadas e lembretes no bloqueio", "Notificações",
        "Chamadas e lembretes deixam de aparecer sobre a tela bloqueada. Eles continuam chegando depois de entrar.",
        NOTIFY, "NOC_GLOBAL_SETTING_ALLOW_CRITICAL_TOASTS_ABOVE_LOCK", 0, wcc::on_off(), wcc::CURRENT_USER, EXISTING);
    // Windows reads this as a choice of four: 0 mutes other sounds, 1 lowers them by 80%, 2 by
    // 50%, and 3 does nothing. The target is therefore 3, and 0 would have the opposite effect.
    row("communication_no_ducking", "Manter volume durante chamadas", "Som",
        "O Windows deixa de baixar os outros sons quando uma chamada começa. O volume da chamada não muda.",
        "Software\\Microsoft\\Multimedia\\Audio", "UserDuckingPreference", 3, wcc::absent_or({0, 1, 2, 3}),
        wcc::CURRENT_USER, EXISTING);
    row("narrator_no_ducking", "Não reduzir outros sons durante o Narrador", "Acessibilidade",
        "Os outros sons mantêm o volume enquanto o Narrador fala. A voz e as opções do Narrador não mudam.",
        "Software\\Microsoft\\Narrator\\NoRoam", "DuckAudio", 0, wcc::on_off(), wcc::CURRENT_USER, EXISTING);
    // The name is a negative, so 1 silences the sound. The machine hive makes it apply to the
    // whole PC, not just the current user.
    row("startup_sound_off", "Silenciar som de inicialização", "Som",
        "O Windows deixa de tocar o som ao iniciar. Os outros sons do sistema continuam iguais.",
        "Software\\Microsoft\\Windows\\CurrentVersion\\Authentication\\LogonUI\\BootAnimation", "DisableStartupSound", 1,
        wcc::on_off(), wcc::LOCAL_MACHINE, EXISTING);
}

}  // namespace velqora::services::release290_choices
