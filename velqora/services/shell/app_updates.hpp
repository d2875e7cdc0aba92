#pragma once
// Application updates: a signed manifest fetched over HTTPS without redirects, the offer of a
// newer version with its notes, the installer downloaded on consent within size, time and digest
// limits, and, during a confirmed exit, the hidden hand-off that installs it once this program
// has ended and reopens it. No remote script is ever run, Windows is never restarted by an
// update and the running program is never killed by it.
//
// The installer is downloaded into the data folder's `updates`, which the user can write. At
// arming it is copied (and verified while copied) into a fresh folder under the program's
// ProgramData folder that only SYSTEM and Administrators can write, with the gate file beside it,
// so the elevated hand-off hashes and runs a file that no user process can swap or plant DLLs
// beside.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/http.hpp"
#include "velqora/platform/platform.hpp"
#include "velqora/platform/scripts.hpp"

namespace velqora::services::app_updates {

// The signature's domain tag: 18 ASCII bytes ending in one NUL, put before the signed bytes. A
// build-time setting shared with the publisher's signing tool.
extern const std::string_view DOMAIN;

inline constexpr const char* UPDATES_FOLDER = "updates";
inline constexpr std::size_t MAX_MANIFEST_BYTES = 65536;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262144;
inline constexpr std::uint64_t SPACE_RESERVE_BYTES = 67108864;
// How long each step of the download (connection, handshake, each read) may go without progress.
inline constexpr double DOWNLOAD_STEP_SECONDS = 20.0;

inline constexpr const char* NOT_PUBLISHED = "Canal de atualizações ainda não publicado nesta versão.";
inline constexpr const char* MANIFEST_REFUSED =
    "Manifesto inválido, vencido, de outro canal ou sem versão mais recente. Nenhum arquivo será executado.";
inline constexpr const char* INSTALLER_CHANGED = "Instalador mudou; atualização cancelada.";

// The channel this program follows.
struct UpdateConfig {
    std::string url;      // the manifest address; empty: no channel published
    std::string key;      // the Ed25519 public key, standard Base64; empty: no channel published
    std::int64_t build = 0;
    std::string channel;
    std::string version;  // the running version; empty: unknown
};

// The configuration this build was made with (update_trust and the release identity).
UpdateConfig built_in_config();

// The hand-off as a helper: waits for this process to end, then, only while the gate exists and
// the installer still has its digest, runs it and reopens the program. `data` holds pid,
// started, installer, sha256, restart and gate.
platform::ScriptRequest handoff_request(const Json& data);

class AppUpdates {
public:
    // `data_dir` holds the `updates` folder. `http` must refuse redirects and check certificates
    // (platform::make_https_client does).
    AppUpdates(platform::Platform& platform, platform::Http& http, std::string data_dir, UpdateConfig config);

    // {configured, available, message[, version, build, notes]}; while a download runs, at once
    // {configured, available false, downloading true, message}.
    Json check();
    // {ready: true, version}; consent must be exactly true and an offer must exist.
    Json download(const Json& consent);
    // Arms the hand-off: the gate file's path, or nothing when no installer is waiting.
    std::optional<std::string> launch_after_exit();

    // The installer downloaded and verified for the current offer, while one is waiting.
    std::optional<std::string> file() const;
    // Whether an installer is waiting: an exit then runs in update mode.
    bool update_waiting() const { return file().has_value(); }
    // Undoes an armed hand-off: its gate goes, so the hand-off ends without installing, and so
    // does the copy it would have run; the downloaded installer waits again for the next exit,
    // which arms it afresh. A gate that is already gone is fine.
    void disarm(const std::string& gate);
    // Removes the installers no hand-off will run: the ProgramData copies of earlier armings
    // (at a start only those whose gate is gone, as the previous run's hand-off may still be on
    // its way) and the downloads other than the waiting one. Failures are logged, never raised.
    void remove_stale(bool at_start);

    // The installation check: the installed executable's path, when this process is it.
    std::string installed_executable();

    // The envelope check: a copy of the payload, or AdjustmentError MANIFEST_REFUSED whatever the
    // cause. `now` is the current UTC time when not given.
    static Json verify(const Json& envelope, const std::string& key, const std::string& channel,
                       std::int64_t build, std::optional<std::chrono::system_clock::time_point> now = std::nullopt);
    // The address check: the address, or the refusal sentence.
    static std::string https_url(const Json& url);
    // The signed form of a value: keys sorted, no white space, ASCII only.
    static std::string canonical(const Json& value);

    const std::string& root() const { return root_; }

private:
    bool expired(const Json& offer) const;

    platform::Platform& platform_;
    platform::Http& http_;
    UpdateConfig config_;
    std::string root_;
    mutable std::recursive_mutex lock_;
    std::atomic<bool> downloading_{false};  // from before download() takes the lock to its end
    std::optional<Json> offer_;
    std::optional<std::string> file_;
    // The hand-off armed by this process: its gate, the folder with the copy it runs, and the
    // download the copy was made from (kept until the program has really gone).
    struct Armed {
        std::string gate;
        std::string folder;
        std::string installer;
        std::string downloaded;
    };
    std::optional<Armed> armed_;
};

}  // namespace velqora::services::app_updates
