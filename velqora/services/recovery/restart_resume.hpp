#pragma once
// The one-shot reopening after a restart the user authorised. `arm` registers a logon task in the
// Task Scheduler's root folder that starts the program elevated, once, at the next logon of the
// same user ("--resume-task <name>"), and writes a marker naming it ("restart_resume.json" in the
// data folder). The start the task makes is honoured only while the marker names exactly that
// task, is younger than a day and not revoked; it removes the task and the marker and goes on as
// a normal start. Every normal start and every authorised exit revokes and removes an armed
// reopening (`cancel_pending`), so none outlives one restart; the task itself expires after a day
// and Windows deletes it an hour later. No credentials are stored and no lasting startup entry is
// made.
//
// The task runs at the highest run level without a consent prompt, so a program that users
// without administrator rights could replace would be started elevated by them: `arm` refuses
// unless the executable and every folder above it can be changed only by Administrators, SYSTEM
// and TrustedInstaller.
//
// The Task Scheduler is reached only through the helpers here (ScriptRequests with the shared
// prelude): the user identity, one task script that registers or removes the task, and the
// clean-up of stale tasks of ours. A task of our name that is not exactly ours (another
// description, user, logon type, run level, executable, folder or arguments) is never run as ours
// and never deleted.
//
// The reopen operations take no lock of their own: they run at start-up, in the restart and exit
// requests (under the bridge's action lock) and in the window's closing handler.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/elevated_scripts.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::restart_resume {

inline constexpr const char* TASK_PREFIX = "Velqora-Retomar-";
inline constexpr std::size_t TASK_HEX_DIGITS = 32;
// The name the clean-up's task data carries: the prefix and 32 zeros.
inline constexpr const char* PLACEHOLDER_TASK = "Velqora-Retomar-00000000000000000000000000000000";
inline constexpr const char* TASK_DESCRIPTION = "Velqora: reabrir uma vez depois do reinicio autorizado";
inline constexpr const char* RESUME_FLAG = "--resume-task";

inline constexpr const char* MARKER_FILE = "restart_resume.json";
inline constexpr std::size_t MAX_MARKER_BYTES = 4096;
inline constexpr double MAX_WAIT_S = 86400.0;

inline constexpr double IDENTITY_TIMEOUT_S = 5.0;
inline constexpr double CLEANUP_TIMEOUT_S = 8.0;
inline constexpr double CANCEL_TIMEOUT_S = 10.0;
inline constexpr double REGISTER_TIMEOUT_S = 20.0;
inline constexpr int MAX_CLEANUP_COUNT = 100;

// The helpers' stable names (the simulated machine answers them by these names).
inline constexpr const char* IDENTITY_SCRIPT = "restart_resume.identity";
inline constexpr const char* TASK_SCRIPT = "restart_resume.task";
inline constexpr const char* CLEANUP_SCRIPT = "restart_resume.cleanup";

// Exit codes of the task scripts: 0 done, 20 any failure, 21 the user or the task is not ours
// (or a task of that name already exists).
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 20;
inline constexpr int EXIT_NOT_OURS = 21;

// Who may change the installation without a consent prompt.
inline constexpr const char* ADMINISTRATORS_SID = "S-1-5-32-544";
inline constexpr const char* SYSTEM_SID = "S-1-5-18";
inline constexpr const char* TRUSTED_INSTALLER_SID = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

inline constexpr const char* INVALID_RESUME = "Retomada inválida.";
inline constexpr const char* INCOMPLETE_INSTALLATION = "Instalação incompleta; reabertura automática indisponível.";
inline constexpr const char* USER_NOT_CONFIRMED = "Usuário do Windows não confirmado para reabrir.";
inline constexpr const char* CLEANUP_NOT_CONFIRMED = "O Agendador não confirmou a limpeza das tarefas antigas do Velqora.";
inline constexpr const char* CANCEL_NOT_CONFIRMED = "Retomada requer revisão no Agendador de Tarefas. Expira em até um dia.";
inline constexpr const char* INVALID_MARKER = "Registro de retomada inválido.";
inline constexpr const char* UNPROTECTED_INSTALLATION =
    "Reabertura automática indisponível: a pasta do Velqora não está protegida contra alterações de usuários "
    "sem permissão de administrador. O reinício pode continuar sem ela.";
// "Não foi possível limpar tarefas antigas de reabertura do Velqora (código N)."
std::string cleanup_failed(int exit_code);
// "Reabertura automática não confirmada pelo Agendador do Windows (código N). O reinício pode
// continuar sem ela."
std::string arm_failed(int exit_code);

// "Velqora-Retomar-" followed by 32 lower-case hexadecimal digits.
bool valid_task_name(std::string_view name);
// A user SID of a local or domain account (S-1-5-21-) or of a Microsoft Entra account (S-1-12-1-):
// three groups of 1 to 12 digits each followed by "-", and a last group of 1 to 12 digits.
bool valid_user_sid(std::string_view sid);

// What the scheduler scripts are given: `name`, `exe`, `args`, `root`, `sid`.
struct TaskData {
    std::string name;
    std::string exe;
    std::string args;  // "--resume-task <name>", quoted by the Windows rules
    std::string root;  // the executable's folder
    std::string sid;
    Json json() const;
};

// The helpers, each a ScriptRequest with the shared prelude.
platform::ScriptRequest identity_request();
// Registers the task (`remove` false) or removes it when it is exactly ours (`remove` true).
platform::ScriptRequest task_request(const TaskData& data, bool remove);
platform::ScriptRequest cleanup_request(const TaskData& data);

// Whether `path` and every folder above it can be changed only by Administrators, SYSTEM and
// TrustedInstaller (owner and writers alike), without a link or reparse point on the way. Any
// failure to tell counts as not protected. `unprotected`, when given, receives the first path
// that is not.
bool protected_installation(platform::FileSystem& fs, const std::string& path, std::string* unprotected = nullptr);

class RestartResume {
public:
    // `executable`: the running program's full path; `data_dir`: the folder of the marker.
    // `elevated` and `tracking` serve the helpers (the registration goes through a launcher of
    // its own when the process is not elevated).
    RestartResume(platform::Platform& platform, platform::ElevatedScripts& elevated, WriterTracking& tracking,
                  std::string executable, std::string data_dir);

    std::string marker_path() const;

    // The task data of `name` without the user: RefusalError(INVALID_RESUME) for a name not of the
    // task-name form, RefusalError(INCOMPLETE_INSTALLATION) when the executable does not exist.
    TaskData launch(const std::string& name);
    // The current user's SID (RefusalError(USER_NOT_CONFIRMED) unless the helper ends with 0 and
    // prints a valid user SID).
    std::string identity();

    // Removes the stale reopen tasks of ours and returns how many (0 off Windows). Unrelated tasks
    // are never touched. AdjustmentError with cleanup_failed(code) on a non-zero exit,
    // CLEANUP_NOT_CONFIRMED when the count cannot be read.
    int cleanup_owned_tasks();

    // Registers a new reopen task and writes the marker; returns the task's name.
    // UNPROTECTED_INSTALLATION before anything is registered when users could replace the
    // program; arm_failed(code) when the scheduler did not confirm. A marker that cannot be
    // written cancels the task again and passes the write error on.
    std::string arm();
    // Removes the task `name` when it is ours (a foreign task of that name stays), then the
    // marker when it names it. AdjustmentError(CANCEL_NOT_CONFIRMED) when the removal is not
    // confirmed (the marker then stays).
    void cancel(const std::string& name);
    // Revokes an armed reopening first (so that nothing authorises it even if its removal fails),
    // removes its task, cleans up stale tasks and deletes the marker; returns the clean-up's
    // count. RefusalError(INVALID_MARKER) for a marker that is too large, not JSON or names no
    // task of the task-name form; the clean-up's failures pass on.
    int cancel_pending();
    // An armed, unrevoked marker younger than a day exists; never throws.
    bool waiting();
    // `name` has the task-name form, a reopening waits and the marker names exactly it.
    bool authorized(const std::string& name);
    // Deletes the marker when it names `name`; never throws.
    void consume(const std::string& name);

private:
    // The marker's content; nothing when it does not exist. Throws on anything else.
    std::optional<Json> read_marker();

    platform::Platform& platform_;
    platform::ElevatedScripts& elevated_;
    WriterTracking& tracking_;
    std::string executable_;
    std::string data_dir_;
};

}  // namespace velqora::services::restart_resume
