/*
 * Walks the display adapters and builds a JSON report with one row for each that is attached to
 * the desktop, is not a mirroring driver and has a readable current mode. For every such adapter
 * scan() gathers the enumerated modes and the active monitors, then summarize() reduces the modes
 * to a rate list and an optional suggestion. Index caps and one shared deadline bound the loops;
 * the deadline is checked between driver calls, so it cannot interrupt a call already running. A
 * mode list that was cut short still shows its rates but never leads to a suggestion.
 */
#include "velqora/services/diagnostics/display_analysis.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "velqora/base/errors.hpp"
#include "velqora/base/text.hpp"
#include "velqora/base/unicode.hpp"
#include "velqora/services/shell/compatibility.hpp"

namespace velqora::services::display_analysis {

namespace {

using platform::DisplayDevice;
using platform::DisplayMode;
namespace display = platform::display;

bool interlaced(const DisplayMode& mode) { return (mode.display_flags & display::INTERLACED) != 0; }

// Windows reports 0 or 1 for the hardware's default rate, which is not a frequency to compare.
// MAX_RATE itself still passes.
bool believable_rate(std::uint32_t hz) { return hz > 1 && hz <= MAX_RATE; }

// Looks for the PCI vendor number inside the device id. The id is folded first because Windows
// writes it in capitals, as in PCI\VEN_10DE, while the patterns here are lower case.
std::string gpu_vendor(const std::string& device_id) {
    const std::string folded = text::fold_ascii(device_id);
    if (folded.find("ven_10de") != std::string::npos) return "NVIDIA";
    if (folded.find("ven_1002") != std::string::npos) return "AMD";
    if (folded.find("ven_8086") != std::string::npos) return "Intel";
    return "Não confirmado";
}

// True, false, or null when the system cannot be asked.
Json remote_session(platform::SystemInfo* metrics) {
    if (!metrics) return nullptr;
    const auto session = metrics->system_metric(display::REMOTE_SESSION_METRIC);
    const auto control = metrics->system_metric(display::REMOTE_CONTROL_METRIC);
    // Both metrics must be readable. If one is missing the answer is null, even when the other
    // already says the session is remote.
    if (!session || !control) return nullptr;
    return *session != 0 || *control != 0;
}

}  // namespace

std::string wide(const char16_t* units, std::size_t count) {
    // Without a zero unit find() returns the end, so a completely filled array is taken at its
    // full count and nothing past it is read.
    const std::size_t length = std::find(units, units + count, u'\0') - units;
    return unicode::utf8_from_utf16_replacing(std::u16string_view(units, length));
}

Json mode_json(const DisplayMode& mode) {
    return Json{{"width", mode.width},
                {"height", mode.height},
                {"hz", mode.frequency},
                {"bpp", mode.bits_per_pixel},
                {"interlaced", interlaced(mode)}};
}

Json summarize(const DisplayMode& current, const std::vector<DisplayMode>& modes, bool complete) {
    std::set<std::uint32_t> rates;
    // Only 32-bit modes are compared. A current mode of another depth leaves the set empty, which
    // also rules out a suggestion.
    if (current.bits_per_pixel == 32) {
        for (const auto& m : modes) {
            if (m.width == current.width && m.height == current.height && m.bits_per_pixel == 32 && !interlaced(m) &&
                believable_rate(m.frequency)) {
                rates.insert(m.frequency);
            }
        }
    }
    Json suggested = nullptr;
    // The set is in ascending order, so rbegin() is the highest rate. With 60 Hz current and {60,
    // 120, 144} enumerated in full the suggestion is 144; at 144 Hz current, or with an incomplete
    // list, it stays null.
    if (!rates.empty() && complete && !interlaced(current) && believable_rate(current.frequency) &&
        *rates.rbegin() > current.frequency) {
        suggested = *rates.rbegin();
    }
    Json out;
    out["current"] = mode_json(current);
    out["rates_same_resolution"] = Json(std::vector<std::uint32_t>(rates.begin(), rates.end()));
    out["enumeration_complete"] = complete;
    out["suggested_hz"] = suggested;
    out["message"] = suggested.is_null() ? NO_SUGGESTION_MESSAGE : SUGGESTED_MESSAGE;
    return out;
}

DisplayAnalysis::DisplayAnalysis(platform::Platform& platform)
    : platform_(&platform),
      api_(platform.displays()),
      metrics_(&platform.system_info()),
      monotonic_([&platform] { return platform.clock().monotonic(); }) {}

// platform_ keeps its null default here, and that is what makes scan() skip the Windows check. The
// caller must keep api and metrics alive as long as this object.
DisplayAnalysis::DisplayAnalysis(platform::Displays& api, platform::SystemInfo* metrics,
                                 std::function<double()> monotonic)
    : api_(api), metrics_(metrics), monotonic_(std::move(monotonic)) {}

Json DisplayAnalysis::scan() {
    if (platform_ && !compatibility::windows_context(*platform_).supported) throw AdjustmentError(UNSUPPORTED_WINDOWS);
    Json report;
    Json rows = Json::array();
    bool limited = false;
    const Json remote = remote_session(metrics_);
    // One deadline covers all adapters together. When it passes in the middle of an adapter, that
    // adapter still gets its row with the completeness flags false, and the next turn of the outer
    // loop stops the scan.
    const double deadline = monotonic_() + SCAN_SECONDS;
    const auto passed = [&] { return monotonic_() >= deadline; };

    bool adapters_ended = false;
    for (std::uint32_t index = 0; index < MAX_ADAPTERS; ++index) {
        if (passed()) {
            limited = true;
            adapters_ended = true;
            break;
        }
        DisplayDevice adapter;
        // Windows device structures carry their own size, which has to be set before the call.
        adapter.size = sizeof(DisplayDevice);
        if (!api_.device(u"", index, adapter)) {
            adapters_ended = true;
            break;
        }
        if ((adapter.state_flags & display::ATTACHED_TO_DESKTOP) == 0 ||
            (adapter.state_flags & display::MIRRORING_DRIVER) != 0) {
            continue;
        }
        const std::size_t name_length =
            std::find(adapter.name.begin(), adapter.name.end(), u'\0') - adapter.name.begin();
        const std::u16string name(adapter.name.data(), name_length);

        DisplayMode current;
        // An adapter whose current mode cannot be read gets no row, so limited is the only trace
        // of it in the report.
        if (!api_.settings(name, display::CURRENT_SETTINGS, current)) {
            limited = true;
            continue;
        }
        std::vector<DisplayMode> modes;
        bool complete = false;
        for (std::uint32_t m = 0; m < MAX_MODES; ++m) {
            if (passed()) {
                limited = true;
                break;
            }
            DisplayMode mode;
            if (!api_.settings(name, m, mode)) {
                // Only a refused index proves that the list has ended. A driver with exactly
                // MAX_MODES modes is left incomplete, because index 512 is never asked for.
                complete = true;
                break;
            }
            modes.push_back(std::move(mode));
        }
        std::uint32_t active = 0;
        bool monitors_complete = false;
        for (std::uint32_t m = 0; m < MAX_MONITORS; ++m) {
            if (passed()) {
                limited = true;
                break;
            }
            DisplayDevice monitor;
            monitor.size = sizeof(DisplayDevice);
            if (!api_.device(name, m, monitor)) {
                monitors_complete = true;
                break;
            }
            if (monitor.state_flags & display::MONITOR_ACTIVE) ++active;
        }
        Json row = summarize(current, modes, complete);
        row["display"] = wide(adapter.name);
        row["adapter"] = wide(adapter.description);
        row["gpu_vendor"] = gpu_vendor(wide(adapter.id));
        row["driver_integration"] = false;
        row["primary"] = (adapter.state_flags & display::PRIMARY_DEVICE) != 0;
        row["active_monitor_count"] = active;
        row["monitors_complete"] = monitors_complete;
        rows.push_back(std::move(row));
    }
    // Reached when all MAX_ADAPTERS indexes were answered, so there may be further adapters that
    // were not asked about.
    if (!adapters_ended) limited = true;
    report["displays"] = std::move(rows);
    report["limited"] = limited;
    report["remote"] = remote;
    report["automatic_change"] = false;
    report["message"] = REPORT_MESSAGE;
    return report;
}

}  // namespace velqora::services::display_analysis
