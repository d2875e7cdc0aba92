/*
 * Opens a fixed set of Windows panels, each by the full path of a program found under the Windows
 * folder. Every opening method first goes through require, which turns a missing program into that
 * panel's own message, and then hands the path to the shell. System Protection and Disk Cleanup
 * read the shell's outcome themselves; the others use start and answer true when it returns
 * without throwing.
 */
#include "velqora/services/shell/windows_shortcuts.hpp"

#include "velqora/base/errors.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/base/logging.hpp"

namespace velqora::services::windows_shortcuts {

namespace {

constexpr const char* NO_WINDOWS_FOLDER =
    "Não foi possível identificar a pasta do Windows. Pesquise Criar ponto de restauração no menu Iniciar.";
constexpr const char* PROTECTION_NOT_FOUND =
    "Proteção do Sistema não encontrada nesta instalação. Pesquise Criar ponto de restauração no menu Iniciar.";
constexpr const char* PROTECTION_CANCELLED =
    "A autorização do Windows foi cancelada. Nenhum ponto foi criado; tente novamente ou pesquise Criar ponto de "
    "restauração no menu Iniciar.";
constexpr const char* SEARCH_HINT = ". Pesquise Criar ponto de restauração no menu Iniciar.";
constexpr const char* CLEANUP_NOT_FOUND = "Limpeza de Disco não encontrada. Use Configurações → Sistema → Armazenamento.";
constexpr const char* OPTIMIZER_NOT_FOUND = "Otimizador de unidades não encontrado nesta instalação.";
constexpr const char* SOUND_NOT_FOUND = "Painel de som não encontrado. Pesquise Alterar sons do sistema no menu Iniciar.";
constexpr const char* UAC_NOT_FOUND = "Painel UAC não encontrado nesta instalação.";
constexpr const char* PANEL_NOT_FOUND = "Painel nativo não encontrado.";
constexpr const char* PANEL_REFUSED = "Painel não permitido.";

std::shared_ptr<spdlog::logger> log() { return logging::get("velqora.panels"); }

// Looks at the entry itself, not at what a link leads to, so a link or folder with the right name
// does not count. An entry that cannot be read counts as absent, which lets the search go on to
// the next place.
bool is_program_file(platform::FileSystem& fs, const std::string& path) {
    try {
        const auto st = fs.stat_nofollow(path);
        return st.exists && !st.is_directory && !st.is_reparse();
    } catch (const platform::FsError&) {
        return false;
    }
}

}  // namespace

std::string _windows_directory(platform::FileSystem& fs) {
    const auto windows = fs.known_folder(platform::KnownFolder::windows);
    if (!windows || windows->empty() || !platform::path::is_windows_absolute(*windows)) {
        throw AdjustmentError(NO_WINDOWS_FOLDER);
    }
    return *windows;
}

std::optional<std::string> find_program(platform::FileSystem& fs, const std::string& program) {
    const std::string windows = _windows_directory(fs);
    // Sysnative exists only for a 32-bit process on 64-bit Windows, where it reaches the real
    // System32 that redirection would hide. Elsewhere the first candidate is simply missing and
    // System32 is used.
    for (const char* folder : {"Sysnative", "System32"}) {
        const std::string candidate = platform::path::join(platform::path::join(windows, folder), program);
        if (is_program_file(fs, candidate)) return candidate;
    }
    return std::nullopt;
}

std::string WindowsShortcuts::require(const std::string& program, const char* not_found) {
    auto found = find_program(platform_.fs(), program);
    if (!found) throw AdjustmentError(not_found);
    return *found;
}

bool WindowsShortcuts::open_system_protection() {
    const std::string program = require("SystemPropertiesProtection.exe", PROTECTION_NOT_FOUND);
    platform::Shell::Outcome outcome;
    try {
        // The "runas" verb brings up the consent prompt, so a refusal by the user is an ordinary
        // outcome here and gets its own message below.
        outcome = shell_.open("runas", program, "", platform::path::parent(program));
    } catch (const platform::FsError& e) {
        log()->warn("Proteção do Sistema não aberta: {}", e.what());
        throw AdjustmentError(std::string("Não foi possível abrir a Proteção do Sistema") + SEARCH_HINT);
    }
    if (!outcome.started()) {
        if (outcome.last_error == platform::USER_CANCELLED_CODE) throw AdjustmentError(PROTECTION_CANCELLED);
        // The system error says more than the shell's result, so it is shown when there is one:
        // error 0 with result 2 is reported as code 2.
        const long long code = outcome.last_error ? static_cast<long long>(outcome.last_error)
                                                  : static_cast<long long>(outcome.result);
        throw AdjustmentError("O Windows não abriu a Proteção do Sistema (código " + std::to_string(code) + ")" +
                              SEARCH_HINT);
    }
    return true;
}

bool WindowsShortcuts::open_disk_cleanup() {
    const std::string program = require("cleanmgr.exe", CLEANUP_NOT_FOUND);
    // The interactive selection only: no option that would start a cleanup by itself.
    const auto outcome = shell_.open("", program, "", "");
    // The error carries both the shell's result and the last error, since either may be the only
    // one that explains the failure.
    if (!outcome.started()) {
        throw platform::FsError(platform::FsErrc::other, program,
                                "ShellExecuteW " + std::to_string(outcome.result) + ", erro " +
                                    std::to_string(outcome.last_error));
    }
    return true;
}

bool WindowsShortcuts::open_drive_optimization() {
    // The drive selector only.
    shell_.start(require("dfrgui.exe", OPTIMIZER_NOT_FOUND), {});
    return true;
}

bool WindowsShortcuts::open_sound_communications() {
    // The number after the commas picks the panel's tab counting from zero, so 3 opens the fourth
    // one. The whole text must stay a single argument.
    shell_.start(require("control.exe", SOUND_NOT_FOUND), {"mmsys.cpl,,3"});
    return true;
}

bool WindowsShortcuts::open_uac_settings() {
    shell_.start(require("UserAccountControlSettings.exe", UAC_NOT_FOUND), {});
    return true;
}

bool WindowsShortcuts::open_review_panel(const std::string& identity) {
    // Taken first because this panel opens through control.exe, while the other two are consoles
    // that mmc.exe loads.
    if (identity == "folder_options") {
        shell_.start(require("control.exe", PANEL_NOT_FOUND), {"folders"});
        return true;
    }
    const char* console = identity == "services" ? "services.msc" : identity == "scheduled_tasks" ? "taskschd.msc" : nullptr;
    // An unknown identity is refused before anything is looked up on disk, so the refusal does not
    // depend on what this Windows has installed.
    if (!console) throw RefusalError(PANEL_REFUSED);
    const std::string mmc = require("mmc.exe", PANEL_NOT_FOUND);
    // The console by its full path in the same system folder, never a bare name to be searched.
    const std::string snap_in = platform::path::join(platform::path::parent(mmc), console);
    if (!is_program_file(platform_.fs(), snap_in)) throw AdjustmentError(PANEL_NOT_FOUND);
    shell_.start(mmc, {snap_in});
    return true;
}

}  // namespace velqora::services::windows_shortcuts
