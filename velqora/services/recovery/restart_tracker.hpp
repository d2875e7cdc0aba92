#pragma once
// Which changes wait for Windows to restart. Some adjustments take effect, and some restorations
// complete, only after the next boot; a journal that makes one notes it here with the identity of
// the boot it was made in ("restart_changes.json", one per folder: the reporting journal's folder,
// the data folder by default). An entry of another boot no longer counts, so the front end can say
// truthfully whether a restart is still needed, and the game session can tell a state prepared for
// a restart from a finished one.
//
// Boot identities, computed once per process:
//   "<ticks>"              LastBootUpTime from CIM, in UTC, as 100-ns ticks since the year 1;
//   "uptime:<seconds>"     when CIM does not answer: the system's boot time in Unix seconds, which
//                          Windows derives from the uptime, so two processes of one boot may read
//                          values a second apart;
//   "unconfirmed:<hex32>"  when neither is known: fresh per process, never the same boot as
//                          anything (entries written under it never count).
// Every comparison of two boots goes through same_boot, which allows the uptime drift.
//
// The file's operations and the boot identity take one process-wide re-entrant lock.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"
#include "velqora/services/shell/writer_tracking.hpp"

namespace velqora::services::restart_tracker {

inline constexpr const char* FILE_NAME = "restart_changes.json";
// The reader's limits; the writer keeps within them.
inline constexpr std::size_t MAX_FILE_BYTES = 131072;
inline constexpr std::size_t MAX_ENTRIES = 128;
inline constexpr std::size_t MAX_KEY_CHARACTERS = 1024;
inline constexpr std::size_t MAX_BOOT_CHARACTERS = 100;

inline constexpr double BOOT_QUERY_TIMEOUT_S = 8.0;
// Two "uptime:" identities at most this many seconds apart are one boot.
inline constexpr std::int64_t UPTIME_TOLERANCE_S = 2;

inline constexpr const char* UPTIME_PREFIX = "uptime:";
inline constexpr const char* UNCONFIRMED_PREFIX = "unconfirmed:";
inline constexpr const char* UNKNOWN_BOOT = "unknown";

// The helper that reads LastBootUpTime (the simulated machine answers it by this name).
inline constexpr const char* LAST_BOOT_SCRIPT = "restart_tracker.last_boot";

inline constexpr const char* PHASE_APPLY = "apply";
inline constexpr const char* PHASE_RESTORE = "restore";

inline constexpr const char* BOOT_NOT_CONFIRMED = "Inicialização do Windows não confirmada.";
inline constexpr const char* INVALID_CHANGE = "Mudança de reinicialização inválida.";
inline constexpr const char* INVALID_FILE = "Registro de reinicialização inválido; confira Restauração.";
// Every entry of the file belongs to the current boot and there is no room for one more.
inline constexpr const char* FILE_FULL =
    "Registro de reinicialização cheio; reinicie o PC para concluir os ajustes pendentes.";

inline constexpr const char* MESSAGE_RESTORATION = "Reinicie o PC para concluir a restauração dos ajustes de boot/driver.";
inline constexpr const char* MESSAGE_APPLY =
    "Alguns ajustes foram gravados e precisam reiniciar o PC para entrar em vigor.";
inline constexpr const char* MESSAGE_NONE = "Nenhuma reinicialização pendente confirmada.";

// The one lock of the module, shared by every tracker and boot identity of the process.
std::recursive_mutex& lock();

// A non-empty text that is not "unknown" and does not begin with "unconfirmed:".
bool confirmed_boot(std::string_view value);
// Both confirmed and equal; or both "uptime:" with whole seconds at most UPTIME_TOLERANCE_S apart.
// False otherwise, also when the seconds do not parse. Never throws.
bool same_boot(std::string_view a, std::string_view b);

// The CIM query: prints LastBootUpTime in UTC as its tick count, as a JSON string.
platform::ScriptRequest last_boot_request();

// The identity of the running Windows boot, computed at the first call and kept for the life of
// the object. The process keeps one (the bridge builds it once and hands it to every tracker).
class BootIdentity {
public:
    // `metrics` gives the system's boot time for the fallback; `tracking` records the helper.
    BootIdentity(platform::Platform& platform, platform::Metrics& metrics, WriterTracking& tracking);
    virtual ~BootIdentity() = default;
    BootIdentity(const BootIdentity&) = delete;
    BootIdentity& operator=(const BootIdentity&) = delete;

    // The kept identity; AdjustmentError(BOOT_NOT_CONFIRMED) when it is not a text of 1 to 100
    // characters.
    virtual std::string value();

protected:
    // Used by doubles that decide the identity themselves.
    BootIdentity() = default;

private:
    std::string compute();

    platform::Platform* platform_ = nullptr;
    platform::Metrics* metrics_ = nullptr;
    WriterTracking* tracking_ = nullptr;
    std::optional<std::string> kept_;
};

// What state() tells: whether entries of this boot wait for a restart.
struct RestartState {
    bool required = false;
    std::size_t count = 0;      // entries of this boot
    bool restoration = false;   // a restore of this boot is among them
    std::string message;
    // {"required", "count", "restoration", "message"}
    Json json() const;
};

// Whether `document` is a restart file its reader accepts (shape and limits); never throws.
bool valid_file(const Json& document);

class RestartTracker {
public:
    // `data_dir`: the folder of the default restart file.
    RestartTracker(platform::Platform& platform, BootIdentity& boot, std::string data_dir);

    // The boot identity (BOOT_NOT_CONFIRMED when it is not usable).
    std::string boot_id();

    // The restart file of `directory` (the data folder when not given).
    std::string file_path(const std::optional<std::string>& directory = std::nullopt) const;

    // Notes that `key` (at most 1,024 characters, by convention "<journal path>:<journal key>")
    // was changed in this boot, `phase` "apply" or "restore" (else INVALID_CHANGE). A restore of a
    // key applied in this same boot removes its entry: nothing waits for a restart then. When the
    // file would grow past its limits, entries of other boots (which no longer count) are dropped
    // first, oldest first; FILE_FULL when that is not enough. INVALID_FILE when the file is
    // invalid, which is then never rewritten; a failed write passes its error on and leaves the
    // previous file.
    void changed(std::string_view key, std::string_view phase, const std::optional<std::string>& directory = std::nullopt);

    // The entries of this boot (INVALID_FILE when the file is invalid).
    RestartState state(const std::optional<std::string>& directory = std::nullopt);

    // Whether any of `keys` has an "apply" entry of this boot (INVALID_FILE when the file is
    // invalid).
    bool pending_apply(const std::vector<std::string>& keys, const std::optional<std::string>& directory = std::nullopt);

private:
    Json read(const std::string& path);
    void write(const std::string& path, const Json& document);

    platform::Platform& platform_;
    BootIdentity& boot_;
    std::string data_dir_;
};

}  // namespace velqora::services::restart_tracker
