#pragma once
// The crash watcher. When the window process dies while adjustments are applied (a crash, an end
// from the Task Manager), a separate process of ours restores them in the same Windows boot,
// through the same whole restoration the user would run. `SessionGuard` is the window process's
// half: it writes the session record at start-up (and recovers a previous run that ended without
// an orderly record), starts the watcher, and marks an orderly end. `watch` is the watcher's whole
// life: it waits for the window process to be gone and restores only when the record still says
// that process was active, in this boot, and asked for restoration. There is no service, driver,
// task or respawn: if both processes die, the next start recovers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/base/task_runner.hpp"
#include "velqora/bridge/web_bridge.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::session_guard {

inline constexpr const char* RECORD_FILE = "desktop_session.json";
inline constexpr const char* NOTICE_FILE = "recovery_notice.json";
// The reader's limit of both files; the writers keep within it.
inline constexpr std::size_t MAX_FILE_BYTES = 16384;

inline constexpr const char* STATE_ACTIVE = "active";
inline constexpr const char* STATE_SHUTDOWN = "shutdown";
inline constexpr const char* STATE_RESTORED = "restored";
inline constexpr const char* STATE_PENDING = "restore_pending";
// An authorised exit: the next start has no crash to deal with.
inline constexpr const char* STATE_EXITED = "exited";

inline constexpr std::size_t NOTICE_ROWS = 12;
inline constexpr std::size_t ROW_TITLE_CHARACTERS = 120;
inline constexpr std::size_t ROW_MESSAGE_CHARACTERS = 420;
inline constexpr std::size_t LAUNCH_DETAIL_CHARACTERS = 160;

inline constexpr double POLL_S = 2.0;
// A parent that cannot be inspected for this long in a row is given up on: the record stays
// "active" for the next start.
inline constexpr double PARENT_CHECK_GIVE_UP_S = 600.0;
inline constexpr int ATTEMPTS = 3;
inline constexpr double LAUNCH_TIMEOUT_S = 12.0;

inline constexpr const char* ROLE_FLAG = "--session-guard";
inline constexpr const char* WATCHER_STEM = "Velqora-Recovery";

inline constexpr const char* CIM_LAUNCH_SCRIPT = "session_guard.launch_cim";
inline constexpr const char* WMI_LAUNCH_SCRIPT = "session_guard.launch_wmi";

inline constexpr const char* MESSAGE =
    "O Velqora foi interrompido. Seus ajustes confirmados foram mantidos; os originais continuam disponíveis em "
    "Restauração.";
inline constexpr const char* RESTORED_ALL = "Velqora foi encerrado e os ajustes registrados foram restaurados.";
inline constexpr const char* RESTORED_SOME =
    "Velqora foi encerrado. A restauração automática foi executada; alguns itens ainda precisam de revisão.";
inline constexpr const char* BOOT_UNCONFIRMED =
    "O Velqora abriu, mas o Windows não confirmou a identificação da inicialização. A recuperação automática após "
    "interrupção não está disponível; use Restauração antes de sair.";
inline constexpr const char* WATCHER_MISSING =
    "Auxiliar Velqora-Recovery ausente. Reinstale a versão completa; os originais permanecem disponíveis.";
inline constexpr const char* LAUNCH_FAILED_START = "Proteção após encerramento forçado indisponível. ";
inline constexpr const char* LAUNCH_FAILED_END =
    " Os originais continuam registrados. Use Restauração antes de sair; a recuperação será tentada na próxima "
    "abertura.";
inline constexpr const char* SEE_LOGS = "Confira os registros de diagnóstico.";
inline constexpr const char* WATCHER_FAILED =
    "O restaurador independente encontrou uma falha. Originais preservados; abra Restauração.";
// A journal that cannot be read at start-up: nothing is restored automatically, and Restauração,
// where the user is told to keep it, still opens.
inline constexpr const char* START_RECOVERY_BLOCKED_START = "O Velqora foi interrompido e a restauração automática não começou: ";
inline constexpr const char* START_RECOVERY_BLOCKED_END = " Nada foi alterado; os originais continuam disponíveis em Restauração.";

inline constexpr const char* LAUNCH_NO_ANSWER = "Windows não confirmou a inicialização do auxiliar.";

// What the detached start answers when it fails: an operating-system error with a sentence.
class LaunchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---- the pieces ----

// The data-folder file `name` as a JSON object, or nothing when it does not exist. RefusalError
// above MAX_FILE_BYTES or when the content is not a JSON object; read errors pass through.
std::optional<Json> read_record(platform::Platform& platform, const std::string& data_dir, const std::string& name);

// What the system says of the window process: there with exactly that creation time (Unix
// seconds), gone (a reused id has another creation time), or nothing to tell by (it cannot be
// inspected, or the question failed).
enum class ParentState { alive, gone, unknown };
ParentState parent_state(platform::Platform& platform, std::int64_t pid, double created);
// True unless the parent is known to be gone: one that cannot be inspected counts as alive.
bool parent_alive(platform::Platform& platform, std::int64_t pid, double created);

// The session is ending (the system's shutting-down metric is non-zero); a failed question counts
// as shutting down; false on a machine that is not Windows.
bool windows_shutting_down(platform::Platform& platform);

// The text of a launch failure code of Win32_Process.Create.
std::string launch_failure(std::int64_t code);

// The launch scripts, with the payload {"command", "cwd", "environment"}: `environment` holds the
// variables the started process must see besides the launcher's own (a process that WMI starts
// does not inherit the launcher's environment).
platform::ScriptRequest cim_launch_request(const Json& payload);
platform::ScriptRequest wmi_launch_request(const Json& payload);

// Starts `args` (the program first) as a process that is not a child of this one, in `cwd`, with
// `environment` (an object of names and values) added: the CIM script, then the WMI one. The id
// of the started process; LaunchError with the last failure's sentence otherwise.
std::uint32_t detached_launch(platform::Platform& platform, services::WriterTracking& tracking,
                              const std::vector<std::string>& args, const std::string& cwd, const Json& environment);

// The notice as it is stored: the restoration's last NOTICE_ROWS rows with `title` and `status`
// cut to ROW_TITLE_CHARACTERS characters and `message` to ROW_MESSAGE_CHARACTERS, all as text.
Json restoration_notice(const Json& rows, bool remaining);
// A notice without a restoration.
Json plain_notice(const std::string& message);
// Writes the notice within MAX_FILE_BYTES, dropping its oldest rows until it fits.
void write_notice(platform::Platform& platform, const std::string& data_dir, Json notice);

// A headless bridge on the settings file of the data folder.
class HeadlessBridge {
public:
    HeadlessBridge(platform::Platform& platform, const std::string& data_dir);
    ~HeadlessBridge();
    DesktopAPI& api() { return *api_; }

private:
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<DesktopAPI> api_;
};

// Runs the whole restoration through `api` and writes the notice; sets the bridge's
// `_preserve_after_crash` to whether anything remains. Returns the notice.
Json recover(DesktopAPI& api);
// The same on a headless bridge of the data folder.
Json recover(platform::Platform& platform, const std::string& data_dir);

// ---- the window process's half ----

struct GuardOptions {
    // The running executable; the watcher is Velqora-Recovery beside it (with its extension).
    std::string executable;
    // The installation's program folder: the watcher's working folder.
    std::string program_dir;
    // The variables the watcher must see (the data folder, and the machine's folder on a simulated
    // machine).
    Json environment = Json::object();
    // Starts the watcher; detached_launch by default.
    std::function<std::uint32_t(const std::vector<std::string>& args, const std::string& cwd, const Json& environment)>
        launch;
    // Whether a game session or the profile automation is prepared for a restart of Windows.
    std::function<bool()> preparing_restart;
};

class SessionGuard {
public:
    SessionGuard(DesktopAPI& api, GuardOptions options);
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;

    // Once, at start-up: deals with the previous run, writes the "active" record and starts the
    // watcher. When `stop` is set (the program is asked to end meanwhile), no further step begins
    // after the one in progress: what is left is the next start's, as after an end at that point.
    void begin(const CancelToken* stop = nullptr);
    // Windows ends the session: an orderly "shutdown" record, when the record is still ours.
    void shutdown(bool system_shutdown = false);
    // Windows called its shutdown off: "active" again.
    void resume();
    // The window process ends: only after an authorised exit the record says "exited", so that
    // the next start knows the end was orderly; otherwise it stays for the watcher.
    void finish();

    const std::string& token() const { return token_; }
    std::optional<std::uint32_t> watcher_pid() const { return watcher_; }

private:
    Json active_record(const std::string& boot) const;
    bool record_is_ours();
    void start_watcher(const std::string& boot);
    void write_record(const Json& record);
    std::string fresh_boot();

    DesktopAPI& api_;
    GuardOptions options_;
    std::string token_;
    std::optional<std::uint32_t> watcher_;
};

// ---- the watcher ----

struct WatchContext {
    platform::Platform& platform;
    std::string data_dir;
    // The single-instance lock: true when this process now holds it.
    std::function<bool()> acquire_instance;
    std::function<void()> release_instance;
    // The headless bridge the restoration runs through; by default one on the data folder.
    std::function<std::unique_ptr<HeadlessBridge>()> bridge;
    // Waits between polls and attempts; a real sleep by default.
    std::function<void(double seconds)> sleep;
};

// Whether `token` is a session token: exactly 64 lower-case hexadecimal digits.
bool valid_token(std::string_view token);

// The watcher of the window process `pid` created at `created` with session `token`: 0, or 2 for
// a pid below 1 or a malformed token. It never fails and never waits without end: a record it
// cannot read, or a parent it cannot inspect for PARENT_CHECK_GIVE_UP_S, is logged, leaves a
// notice for the next start where one is due, and ends it with 0.
int watch(WatchContext& context, std::int64_t pid, double created, const std::string& token);

}  // namespace velqora::session_guard
