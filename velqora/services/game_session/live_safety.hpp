#pragma once
// While a live stream or a recording runs, nothing that could interrupt it may change: this is
// the one place that says which programs count as capture programs and which adjustments they
// protect. Stateless; every call scans afresh.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velqora/base/fixed_map.hpp"
#include "velqora/base/jsonutil.hpp"
#include "velqora/platform/metrics.hpp"
#include "velqora/platform/platform.hpp"

namespace velqora::services::live_safety {

// Executable names of the capture programs, lower case; names are compared after case folding.
inline constexpr FixedSet<12> LIVE_PROCESSES = {{
    "obs64.exe",
    "obs32.exe",
    "tiktok live studio.exe",
    "tiktok live studio launcher.exe",
    "tiktoklive.exe",
    "live studio.exe",
    "streamlabs desktop.exe",
    "streamlabs.exe",
    "prismlivestudio.exe",
    "prism live studio.exe",
    "xsplit.core.exe",
    "xsplitbroadcaster.exe",
}};

// Adjustments that must not be applied while a capture program runs.
inline constexpr FixedSet<27> LIVE_BLOCKED = {{
    "privacy_camera",
    "privacy_microphone",
    "privacy_capture",
    "privacy_capture_border",
    "online_speech",
    "privacy_voice",
    "privacy_voice_locked",
    "windows_background_apps",
    "chrome_memory_saver",
    "chrome_memory_savings",
    "game_dvr_policy",
    "user_game_capture",
    "edge_sleeping_tabs",
    "edge_sleeping_timeout",
    "edge_efficiency",
    "edge_background_timers",
    "chrome_energy_saver",
    "chrome_cast",
    "edge_cast",
    "brave_cast",
    "edge_efficiency_on_power",
    "brave_background",
    "brave_autoplay",
    "chrome_background",
    "edge_background",
    "chrome_autoplay",
    "edge_autoplay",
}};

// At most this many processes are examined; one more makes the scan incomplete.
inline constexpr std::size_t MAX_SCANNED_PROCESSES = 2048;

inline constexpr std::string_view PROTECTED_MESSAGE =
    "Preservado para lives: pode interromper captura, câmera, áudio ou páginas usadas na transmissão.";
inline constexpr std::string_view PROTECTED_REASON = "Proteção de lives: mantenha este recurso disponível.";

struct CaptureState {
    std::vector<std::string> running;  // distinct capture-program names found, folded, sorted
    bool confirmed = false;            // every process could be examined

    Json to_json() const;
};

// One process as a scan sees it: its name, or why it could not be read.
struct ScannedProcess {
    platform::ProcessRead status = platform::ProcessRead::ok;
    std::string name;
};

// Hands the processes to `visit` one by one until it answers false; throws when the enumeration
// itself fails.
using ProcessSource = std::function<void(const std::function<bool(const ScannedProcess&)>& visit)>;

// The machine's processes as the metrics list them (names only, one more than the scan examines).
ProcessSource system_processes(platform::Metrics& metrics);

// Which capture programs run. Without a source nothing is scanned: nothing runs, unconfirmed. A
// process that ended meanwhile is skipped; any other unreadable process, a failed enumeration or
// more than MAX_SCANNED_PROCESSES processes leave the state unconfirmed with what was found.
// Never throws.
CaptureState capture_state(const ProcessSource& source);

// At most this many processes of a lineage are examined: the process and 7 of its ancestors.
inline constexpr std::size_t MAX_LINEAGE = 8;

// One process of a lineage: its name and its parent's id (nothing at the top of the lineage).
struct LineageEntry {
    std::string name;
    std::optional<std::uint32_t> parent;
};

// Reads process `pid`: nothing when there is no such process; throws when it cannot be read.
using LineageReader = std::function<std::optional<LineageEntry>(std::uint32_t pid)>;

// The machine's processes as one listing of the metrics shows them, with the parents they
// recorded at their start. A recorded parent that was created after its child is another process
// that reused the id, so the lineage ends there. The listing is taken when the reader is made;
// a process it could not show (the listing failed or was cut short) cannot be read.
LineageReader system_lineage(platform::Platform& platform);

// Whether process `pid` is a capture program or was started by one (within MAX_LINEAGE
// processes). A lineage that cannot be read counts as a capture program: whoever asks leaves
// such a process alone. Never throws.
bool is_capture_process(const LineageReader& read, std::uint32_t pid);

// The rows (each with `id` and `status`) in their order; while a live runs, every ready row of
// LIVE_BLOCKED becomes unavailable and not recommended, with the fixed message and reason.
Json protect_rows(const Json& rows, bool live);

}  // namespace velqora::services::live_safety
